/*
 * Open: what kelo said (settings, caller), and the policy file.
 *
 * Security invariants:
 *  - every policy file, the main one, each include, each include
 *    directory and each file read from one, is opened once through the
 *    trust check (common/trust.h) and read through that descriptor;
 *  - a file or directory that fails the check, a syntax error or an
 *    include that cannot be read leaves the plugin "broken": every later
 *    request is refused with the reason, so a damaged policy never grants
 *    what the whole file would not (a missing rule could be a missing
 *    refusal, and a directory others may write could lose one).
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>
#include <utility>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/replica_header.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/policy/policy.h"
#include "plugins/keloers/trust/trust_text.h"

namespace
{

/* An include that could not be trusted; set by the hook during a parse. */
bool include_untrusted = false;

/* The replicas of the directory's rules among the files read. */
std::vector<replica_info> replicas;

/*
 * Whether the trusted file on fd is a replica keloers-sync wrote: its
 * first line says so, the second names the source. Read with pread, so
 * that the parser still starts at the beginning.
 */
void note_replica(int fd, const char *path)
{
    char buf[1024];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return;
    std::string head(buf, static_cast<size_t>(n));
    const std::string mark = REPLICA_MARK "\n" REPLICA_SOURCE;
    if (head.rfind(mark, 0) != 0) return;
    struct stat sb;
    if (fstat(fd, &sb) != 0) return;
    size_t end = head.find('\n', mark.size());
    replica_info r;
    r.path = path;
    r.source =
        head.substr(mark.size(), end == std::string::npos ? std::string::npos : end - mark.size());
    r.mtime = sb.st_mtime;
    replicas.push_back(std::move(r));
}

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
 * A stream for the parser on what the trust check let through; null with
 * *why set, and errno ENOENT for a file that is not there, EPERM for a
 * refusal.
 */
FILE *trusted_stream(unique_fd fd, const trust_report &r, const std::string &path, std::string *why)
{
    if (!fd) {
        *why = trust_text(r, path);
        errno = r.fault == trust_fault::missing  ? ENOENT
                : r.fault == trust_fault::system ? r.err
                                                 : EPERM;
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), "r");
    if (fp == nullptr) {
        *why = path + ": " + strerror(errno);
        return nullptr;
    }
    (void)fd.release();
    return fp;
}

FILE *open_trusted(const char *path, std::string *why)
{
    trust_report r;
    unique_fd fd = trust_open_file(path, r);
    return trusted_stream(std::move(fd), r, path, why);
}

/*
 * An include that fails the check is said here and breaks the policy; a
 * missing one is the lexer's to report.
 */
void untrusted_include(const std::string &why)
{
    const int e = errno;
    if (e == ENOENT) return;
    warningx("%s", why.c_str());
    include_untrusted = true;
    errno = e;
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
    replicas.clear();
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

bool parse_for(struct passwd *pw)
{
    request_reset();
    init_defaults();
    pw_addref(pw);
    request_caller(pw, request_host.c_str());
    /* Only the rules that can be the caller's are kept from the file; they decide as it does. */
    parse_sink = &caller_rules_sink;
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
    rules_set_stale(replica_too_old);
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
    policy.use_pty_explicit = policy.use_pty_negated = false;
    apply_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
}

void apply_defaults(int what)
{
    struct defaults *d;
    tq_foreach_fwd(&defaults, d)
    {
        if (strcmp(d->var, "use_pty") == 0 && defaults_applies(d, what)) {
            policy.use_pty_explicit = true;
            policy.use_pty_negated = d->op == 0;
        }
    }
    update_defaults(what);
}

/* The lexer's hooks: includes are opened read-only, never locked, and must be trusted. */
FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    *keepopen = false;
    std::string why;
    FILE *fp = open_trusted(path, &why);
    if (fp == nullptr)
        untrusted_include(why);
    else
        note_replica(fileno(fp), path);
    return fp;
}

int open_keloers_dir(const char *path)
{
    trust_report r;
    unique_fd fd = trust_open_dir(path, r);
    if (fd) return fd.release();
    std::string why;
    (void)trusted_stream(unique_fd(), r, path, &why);
    untrusted_include(why);
    return -1;
}

FILE *open_keloers_at(int dirfd, const char *name, const char *path, bool *keepopen)
{
    *keepopen = false;
    const std::string dir(path, strlen(path) - std::min(strlen(path), strlen(name) + 1));
    trust_report r;
    unique_fd fd = trust_open_file_at(dirfd, dir.c_str(), name, r);
    if (!fd && trust_passed_over(r)) {
        errno = ENOENT;
        return nullptr;
    }
    std::string why;
    FILE *fp = trusted_stream(std::move(fd), r, path, &why);
    if (fp == nullptr)
        untrusted_include(why);
    else
        note_replica(fileno(fp), path);
    return fp;
}

const std::vector<replica_info> &policy_replicas(void)
{
    return replicas;
}

bool replica_too_old(const char *file, time_t now)
{
    const double limit = def_fval(I_REPLICA_MAX_AGE);
    if (limit <= 0 || file == nullptr) return false;
    for (const replica_info &r : replicas)
        if (r.path == file) return static_cast<double>(now - r.mtime) > limit * 60;
    return false;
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
