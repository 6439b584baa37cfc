/*
 * The whole policy, with the candidate replica in its place.
 *
 * Files are opened as kelo's policy plugin opens them: every one through
 * the trust check (common/trust.h), on descriptors, include directories
 * listed below their own checked descriptor, a directory's files that are
 * no regular file passed over as kelo passes them over. The replica alone
 * is answered with the candidate: by the name of its directory's entry
 * where an include directory lists it (also before it exists, see
 * set_listing_stand_in), by its path with every link resolved, or as the
 * file the replica is now where a link leads to it.
 *
 * The parse keeps no statement (the alias checks' consuming sink, as
 * vikelo -c does); a sink around it notes every alias definition with its
 * place, to name both places of a clash, and puts every Defaults entry to
 * the settings table, as kelo would.
 */
#include "plugins/keloers/sync/policy_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <utility>
#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/sync/entries.h"
#include "plugins/keloers/trust/trust_text.h"
#include "plugins/keloers/vikelo/alias_check.h"

namespace
{

/* How many links one name may lead through, as the kernel allows. */
constexpr int MAX_LINKS = 40;

struct place {
    std::string file;
    int line;
};

/* What one check knows while the parse runs. */
struct check_state {
    bool running = false;
    const std::string *candidate = nullptr;
    std::string replica; /* the replica's path, every link resolved */
    std::string name;    /* its last name */
    dev_t dir_dev = 0;   /* its directory */
    ino_t dir_ino = 0;
    bool have_file = false; /* the replica as it is now */
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    std::vector<std::string> read_as; /* the names the parse read the candidate by */
    std::string refused;              /* the first file kelo would refuse, as kelo says it */
    std::map<std::pair<std::string, int>, place> aliases;
    std::string clash, bad_default;
    const struct parse_sink *inner = nullptr;
} st;

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/*
 * path with every link resolved, the last name too, which need not exist:
 * "" when a directory on the way does not.
 */
std::string resolved(std::string path)
{
    for (int links = 0; links < MAX_LINKS; links++) {
        char dir[PATH_MAX];
        if (realpath(dir_of(path).c_str(), dir) == nullptr) return "";
        std::string full = std::string(dir) + (dir[1] == '\0' ? "" : "/") + base_of(path);
        char target[PATH_MAX];
        ssize_t n = readlink(full.c_str(), target, sizeof(target) - 1);
        if (n < 0) return full;
        target[n] = '\0';
        path = target[0] == '/' ? std::string(target) : std::string(dir) + "/" + target;
    }
    return "";
}

bool same_object(const struct stat &sb, dev_t dev, ino_t ino)
{
    return sb.st_dev == dev && sb.st_ino == ino;
}

/* Whether the parse is about to read the replica: name in dirfd (-1: none), or path. */
bool is_replica(int dirfd, const char *name, const char *path)
{
    struct stat sb;
    if (dirfd >= 0 && st.name == name && fstat(dirfd, &sb) == 0 &&
        same_object(sb, st.dir_dev, st.dir_ino))
        return true;
    if (resolved(path) == st.replica) return true;
    return st.have_file && stat(path, &sb) == 0 && same_object(sb, st.file_dev, st.file_ino);
}

/* A file kelo would refuse: said as kelo says it, and the policy is broken. */
void refuse(const std::string &why)
{
    warningx("%s", why.c_str());
    if (st.refused.empty()) st.refused = why;
}

FILE *candidate_stream(const char *path)
{
    st.read_as.emplace_back(path);
    const std::string &text = *st.candidate;
    FILE *fp = text.empty() ? fopen("/dev/null", "re")
                            : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (fp == nullptr) refuse(std::string(path) + ": " + strerror(errno));
    return fp;
}

/* A stream on what the trust check let through; null, with errno ENOENT when it is not there. */
FILE *trusted_stream(unique_fd fd, const trust_report &r, const char *path)
{
    if (!fd) {
        if (r.fault == trust_fault::missing) {
            errno = ENOENT;
            return nullptr;
        }
        refuse(trust_text(r, path));
        errno = EPERM;
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), "r");
    if (fp == nullptr) {
        refuse(std::string(path) + ": " + strerror(errno));
        return nullptr;
    }
    (void)fd.release();
    return fp;
}

bool in_candidate(const std::string &file)
{
    return std::find(st.read_as.begin(), st.read_as.end(), file) != st.read_as.end();
}

