/*
 * Open: what kelo said (settings, caller), and the policy file.
 *
 * Security invariants:
 *  - every policy file, the main one and each include, is opened once,
 *    without following a symbolic link and without blocking on a FIFO,
 *    and trusted only when the open descriptor is a regular file owned by
 *    root that neither group nor others may write;
 *  - a file that fails those checks, a syntax error or an include that
 *    cannot be read leaves the plugin "broken": every later request is
 *    refused with the reason, so a damaged policy never grants what the
 *    whole file would not (a missing rule could be a missing refusal).
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* An include that could not be trusted; set by the hook during a parse. */
bool include_untrusted = false;

bool parse_number(const char *s, unsigned long max, unsigned long *out)
{
    if (s == nullptr || *s < '0' || *s > '9') return false;
    errno = 0;
    char *ep;
    unsigned long v = strtoul(s, &ep, 10);
    if (*ep != '\0' || errno == ERANGE || v > max) return false;
    *out = v;
    return true;
}

bool parse_bool(const char *name, const char *value, bool *out, std::string *error)
{
    int b = atobool(value);
    if (b == -1) {
        *error = std::string(_("invalid setting: ")) + name + "=" + value;
        return false;
    }
    *out = b == 1;
    return true;
}

/*
 * Opens path for the parser: the descriptor must be a regular file owned
 * by root and writable by nobody else. Null with errno and *why set.
 */
FILE *open_trusted(const char *path, std::string *why)
{
    unique_fd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    char buf[256];
    if (!fd) {
        int e = errno;
        *why = std::string(path) + ": " + (e == ELOOP ? _("is a symbolic link") : strerror(e));
        errno = e;
        return nullptr;
    }
    struct stat sb;
    const char *problem = nullptr;
    if (fstat(fd.get(), &sb) != 0) {
        problem = strerror(errno);
    } else if (!S_ISREG(sb.st_mode)) {
        problem = _("not a regular file");
    } else if (sb.st_uid != 0) {
        snprintf(buf, sizeof(buf), _("owned by uid %u, should be 0"),
                 static_cast<unsigned>(sb.st_uid));
        problem = buf;
    } else if ((sb.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = _("writable by group or others");
    }
    if (problem != nullptr) {
        *why = std::string(path) + ": " + problem;
        errno = EPERM;
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), "r");
    if (fp == nullptr) {
        *why = std::string(path) + ": " + strerror(errno);
        return nullptr;
    }
    (void)fd.release();
    return fp;
}

/* One parse of the main file under the given locale; false with policy.broken set. */
bool parse_once(const char *locale)
{
    std::string why;
    const char *path = policy_config.keloers_path.c_str();
    FILE *fp = open_trusted(path, &why);
    if (fp == nullptr) {
        policy.broken = why;
        return false;
    }
    std::string saved = setlocale(LC_ALL, nullptr);
    if (setlocale(LC_ALL, locale) == nullptr) setlocale(LC_ALL, "C");
    include_untrusted = false;
    init_parser(path, false);
    yyin = fp;
    int rc = yyparse();
    init_lexer();
    fclose(fp);
    setlocale(LC_ALL, saved.c_str());

    if (rc != 0 || parse_error || include_untrusted) {
        char buf[PATH_MAX + 64];
        snprintf(buf, sizeof(buf), _("parse error in %s near line %d"),
                 errorfile != nullptr ? errorfile : path, errorlineno);
        policy.broken = buf;
        return false;
    }
    return true;
}

/* The host's canonical name, for "fqdn"; the name as kelo gave it when it has none. */
std::string canonical_host(const std::string &host)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    std::string name = host;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr &&
        res->ai_canonname != nullptr)
        name = res->ai_canonname;
    if (res != nullptr) freeaddrinfo(res);
    return name;
}

std::string request_host;

} // namespace

