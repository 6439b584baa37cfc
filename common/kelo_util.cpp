/*
 * String building, boolean words, the group-list setter and catalogue
 * binding.
 */
#include "common/kelo_util.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <strings.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_config.h"

// Holds small helpers that mostly work alone: building environment-style strings, reading boolean
// words, setting groups and steering message catalogues. Only the last kind keeps state, in a
// scope object that switches the calling thread's locale and puts the old one back when destroyed.
char *fmt_string(const char *var, const char *val)
{
    size_t var_len = std::strlen(var);
    size_t val_len = std::strlen(val);
    // The first test catches a sum that wrapped, the second leaves room for the '=' and the NUL.
    if (var_len + val_len < var_len || var_len + val_len > SIZE_MAX - 2) return nullptr;

    char *str = static_cast<char *>(std::malloc(var_len + 1 + val_len + 1));
    if (str == nullptr) return nullptr;
    std::memcpy(str, var, var_len);
    str[var_len] = '=';
    std::memcpy(str + var_len + 1, val, val_len + 1);
    return str;
}

int atobool(const char *str)
{
    if (str == nullptr) return -1;
    static const char *const yes[] = {"yes", "true", "on", "1"};
    static const char *const no[] = {"no", "false", "off", "0"};
    for (const char *word : yes) {
        if (strcasecmp(str, word) == 0) return 1;
    }
    for (const char *word : no) {
        if (strcasecmp(str, word) == 0) return 0;
    }
    return -1;
}

int kelo_setgroups(int ngids, const gid_t *gids)
{
    // Cast to size_t, a negative count would become a huge one.
    if (ngids < 0) {
        errno = EINVAL;
        return -1;
    }
    int rval = setgroups(static_cast<size_t>(ngids), gids);
    // Only EINVAL can mean that the list is too long; other errors, such as a lack of privilege,
    // go straight back.
    if (rval == 0 || errno != EINVAL) return rval;

    long maxgids = sysconf(_SC_NGROUPS_MAX);
    if (maxgids == -1) maxgids = 16;
    if (ngids > maxgids) return setgroups(static_cast<size_t>(maxgids), gids);
    // sysconf may have changed errno, so the failure of setgroups is restored for the caller.
    errno = EINVAL;
    return rval;
}

void kelo_bind_textdomain(const char *domain, bool current)
{
    bindtextdomain("kelo", LOCALEDIR);
    if (domain != nullptr && std::strcmp(domain, "kelo") != 0) bindtextdomain(domain, LOCALEDIR);
    if (domain != nullptr && current) textdomain(domain);
}

// saved_ stays null unless the switch happens, which tells the destructor whether there is
// anything to undo.
untranslated_messages::untranslated_messages() : saved_(nullptr)
{
    /* Made once and kept: messages may be logged until the process ends. */
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    /* Without it (no memory) messages stay translated, which is all that is lost. */
    if (c_locale != locale_t{}) saved_ = uselocale(c_locale);
}

untranslated_messages::~untranslated_messages()
{
    // A thread without a locale of its own had LC_GLOBAL_LOCALE saved, which is not null, so it is
    // restored too. This has to run on the thread that constructed the object.
    if (saved_ != locale_t{}) uselocale(saved_);
}

/*
 * Decimal digits, with a "-" for the ids past the signed range as the id
 * calls count them (so "#-2" is 4294967294). Nothing else: an empty or
 * partial number must not be read as 0, a number must not wrap into the
 * range, and -1 is what the id calls take as "leave unchanged".
 */
bool kelo_strtoid(const char *s, unsigned int *out)
{
    const bool negative = *s == '-';
    if (negative) s++;
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char *ep;
    unsigned long long v = strtoull(s, &ep, 10);
    if (*ep != '\0' || errno == ERANGE) return false;
    if (negative) {
        if (v < 2 || v > static_cast<unsigned long long>(INT_MAX) + 1) return false;
        *out = static_cast<unsigned int>(0 - v);
    } else {
        if (v >= UINT_MAX) return false;
        *out = static_cast<unsigned int>(v);
    }
    return true;
}