__attribute__((format(printf, 1, 2))) std::string said(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    (void)evasprintf(&text, fmt, ap);
    va_end(ap);
    std::string s = text;
    efree(text);
    return s;
}

/* "FILE near line N", and the entry when that is the candidate's. */
std::string describe(const place &p)
{
    std::string dn = in_candidate(p.file) ? dn_at_line(*st.candidate, p.line) : "";
    if (dn.empty()) return said(_("%s near line %d"), p.file.c_str(), p.line);
    return said(_("%s near line %d (the entry %s)"), p.file.c_str(), p.line,
                escaped_text(dn).c_str());
}

place here()
{
    return {keloers != nullptr ? keloers : "", stmt_lineno};
}

const char *alias_kind(int type)
{
    switch (type) {
    case USERALIAS:
        return "User";
    case RUNASALIAS:
        return "Runas";
    case HOSTALIAS:
        return "Host";
    default:
        return "Cmnd";
    }
}

std::string clash_text(const std::string &name, int type, const place &first, const place &second)
{
    const char *kind = alias_kind(type);
    const bool in_first = in_candidate(first.file), in_second = in_candidate(second.file);
    if (in_first != in_second) {
        const place &host = in_first ? second : first, &dir = in_first ? first : second;
        return said(_("the directory may not redefine an alias of the host's policy: %s_Alias %s, "
                      "defined in %s and in %s"),
                    kind, name.c_str(), describe(host).c_str(), describe(dir).c_str());
    }
    if (in_first)
        return said(_("%s_Alias %s would be defined twice: the policy reads the replica more than "
                      "once (%s and %s)"),
                    kind, name.c_str(), first.file.c_str(), second.file.c_str());
    return said(_("%s_Alias %s is defined twice: in %s and in %s"), kind, name.c_str(),
                describe(first).c_str(), describe(second).c_str());
}

bool sink_userspec(const struct userspec *us)
{
    return st.inner->userspec(us);
}

/* Each setting as kelo would take it: the first one it rejects is the fault. */
bool sink_defaults(const struct defaults *chain)
{
    for (const struct defaults *d = chain; d != nullptr; d = d->next) {
        /* The bound on the replica's age is the host's: a replica that set it could lift it. */
        if (strcmp(d->var, "replica_max_age") == 0 && in_candidate(here().file) &&
            st.bad_default.empty()) {
            st.bad_default = said(_("the directory may not set replica_max_age, which only the "
                                    "host's own policy sets: %s"),
                                  describe(here()).c_str());
            continue;
        }
        if (set_default(d->var, d->val, d->op) || !st.bad_default.empty()) continue;
        st.bad_default = said(_("Defaults %s is not a setting kelo accepts: %s"), d->var,
                              describe(here()).c_str());
    }
    return st.inner->defaults(chain);
}

enum sink_alias sink_alias(const char *name, int type, const struct member *members)
{
    auto [it, fresh] = st.aliases.emplace(std::make_pair(std::string(name), type), here());
    if (!fresh && st.clash.empty()) st.clash = clash_text(name, type, it->second, here());
    return st.inner->alias(name, type, members);
}

const struct parse_sink noting_sink = {sink_userspec, sink_defaults, sink_alias};

/* The host's short name, as "%h" in an include's path stands for it in kelo. */
std::string short_host()
{
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof(host)) != 0) return "";
    host[HOST_NAME_MAX] = '\0';
    std::string s = host;
    return s.substr(0, s.find('.'));
}

/* Parses the policy on fp; the first fault in *error. */
bool parse_policy(FILE *fp, const std::string &policy, std::string *error)
{
    init_defaults();
    std::string shost = short_host();
    char *saved_shost = kelo_user.shost;
    kelo_user.shost = shost.data();
    set_listing_stand_in(st.dir_dev, st.dir_ino, st.name);
    init_parser(policy.c_str(), false);
    alias_refs_begin(true);
    st.inner = parse_sink;
    parse_sink = &noting_sink;
    yyin = fp;
    const int rc = yyparse();
    init_lexer();
    alias_refs_end();
    set_listing_stand_in(0, 0, "");
    kelo_user.shost = saved_shost;

    bool ok = false;
    if (!st.refused.empty()) {
        *error = said(_("kelo would refuse the policy: %s"), st.refused.c_str());
    } else if (!st.clash.empty()) {
        *error = st.clash;
    } else if (rc != 0 || parse_error) {
        place p{errorfile != nullptr ? errorfile : policy, errorlineno};
        *error = said(_("the policy would not parse: %s"), describe(p).c_str());
    } else if (!st.bad_default.empty()) {
        *error = st.bad_default;
    } else {
        alias_error_place where;
        if (check_aliases(true, true, &where) != 0)
            *error = said(_("%s, in %s"), where.what.c_str(),
                          describe({where.file, where.line}).c_str());
        else
            ok = true;
    }
    init_parser(nullptr, true);
    init_defaults();
    return ok;
}