bool parse_settings(char *const settings[], policy_settings *out, std::string *error)
{
    for (char *const *sp = settings; sp != nullptr && *sp != nullptr; sp++) {
        const char *eq = strchr(*sp, '=');
        if (eq == nullptr || eq == *sp) {
            *error = std::string(_("invalid setting: ")) + *sp;
            return false;
        }
        std::string name(*sp, static_cast<size_t>(eq - *sp));
        const char *value = eq + 1;
        bool ok = true;
        if (name == "runas_user")
            out->runas_user = value, out->runas_user_given = true;
        else if (name == "runas_group")
            out->runas_group = value, out->runas_group_given = true;
        else if (name == "prompt")
            out->prompt = value;
        else if (name == "progname")
            out->progname = value;
        else if (name == "network_addrs")
            out->network_addrs = value;
        else if (name == "closefrom")
            out->closefrom = value;
        else if (name == "debug_level")
            out->debug_level = atoi(value);
        else if (name == "preserve_environment")
            ok = parse_bool(name.c_str(), value, &out->preserve_environment, error);
        else if (name == "set_home")
            ok = parse_bool(name.c_str(), value, &out->set_home, error);
        else if (name == "run_shell")
            ok = parse_bool(name.c_str(), value, &out->run_shell, error);
        else if (name == "login_shell")
            ok = parse_bool(name.c_str(), value, &out->login_shell, error);
        else if (name == "ignore_ticket")
            ok = parse_bool(name.c_str(), value, &out->ignore_ticket, error);
        else if (name == "implied_shell")
            ok = parse_bool(name.c_str(), value, &out->implied_shell, error);
        else if (name == "preserve_groups")
            ok = parse_bool(name.c_str(), value, &out->preserve_groups, error);
        else if (name == "noninteractive")
            ok = parse_bool(name.c_str(), value, &out->noninteractive, error);
        else if (name == "keloedit")
            ok = parse_bool(name.c_str(), value, &out->keloedit, error);
        /* Names this plugin does not know are another front end's; they ask for nothing here. */
        if (!ok) return false;
    }
    if (!out->progname.empty()) setprogname(out->progname.c_str());
    return true;
}

const char *requested_runas_user(void)
{
    return policy.settings.runas_user_given ? policy.settings.runas_user.c_str() : nullptr;
}

const char *requested_runas_group(void)
{
    return policy.settings.runas_group_given ? policy.settings.runas_group.c_str() : nullptr;
}

bool parse_user_info(char *const user_info[], policy_caller *out, std::string *error)
{
    bool have_uid = false, have_gid = false;
    for (char *const *ip = user_info; ip != nullptr && *ip != nullptr; ip++) {
        const char *eq = strchr(*ip, '=');
        if (eq == nullptr || eq == *ip) {
            *error = std::string(_("invalid user information: ")) + *ip;
            return false;
        }
        std::string name(*ip, static_cast<size_t>(eq - *ip));
        const char *value = eq + 1;
        unsigned long n = 0;
        bool ok = true;
        if (name == "user") {
            out->user = value;
        } else if (name == "uid" || name == "euid" || name == "gid" || name == "egid") {
            ok = parse_number(value, UINT_MAX - 1, &n);
            if (name == "uid") out->uid = static_cast<uid_t>(n), have_uid = ok;
            if (name == "euid") out->euid = static_cast<uid_t>(n);
            if (name == "gid") out->gid = static_cast<gid_t>(n), have_gid = ok;
            if (name == "egid") out->egid = static_cast<gid_t>(n);
        } else if (name == "groups") {
            out->groups.clear();
            for (const char *cp = value; ok && *cp != '\0';) {
                size_t len = strcspn(cp, ",");
                std::string id(cp, len);
                ok = parse_number(id.c_str(), UINT_MAX - 1, &n);
                out->groups.push_back(static_cast<gid_t>(n));
                cp += len + (cp[len] == ',' ? 1 : 0);
            }
        } else if (name == "cwd") {
            out->cwd = value;
        } else if (name == "tty") {
            out->tty = value;
        } else if (name == "host") {
            out->host = value;
        } else if (name == "lines" || name == "cols") {
            ok = parse_number(value, INT_MAX, &n);
            (name == "lines" ? out->lines : out->cols) = static_cast<int>(n);
        }
        if (!ok) {
            *error = std::string(_("invalid user information: ")) + *ip;
            return false;
        }
    }
    if (!have_uid || !have_gid || out->user.empty()) {
        *error = _("the user information lacks the caller's user, uid or gid");
        return false;
    }
    if (out->host.empty()) out->host = "localhost";
    return true;
}

