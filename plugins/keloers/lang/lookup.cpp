/*
 * The whole-policy look-up. kelo_user points into the storage below while
 * a request is described; request_reset gives back the records it holds.
 */
#include "plugins/keloers/lang/lookup.h"

#include <sys/stat.h>

#include <cstring>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_util.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/timewin.h"

namespace
{

/* Owned copies of the request's strings, valid while kelo_user points at them. */
struct request_storage {
    std::string name, host, shost, cmnd, base, args;
    struct stat sb {
    };
};
request_storage storage;

// TIME_UNSET means no clock was set, so request_time reads the system's.
time_t fixed_clock = TIME_UNSET;

/* The allocator's string as a std::string; the allocation is given back. */
std::string taken(char *s)
{
    std::string text(s);
    efree(s);
    return text;
}

// A lone "#", or one followed by text kelo_strtoid rejects, is no id; the look-ups below then
// treat the whole string as an ordinary name.
bool parse_hash(const char *s, unsigned int *id)
{
    return s[0] == '#' && s[1] != '\0' && kelo_strtoid(s + 1, id);
}

} // namespace

void request_reset(void)
{
    // The references must be given back before kelo_user is emptied, since it holds the pointers
    // needed to release them.
    if (kelo_user._runas_pw != nullptr) pw_delref(kelo_user._runas_pw);
    if (kelo_user._runas_gr != nullptr) gr_delref(kelo_user._runas_gr);
    if (kelo_user.pw != nullptr) pw_delref(kelo_user.pw);
    efree(kelo_user.cmnd_safe);
    kelo_user = {};
    storage = {};
}

void request_caller(struct passwd *pw, const char *host)
{
    if (kelo_user.pw != nullptr) pw_delref(kelo_user.pw);
    kelo_user.pw = pw;
    storage.name = pw != nullptr ? pw->pw_name : "";
    storage.host = host != nullptr ? host : "";
    // Without a dot, find gives npos and substr keeps the whole name: "web.example.org" becomes
    // "web", "web" stays "web".
    storage.shost = storage.host.substr(0, storage.host.find('.'));
    // Assigning to a string may move its characters, so these pointers are taken again after every
    // change to storage.
    kelo_user.name = storage.name.data();
    kelo_user.host = storage.host.data();
    kelo_user.shost = storage.shost.data();
}

void request_command(const std::string &cmnd, const std::vector<std::string> &args,
                     const struct stat *sb)
{
    efree(kelo_user.cmnd_safe);
    kelo_user.cmnd_safe = nullptr;
    storage.cmnd = cmnd;
    // With no "/", rfind gives npos and adding 1 wraps to 0, so "keloedit" is its own base, while
    // "/usr/bin/ls" gives "ls".
    storage.base = cmnd.substr(cmnd.rfind('/') + 1);
    storage.args.clear();
    for (size_t i = 0; i < args.size(); i++)
        storage.args += (i > 0 ? " " : "") + args[i];
    kelo_user.cmnd = storage.cmnd.data();
    kelo_user.cmnd_base = storage.base.data();
    // Null means no arguments at all, which is what a rule's "" argument tests for; one empty
    // argument gives an empty string instead.
    kelo_user.cmnd_args = args.empty() ? nullptr : storage.args.data();
    if (sb != nullptr) storage.sb = *sb;
    kelo_user.cmnd_stat = sb != nullptr ? &storage.sb : nullptr;
}

struct passwd *lookup_user(const char *name, gid_t fake_gid)
{
    unsigned int id;
    if (parse_hash(name, &id)) {
        // A real account with that id is preferred; an entry is made up only when there is none.
        if (struct passwd *pw = kelo_getpwuid(id); pw != nullptr) return pw;
        return kelo_fakepwnam(name, fake_gid);
    }
    return kelo_getpwnam(name);
}

struct group *lookup_group(const char *name)
{
    unsigned int id;
    if (parse_hash(name, &id)) {
        if (struct group *gr = kelo_getgrgid(id); gr != nullptr) return gr;
        return kelo_fakegrnam(name);
    }
    return kelo_getgrnam(name);
}

bool request_target(const char *user, const char *group, std::string *error, std::string *logged)
{
    // text is a callable, not a string, because the message is built twice: once translated for
    // the caller and once under untranslated for the log.
    auto refuse = [&](auto text) {
        *error = text();
        if (logged != nullptr) *logged = untranslated(text);
        return false;
    };
    if (kelo_user._runas_pw != nullptr) pw_delref(kelo_user._runas_pw);
    if (kelo_user._runas_gr != nullptr) gr_delref(kelo_user._runas_gr);
    kelo_user._runas_pw = nullptr;
    kelo_user._runas_gr = nullptr;

    // The group is looked up first, so when both names are unknown the group is the one reported.
    if (group != nullptr && (kelo_user._runas_gr = lookup_group(group)) == nullptr)
        return refuse([group] {
            char *s;
            easprintf(&s, _("unknown group: %s"), group);
            return taken(s);
        });
    if (user == nullptr && group != nullptr) {
        /* Only a group was asked for: the command runs as the caller. */
        kelo_user._runas_pw = kelo_user.pw;
        // pw and _runas_pw now share one record but are released separately, so the second pointer
        // needs its own reference.
        if (kelo_user.pw != nullptr) pw_addref(kelo_user.pw);
        return kelo_user.pw != nullptr;
    }
    // The default is read at this moment, so Defaults that change it must already be applied.
    const char *who = user != nullptr ? user : def_str(I_RUNAS_DEFAULT);
    if (who == nullptr) who = "root";
    gid_t gid = kelo_user.pw != nullptr ? kelo_user.pw->pw_gid : 0;
    if ((kelo_user._runas_pw = lookup_user(who, gid)) == nullptr)
        return refuse([who] {
            char *s;
            easprintf(&s, _("unknown user: %s"), who);
            return taken(s);
        });
    return true;
}

time_t request_time(void)
{
    return fixed_clock != TIME_UNSET ? fixed_clock : time(nullptr);
}

void request_set_clock(time_t t)
{
    fixed_clock = t;
}