/* The replica's directory (made when missing) and what is there now; false with *error. */
bool note_replica(const std::string &replica, std::string *error)
{
    trust_report r;
    const std::string dir = dir_of(replica);
    unique_fd dfd = trust_make_dir(dir.c_str(), 0, 0755, r);
    struct stat sb;
    if (!dfd || fstat(dfd.get(), &sb) != 0) {
        const std::string why = dfd ? dir + ": " + strerror(errno) : trust_text(r, dir);
        *error = said(_("kelo would not trust a replica there: %s"), why.c_str());
        return false;
    }
    st.dir_dev = sb.st_dev;
    st.dir_ino = sb.st_ino;
    st.name = base_of(replica);
    st.replica = resolved(replica);
    st.have_file =
        fstatat(dfd.get(), st.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode);
    st.file_dev = sb.st_dev;
    st.file_ino = sb.st_ino;
    return true;
}

} // namespace

std::string dn_at_line(const std::string &text, int line)
{
    static const std::string mark = "# dn: ";
    std::string dn;
    int n = 1;
    for (size_t at = 0; at < text.size() && n <= line; n++) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        if (text.compare(at, mark.size(), mark) == 0)
            dn = text.substr(at + mark.size(), end - at - mark.size());
        else if (n < line)
            dn.clear();
        at = end + 1;
    }
    return dn;
}

bool check_in_policy(const std::string &policy, const std::string &replica,
                     const std::string &candidate, bool *reads_replica, std::string *error)
{
    st = check_state();
    if (!note_replica(replica, error)) return false;
    st.candidate = &candidate;
    trust_report r;
    unique_fd fd = trust_open_file(policy.c_str(), r);
    if (!fd) {
        *error = said(_("kelo would refuse the policy: %s"), trust_text(r, policy).c_str());
        return false;
    }
    FILE *fp = fdopen(fd.get(), "r");
    if (fp == nullptr) {
        *error = policy + ": " + strerror(errno);
        return false;
    }
    (void)fd.release();
    st.running = true;
    bool ok = parse_policy(fp, policy, error);
    st.running = false;
    fclose(fp);
    *reads_replica = !st.read_as.empty();
    st = check_state();
    return ok;
}

bool policy_check_running(void)
{
    return st.running;
}

FILE *policy_check_open(const char *path, bool *keepopen)
{
    *keepopen = false;
    if (is_replica(-1, nullptr, path)) {
        /* kelo would walk the way to it first. */
        char name[NAME_MAX + 1];
        trust_report r;
        if (!trust_open_parent(path, name, r)) {
            refuse(trust_text(r, path));
            errno = EPERM;
            return nullptr;
        }
        return candidate_stream(path);
    }
    trust_report r;
    unique_fd fd = trust_open_file(path, r);
    return trusted_stream(std::move(fd), r, path);
}

int policy_check_open_dir(const char *path)
{
    trust_report r;
    unique_fd fd = trust_open_dir(path, r);
    if (fd) return fd.release();
    if (r.fault != trust_fault::missing) refuse(trust_text(r, path));
    errno = r.fault == trust_fault::missing ? ENOENT : EPERM;
    return -1;
}

FILE *policy_check_open_at(int dirfd, const char *name, const char *path, bool *keepopen)
{
    *keepopen = false;
    if (is_replica(dirfd, name, path)) return candidate_stream(path);
    const std::string dir(path, strlen(path) - std::min(strlen(path), strlen(name) + 1));
    trust_report r;
    unique_fd fd = trust_open_file_at(dirfd, dir.c_str(), name, r);
    if (!fd && trust_passed_over(r)) {
        errno = ENOENT;
        return nullptr;
    }
    return trusted_stream(std::move(fd), r, path);
}
