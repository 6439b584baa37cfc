/*
 * Checking, storing, applying and printing the values of the option
 * table. Problems with an entry are warnings, never fatal: the caller
 * decides what a policy with a bad Defaults line is worth.
 */
#include "plugins/keloers/lang/defaults.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/hooks.h"

namespace
{

// Resets, changes, applies and prints the values in the option table. init_defaults comes first
// and puts every row in a known state; set_default then changes one row, and update_defaults feeds
// it the parsed entries that match the current request. set_default checks that a value is present
// where needed and hands the text to the storing function for the row's kind, which converts it
// and writes the union. The table owns its strings and list nodes, so they are freed before being
// replaced. The list functions and init_defaults share a flag that tells whether the lists can
// survive a reset.
int print_to_stdio(int msg_type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Until the program installs its own printer, behave like the editor's. */
int print_to_stdio(int msg_type, const char *fmt, ...)
{
    // Only these two message types have a stream here; for another type nothing is printed and the
    // caller gets -1 with EINVAL.
    FILE *fp = msg_type == CONV_INFO ? stdout : msg_type == CONV_ERROR ? stderr : nullptr;
    if (fp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(fp, fmt, ap);
    va_end(ap);
    return n;
}

// Syslog facility numbers are multiples of 8, which leaves the low three bits free for a priority:
// auth 32 with notice 5 makes 37. No entry is 0, so store_syslogfac can use 0 for "no facility".
// The loops end on the null name, so -1 is not matched.
const struct strmap facilities[] = {
    {"auth", 32},    {"daemon", 24},  {"user", 8},     {"local0", 128},
    {"local1", 136}, {"local2", 144}, {"local3", 152}, {"local4", 160},
    {"local5", 168}, {"local6", 176}, {"local7", 184}, {nullptr, -1},
};

// Syslog severities run from 0 to 7, and a lower number is more urgent.
const struct strmap priorities[] = {
    {"alert", 1}, {"crit", 2},   {"debug", 7},   {"emerg", 0},  {"err", 3},
    {"info", 6},  {"notice", 5}, {"warning", 4}, {nullptr, -1},
};

// True until init_defaults has run once. Before that the table holds only its static zeroes, so
// there is nothing to free.
bool first_init = true;

/*
 * Whether every list option still holds what the last init_defaults left
 * in it (init_envtables's lists of a hundred words among them): the next
 * reset then keeps the lists instead of building them again. Every change
 * of a list goes through list_op or store_list, which clear it.
 */
bool lists_as_initialized = false;

/*
 * A whole decimal number within [lo, hi]. An empty text or one past the
 * range of the stored type is refused rather than read as 0 or cut short.
 */
bool parse_long(const char *val, int base, long lo, long hi, long *out)
{
    // strtol reads nothing from an empty text and leaves ep at its end, which the trailing-text
    // test below would accept as a good 0.
    if (val == nullptr || *val == '\0') return false;
    // strtol sets errno only on failure, so an ERANGE left by an earlier call would refuse a good
    // number.
    errno = 0;
    char *ep;
    long l = strtol(val, &ep, base);
    // The whole text must be a number: "10x" stops at the x and fails. The ERANGE test matters
    // where long is as narrow as int, since a clamped result would then equal the upper limit and
    // pass. On failure *out is left alone.
    if (*ep != '\0' || errno == ERANGE || l < lo || l > hi) return false;
    *out = l;
    return true;
}

// Runs after the new value is stored, so a callback can read it from the table. If it returns 0,
// set_default reports failure but the new value stays.
int run_callback(struct kelo_defs_types *def, const char *val)
{
    return def->callback != nullptr ? def->callback(val) : 1;
}

// Negation (op 0) stores 0 without reading val. A bad number returns before the write, so the old
// value survives.
int store_int(const char *val, struct kelo_defs_types *def, int op)
{
    long l = 0;
    if (op != 0 && !parse_long(val, 10, INT_MIN, INT_MAX, &l)) return 0;
    def->sd_un.ival = static_cast<int>(l);
    return run_callback(def, val);
}

// The value shares the signed member ival, so the upper limit is INT_MAX and not UINT_MAX. "-1" is
// refused by the lower limit, and a negated loglinelen stores 0, which its description gives as no
// wrapping.
int store_uint(const char *val, struct kelo_defs_types *def, int op)
{
    long l = 0;
    if (op != 0 && !parse_long(val, 10, 0, INT_MAX, &l)) return 0;
    def->sd_un.ival = static_cast<int>(l);
    return run_callback(def, val);
}

int store_float(const char *val, struct kelo_defs_types *def, int op)
{
    double d = 0.0;
    if (op != 0) {
        // As in parse_long, an empty text would otherwise pass as 0, because strtod leaves ep at
        // the terminator.
        if (val == nullptr || *val == '\0') return 0;
        char *ep;
        d = strtod(val, &ep);
        if (*ep != '\0') return 0;
    }
    def->sd_un.fval = d;
    return run_callback(def, val);
}

int store_mode(const char *val, struct kelo_defs_types *def, int op)
{
    // Negation stores 0777, the value that the umask row describes as keeping the user's own.
    // Values are read as octal: "022" gives 18 decimal, "8" is no octal digit and fails, and
    // "1000" is 512, past the limit of 511.
    long l = 0777;
    if (op != 0 && !parse_long(val, 8, 0, 0777, &l)) return 0;
    def->sd_un.mode = static_cast<mode_t>(l);
    return run_callback(def, val);
}

int store_str(const char *val, struct kelo_defs_types *def, int op)
{
    // The old string goes first, so val must not point into the row's current value. For any op
    // but 0 val must not be null, which set_default checks before calling. A negated option ends
    // up null, so readers of such a row have to expect that.
    efree(def->sd_un.str);
    def->sd_un.str = op == 0 ? nullptr : estrdup(val);
    return run_callback(def, val);
}

int store_tuple(const char *val, struct kelo_defs_types *def, int op)
{
    // Without a value there is no word to look up: "!lecture" stores never and a plain "lecture"
    // stores once.
    if (val == nullptr) {
        def->sd_un.tuple = op == 0 ? never : once;
    } else {
        const struct def_values *v = def->values;
        while (v != nullptr && v->sval != nullptr && strcmp(v->sval, val) != 0)
            v++;
        // The list ended without a match, or the row has no list. The old value is still in place.
        if (v == nullptr || v->sval == nullptr) return 0;
        def->sd_un.tuple = v->ival;
    }
    return run_callback(def, val);
}

// Negation stores 0, a number no facility in the table has. The function does not go through
// run_callback, so a callback set on a row of this kind would not be called.
int store_syslogfac(const char *val, struct kelo_defs_types *def, int op)
{
    if (op == 0) {
        def->sd_un.ival = 0;
        return 1;
    }
    if (val == nullptr) return 0;
    for (const struct strmap *fac = facilities; fac->name != nullptr; fac++) {
        if (strcmp(val, fac->name) == 0) {
            def->sd_un.ival = fac->num;
            return 1;
        }
    }
    return 0;
}

int store_syslogpri(const char *val, struct kelo_defs_types *def, int op)
{
    // A priority has no "off" state, so a negated entry is refused just like one without a value.
    if (op == 0 || val == nullptr) return 0;
    for (const struct strmap *pri = priorities; pri->name != nullptr; pri++) {
        if (strcmp(val, pri->name) == 0) {
            def->sd_un.ival = pri->num;
            return 1;
        }
    }
    return 0;
}

void list_op(const char *val, size_t len, struct kelo_defs_types *def, list_ops op)
{
    lists_as_initialized = false;
    // Takes the head off before freeing it, so the row does not point at a freed node and ends up
    // null. val and len are not used here and may be null and 0.
    if (op == list_ops::freeall) {
        while (struct list_member *cur = def->sd_un.list) {
            def->sd_un.list = cur->next;
            efree(cur->value);
            efree(cur);
        }
        return;
    }

    struct list_member *prev = nullptr;
    for (struct list_member *cur = def->sd_un.list; cur != nullptr; prev = cur, cur = cur->next) {
        // val is a slice of a longer text and is not terminated after len, hence the second test.
        // For "PATH" (len 4) an entry "PATHEXT" matches four bytes but has an E at index 4, so it
        // is passed over.
        if (strncmp(cur->value, val, len) != 0 || cur->value[len] != '\0') continue;
        if (op == list_ops::delete_) {
            if (prev == nullptr)
                def->sd_un.list = cur->next;
            else
                prev->next = cur->next;
            efree(cur->value);
            efree(cur);
        }
        // Words are unique in a list, so the first match settles it: a delete is done, and an add
        // of a word already present changes nothing, not even its position. Returning here also
        // keeps the loop from stepping on from a freed node.
        return;
    }
    // The search found no such word. The new node gets its own copy and goes to the front, so the
    // newest word comes first.
    if (op == list_ops::add) {
        auto *cur = static_cast<struct list_member *>(emalloc(sizeof(struct list_member)));
        cur->value = estrndup(val, len);
        cur->next = def->sd_un.list;
        def->sd_un.list = cur;
    }
}

/*
 * An empty list filled from STR: the same list as adding the words one by
 * one, without searching the list once per word. The environment's lists
 * of a hundred words are filled like this every time the defaults are
 * reset, several times a request.
 */
void fill_list(const char *str, struct kelo_defs_types *def)
{
    // The views point into str, and only the words that are kept get copied.
    std::vector<std::string_view> words;
    for (const char *cp = str;;) {
        cp += strspn(cp, " \t");
        if (*cp == '\0') break;
        size_t len = strcspn(cp, " \t");
        words.emplace_back(cp, len);
        cp += len;
    }
    /* A word given twice is kept once, where it first came. */
    std::vector<std::string_view> sorted = words;
    // Sorting a copy puts equal words side by side, so one pass tells whether there are repeats;
    // words keeps the original order. The slow search for an earlier copy then runs only for texts
    // that do have repeats.
    std::sort(sorted.begin(), sorted.end());
    const bool repeated = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    for (size_t i = 0; i < words.size(); i++) {
        // Skips a word that already occurred at a lower index. "A B A" drops the third word and,
        // as each node goes to the front, leaves B then A, the same as three calls of list_op.
        if (repeated && std::find(words.begin(), words.begin() + static_cast<long>(i), words[i]) !=
                            words.begin() + static_cast<long>(i))
            continue;
        auto *cur = static_cast<struct list_member *>(emalloc(sizeof(struct list_member)));
        cur->value = estrndup(words[i].data(), words[i].size());
        cur->next = def->sd_un.list;
        def->sd_un.list = cur;
    }
}

// The op decides how str meets the old list: 0 empties it, 1 replaces it, '-' removes the given
// words, and other values add them. List rows do not go through run_callback.
int store_list(const char *str, struct kelo_defs_types *def, int op)
{
    lists_as_initialized = false;
    if (op == 0 || op == 1) list_op(nullptr, 0, def, list_ops::freeall);
    if (op == 0 || str == nullptr) return 1;

    const list_ops what = op == '-' ? list_ops::delete_ : list_ops::add;
    // fill_list does not look at what the list already holds, so it may only be used on an empty
    // one. A replacement always qualifies, since the list has just been freed.
    if (what == list_ops::add && def->sd_un.list == nullptr) {
        fill_list(str, def);
        return 1;
    }
    // Words are separated by runs of spaces and tabs. Deleting "A B" from the list C, B, A leaves
    // C; a word that is not there is ignored.
    for (const char *cp = str;;) {
        cp += strspn(cp, " \t");
        if (*cp == '\0') break;
        size_t len = strcspn(cp, " \t");
        list_op(cp, len, def, what);
        cp += len;
    }
    return 1;
}

// Copies even literals and translated texts, because init_defaults and store_str later free
// whatever the row holds. It skips the checks of set_default, so a value for a DEF_PATH row must
// already be an absolute path.
void set_string_default(int row, const char *val)
{
    efree(def_str(row));
    def_str(row) = estrdup(val);
}

} // namespace

kelo_printf_t kelo_printf = print_to_stdio;

// Returns null for a number outside the table, which includes the 0 of a negated syslog option.
// The result points at static text and must not be freed.
const char *logfac2str(int n)
{
    for (const struct strmap *fac = facilities; fac->name != nullptr; fac++)
        if (fac->num == n) return fac->name;
    return nullptr;
}

// Expects a bare priority: a number that also carries a facility, such as 37, finds no name and
// gives null.
const char *logpri2str(int n)
{
    for (const struct strmap *pri = priorities; pri->name != nullptr; pri++)
        if (pri->num == n) return pri->name;
    return nullptr;
}

void init_defaults(void)
{
    // Decided before the loop, because freeing a list through list_op clears the flag. On the
    // first run the lists have not been built yet, so they cannot be kept.
    const bool keep_lists = !first_init && lists_as_initialized;
    if (!first_init) {
        for (struct kelo_defs_types *def = kelo_defs_table; def->name != nullptr; def++) {
            switch (def->type & DEF_KIND_MASK) {
            case DEF_STRING:
                // The union holds the only pointer to the string, so it must be freed before the
                // memset wipes it.
                efree(def->sd_un.str);
                def->sd_un.str = nullptr;
                break;
            case DEF_LIST:
                // This continues the outer loop and so skips the memset below, which would
                // otherwise drop the head of a list that is being kept.
                if (keep_lists) continue;
                list_op(nullptr, 0, def, list_ops::freeall);
                break;
            }
            // Rows without an assignment below stay at 0 or null from here, so a value from an
            // earlier policy does not carry over into the next one.
            memset(&def->sd_un, 0, sizeof(def->sd_un));
        }
    }

    def_flag(I_MAIL_NO_USER) = 1;
    def_flag(I_TTY_TICKETS) = 1;
    def_flag(I_AUTHENTICATE) = 1;
    def_flag(I_ROOT_KELO) = 1;
    def_flag(I_PATH_INFO) = 1;
    def_tval(I_LECTURE) = once;
    set_string_default(I_IOLOG_FILE, "%{seq}");
    set_string_default(I_IOLOG_DIR, _PATH_KELO_IO_LOGDIR);
    set_string_default(I_KELOERS_LOCALE, "C");
    def_flag(I_ENV_RESET) = 1;
    def_flag(I_SET_LOGNAME) = 1;
    def_ival(I_CLOSEFROM) = 3;
    // Going through the storing functions turns names into numbers: "auth" becomes 32, "notice" 5
    // and "alert" 1. The results are not checked, so the names used here must exist in their
    // tables.
    store_syslogfac("auth", &kelo_defs_table[I_SYSLOG], 1);
    store_syslogpri("notice", &kelo_defs_table[I_SYSLOG_GOODPRI], 1);
    store_syslogpri("alert", &kelo_defs_table[I_SYSLOG_BADPRI], 1);
    store_tuple("any", &kelo_defs_table[I_LISTPW], 1);
    store_tuple("all", &kelo_defs_table[I_VERIFYPW], 1);
    store_tuple("text", &kelo_defs_table[I_LOG_FORMAT], 1);
    set_string_default(I_LOG_SOCKET, _PATH_KELO_EVENTS);
    def_mode(I_UMASK) = 022;
    def_ival(I_LOGLINELEN) = 80;
    def_fval(I_TIMESTAMP_TIMEOUT) = 5.0;
    def_fval(I_PASSWD_TIMEOUT) = 5.0;
    def_ival(I_PASSWD_TRIES) = 3;
    def_flag(I_COMPRESS_IO) = 1;
    set_string_default(I_MAILTO, "root");
    // The text is translated at the time of the reset and the copy is kept, so a later change of
    // locale does not show until the next init_defaults.
    set_string_default(I_MAILSUB, _("*** SECURITY information for %h ***"));
    set_string_default(I_BADPASS_MESSAGE, _("Sorry, try again."));
    set_string_default(I_PASSPROMPT, _("Password:"));
    set_string_default(I_TIMESTAMPDIR, _PATH_KELO_VARDIR);
    set_string_default(I_RUNAS_DEFAULT, "root");
    set_string_default(I_MAILERPATH, "/usr/sbin/sendmail");
    set_string_default(I_MAILERFLAGS, "-t");
    set_string_default(I_EDITOR, "/usr/bin/vi");
    def_flag(I_SET_UTMP) = 1;

    // This has to come before the flag is set below: changing a list clears the flag, and setting
    // it first would make each reset rebuild the lists.
    if (!keep_lists) init_envtables();
    first_init = false;
    lists_as_initialized = true;
}

int set_default(const char *var, const char *val, int op)
{
    struct kelo_defs_types *def = kelo_defs_table;
    while (def->name != nullptr && strcmp(var, def->name) != 0)
        def++;
    if (def->name == nullptr) {
        warningx(_("unknown defaults entry `%s'"), var);
        return 0;
    }

    /* Only a boolean option may go without a value, and only when negated. */
    const bool value_missing = val == nullptr && !((def->type & DEF_BOOLEAN) != 0 && op == 0);
    // Strips the DEF_BOOLEAN and DEF_PATH bits, so that a type such as DEF_STRING | DEF_PATH
    // (0x203) selects the string case.
    const int kind = def->type & DEF_KIND_MASK;
    int (*store)(const char *, struct kelo_defs_types *, int) = nullptr;

    switch (kind) {
    case DEF_LOGFAC:
    case DEF_LOGPRI:
        store = kind == DEF_LOGFAC ? store_syslogfac : store_syslogpri;
        // The syslog functions judge a missing value themselves, since negation is valid for the
        // facility but not for a priority. Both failures come back as 0, and val tells which
        // warning fits.
        if (!store(val, def, op)) {
            if (val != nullptr)
                warningx(_("value `%s' is invalid for option `%s'"), val, var);
            else
                warningx(_("no value specified for `%s'"), var);
            return 0;
        }
        return 1;
    case DEF_FLAG:
        if (val != nullptr) {
            warningx(_("option `%s' does not take a value"), var);
            return 0;
        }
        // For a flag the op is the value: 1 for a plain entry and 0 for a negated one.
        def->sd_un.flag = op;
        return 1;
    case DEF_TUPLE:
        // Looser than value_missing: a boolean tuple may also stand without a value when it is not
        // negated, and store_tuple then picks once. A tuple without DEF_BOOLEAN, such as
        // log_format, needs a value either way.
        if (val == nullptr && (def->type & DEF_BOOLEAN) == 0) {
            warningx(_("no value specified for `%s'"), var);
            return 0;
        }
        store = store_tuple;
        break;
    case DEF_STRING:
        if (value_missing) {
            warningx(_("no value specified for `%s'"), var);
            return 0;
        }
        // Looks at the first character only, so an empty value is refused as well. A negated
        // option has no value to check and passes.
        if ((def->type & DEF_PATH) != 0 && val != nullptr && *val != '/') {
            warningx(_("values for `%s' must start with a '/'"), var);
            return 0;
        }
        store = store_str;
        break;
    case DEF_INT:
    case DEF_UINT:
    case DEF_FLOAT:
    case DEF_MODE:
    case DEF_LIST:
        if (value_missing) {
            warningx(_("no value specified for `%s'"), var);
            return 0;
        }
        store = kind == DEF_INT     ? store_int
                : kind == DEF_UINT  ? store_uint
                : kind == DEF_FLOAT ? store_float
                : kind == DEF_MODE  ? store_mode
                                    : store_list;
        break;
    default:
        return 0;
    }

    if (!store(val, def, op)) {
        warningx(_("value `%s' is invalid for option `%s'"), val != nullptr ? val : "", var);
        return 0;
    }
    return 1;
}

// The kind is tested before the binding, so a matcher runs only when its kind was asked for. An
// entry applies on MATCH_ALLOW alone; any other result leaves it out. Generic entries have no
// binding to test.
bool defaults_applies(const struct defaults *d, int what)
{
    auto *binding = const_cast<struct member_list *>(&d->binding);
    switch (d->type) {
    case DEFAULTS:
        return (what & BIND_GENERIC) != 0;
    case DEFAULTS_HOST:
        return (what & BIND_HOST) != 0 && hostlist_matches(binding) == MATCH_ALLOW;
    case DEFAULTS_USER:
        return (what & BIND_USER) != 0 && userlist_matches(kelo_user.pw, binding) == MATCH_ALLOW;
    case DEFAULTS_RUNAS:
        return (what & BIND_RUNAS) != 0 && runaslist_matches(binding, nullptr) == MATCH_ALLOW;
    case DEFAULTS_CMND:
        return (what & BIND_CMND) != 0 && cmndlist_matches(binding) == MATCH_ALLOW;
    }
    return false;
}

int update_defaults(int what)
{
    int rc = 1;
    struct defaults *def;
    tq_foreach_fwd(&defaults, def)
    {
        // Entries are applied in list order, so of two that set the same option the later one
        // wins. A bad entry turns the result to 0 but does not stop the ones after it, and an
        // entry that does not apply is not checked, so it gives no warning.
        if (defaults_applies(def, what) && !set_default(def->var, def->val, def->op)) rc = 0;
    }
    return rc;
}

/*
 * The descriptions are formats for the values they describe. They are
 * compiled in (or come from the root-owned message catalogue), never from
 * the policy file.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void list_options(void)
{
    kelo_printf(CONV_INFO, "%s", _("Available options in a keloers ``Defaults'' line:\n\n"));
    for (const struct kelo_defs_types *def = kelo_defs_table; def->name != nullptr; def++) {
        if (def->desc == nullptr) continue;
        const char *desc = _(def->desc);
        // The last colon is taken because the value's format follows it. "Path to log file: %s" is
        // cut there and prints as "logfile: Path to log file".
        const char *colon = strrchr(desc, ':');
        if ((def->type & DEF_KIND_MASK) == DEF_FLAG || colon == nullptr) {
            kelo_printf(CONV_INFO, _("%s: %s\n"), def->name, desc);
            continue;
        }
        // Drops blanks that a translation may put before the colon. Testing against desc first
        // keeps colon[-1] inside the text.
        while (colon != desc && (colon[-1] == ' ' || colon[-1] == '\t'))
            colon--;
        kelo_printf(CONV_INFO, _("%s: %.*s\n"), def->name, static_cast<int>(colon - desc), desc);
    }
}

void dump_defaults(void)
{
    for (const struct kelo_defs_types *def = kelo_defs_table; def->name != nullptr; def++) {
        if (def->desc == nullptr) continue;
        const char *desc = _(def->desc);
        switch (def->type & DEF_KIND_MASK) {
        case DEF_FLAG:
            if (def->sd_un.flag) kelo_printf(CONV_INFO, "%s\n", desc);
            break;
        case DEF_STRING:
            // Unset and negated strings are null and are left out of the listing.
            if (def->sd_un.str != nullptr) {
                kelo_printf(CONV_INFO, desc, def->sd_un.str);
                kelo_printf(CONV_INFO, "\n");
            }
            break;
        case DEF_INT:
        case DEF_UINT:
            // The description itself is the format here, so its conversion must take an int: a
            // loglinelen of 80 fills the %d.
            kelo_printf(CONV_INFO, desc, def->sd_un.ival);
            kelo_printf(CONV_INFO, "\n");
            break;
        case DEF_FLOAT:
            kelo_printf(CONV_INFO, desc, def->sd_un.fval);
            kelo_printf(CONV_INFO, "\n");
            break;
        case DEF_MODE:
            // The cast gives %o the unsigned int it expects, whatever the width of mode_t. The
            // text has its own leading 0, so 022 prints as 022.
            kelo_printf(CONV_INFO, desc, static_cast<unsigned int>(def->sd_un.mode));
            kelo_printf(CONV_INFO, "\n");
            break;
        case DEF_LIST:
            if (def->sd_un.list != nullptr) {
                // A list's description has no conversion, so it is printed as plain text, with its
                // words below it, newest first.
                kelo_printf(CONV_INFO, "%s\n", desc);
                for (const struct list_member *cur = def->sd_un.list; cur != nullptr;
                     cur = cur->next)
                    kelo_printf(CONV_INFO, "\t%s\n", cur->value);
            }
            break;
        case DEF_LOGFAC:
        case DEF_LOGPRI:
            if (def->sd_un.ival != 0) {
                const char *name = (def->type & DEF_KIND_MASK) == DEF_LOGFAC
                                       ? logfac2str(def->sd_un.ival)
                                       : logpri2str(def->sd_un.ival);
                if (name != nullptr) {
                    kelo_printf(CONV_INFO, desc, name);
                    kelo_printf(CONV_INFO, "\n");
                }
            }
            break;
        case DEF_TUPLE:
            // Turns the stored number back into the policy's word: for log_format a 6 prints as
            // "json". The description of lecture has no %s, and printf ignores the extra argument.
            for (const struct def_values *v = def->values; v != nullptr && v->sval != nullptr;
                 v++) {
                if (v->ival == def->sd_un.tuple) {
                    kelo_printf(CONV_INFO, desc, v->sval);
                    break;
                }
            }
            kelo_printf(CONV_INFO, "\n");
            break;
        }
    }
}

#pragma GCC diagnostic pop