/*
 * Only the caller's rules are kept from the file: a rule whose users are
 * all plain names (or "#uid"), none of them the caller's, can never match
 * this request, whatever else the file says. Everything else is kept.
 */
static bool drop_unless_for_caller(const struct userspec *us)
{
    for (const struct member *m = us->users.first; m != nullptr; m = m->next) {
        if (m->type != WORD || userpw_matches(m->name, kelo_user.name, kelo_user.pw)) return false;
    }
    return true;
}

static const struct parse_sink caller_rules_only = {drop_unless_for_caller, nullptr, nullptr};

bool parse_for(struct passwd *pw)
{
    request_reset();
    init_defaults();
    pw_addref(pw);
    request_caller(pw, request_host.c_str());
    parse_sink = &caller_rules_only;
    std::string locale = "C";
    if (!parse_once(locale.c_str())) return false;
    /* The generic Defaults say how to read the file and name the host; apply them first. */
    update_defaults(BIND_GENERIC);
    const char *wanted = def_str(I_KELOERS_LOCALE) != nullptr ? def_str(I_KELOERS_LOCALE) : "C";
    if (locale != wanted) {
        locale = wanted;
        init_defaults();
        if (!parse_once(locale.c_str())) return false;
        update_defaults(BIND_GENERIC);
    }
    if (def_flag(I_FQDN)) request_host = canonical_host(policy.caller.host);
    return true;
}

bool load_policy(void)
{
    init_defaults();
    kelo_setpwent();
    kelo_setgrent();
    policy.pw = kelo_getpwuid(policy.caller.uid);
    if (policy.pw == nullptr) {
        char buf[128];
        snprintf(buf, sizeof(buf), _("unknown uid %u: who are you?"),
                 static_cast<unsigned>(policy.caller.uid));
        policy.broken = buf;
        return false;
    }
    if (!policy.settings.network_addrs.empty())
        set_interfaces(policy.settings.network_addrs.c_str());
    request_host = policy.caller.host;
    if (!parse_for(policy.pw)) return false;
    begin_request();
    return true;
}

void begin_request(void)
{
    begin_request_for(policy.pw);
}

void begin_request_for(struct passwd *pw)
{
    request_reset();
    init_defaults();
    pw_addref(pw);
    request_caller(pw, request_host.c_str());
    const int early = BIND_GENERIC | BIND_HOST | BIND_USER;
    policy.use_pty_explicit = policy.use_pty_negated = false;
    struct defaults *d;
    tq_foreach_fwd(&defaults, d)
    {
        if (strcmp(d->var, "use_pty") == 0 && defaults_applies(d, early)) {
            policy.use_pty_explicit = true;
            policy.use_pty_negated = d->op == 0;
        }
    }
    update_defaults(early);
}

/* The lexer's hook: includes are opened read-only, never locked, and must be trusted. */
FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    *keepopen = false;
    std::string why;
    FILE *fp = open_trusted(path, &why);
    if (fp == nullptr && errno != ENOENT) {
        int e = errno;
        warningx("%s", why.c_str());
        include_untrusted = true;
        errno = e;
    }
    return fp;
}

/*
 * No group plugin is built, so "%:group" members match nobody; a command a
 * rule allows is then refused when the policy sets "group_plugin" (see
 * command_info.cpp), a listing is not.
 */
int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}
