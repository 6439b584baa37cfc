/*
 * Walks the session directory and prints the sessions that match.
 *
 * The walk costs what reading each "log" file costs: a directory's
 * entries are classified from their type without a stat where the file
 * system reports it, and sorted by name, so that sessions come in the
 * order of their identifiers; a session is recognised by opening "NAME/log"
 * relative to the open directory (one open, one fstat, one read), and the
 * expression is compiled once. Directories are entered with O_NOFOLLOW,
 * so a link swapped in for a directory during the walk is not followed.
 */
#include "plugins/keloers/replay/list_sessions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/search.h"
#include "plugins/keloers/replay/visible.h"

namespace
{
struct lister {
    search_list expr;
    std::size_t root_len; /* the session directory's part of path */
    char path[IOLOG_PATH_MAX];
    log_info log;
    std::string err;
};

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

struct entry {
    std::string name;
    unsigned char type; /* d_type */
};

void list_session(lister &l, int fd, std::size_t len)
{
    int rc = iolog_read_log(fd, l.log);
    if (rc == -1) {
        warning(_("unable to read %s"), visible(l.path).c_str());
        return;
    }
    if (rc != static_cast<int>(log_status::ok)) return;

    int m = match_search(l.expr, l.log, l.err);
    if (m < 0) errorx(1, "%s", visible(l.err).c_str());
    if (m == 0) return;

    /* The identifier: the path below the session directory without "/log". */
    std::string_view rel(l.path + l.root_len + 1,
                         len - l.root_len - 1 - (sizeof iolog_log_name - 1));
    char id[IOLOG_ID_LEN + 1];
    if (iolog_path_to_id(rel, id)) rel = id;

    const log_info &log = l.log;
    FILE *out = stdout;
    fputs_unlocked(get_timestr(log.tstamp, true), out);
    fputs_unlocked(" : ", out);
    put_visible_field(log.user, out);
    fputs_unlocked(" : TTY=", out);
    put_visible_field(log.tty, out);
    fputs_unlocked(" ; CWD=", out);
    put_visible_field(log.cwd, out);
    fputs_unlocked(" ; USER=", out);
    put_visible_field(log.runas_user, out);
    fputs_unlocked(" ; ", out);
    if (!log.runas_group.empty()) {
        fputs_unlocked("GROUP=", out);
        put_visible_field(log.runas_group, out);
        fputs_unlocked(" ; ", out);
    }
    fputs_unlocked("TSID=", out);
    put_visible_field(rel, out);
    fputs_unlocked(" ; COMMAND=", out);
    put_visible(log.cmd, out);
    putc_unlocked('\n', out);
}

/* Opens "NAME/log" below dfd when it is a regular file: the entry is a session. */
unique_fd open_log(int dfd, const char *rel)
{
    unique_fd fd = openat_fd(dfd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd;
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        /* a "log" that is no regular file does not make a session */
        fd.reset();
        errno = ENOENT;
    }
    return fd;
}

/* Lists the sessions below the directory open at dfd, whose path is path[0, len). */
void find_sessions(lister &l, unique_fd dfd, std::size_t len)
{
    std::unique_ptr<DIR, dir_closer> dir(fdopendir(dfd.get()));
    if (!dir) error(1, _("unable to open %s"), visible(l.path).c_str());
    int fd = dfd.release(); /* closedir closes it */

    if (len + 1 >= sizeof l.path) {
        errno = ENAMETOOLONG;
        error(1, "%s/", visible(l.path).c_str());
    }
    l.path[len] = '/';
    l.path[len + 1] = '\0';

    /* Sessions are listed in the order of their identifiers: each directory's names sorted. */
    std::vector<entry> entries;
    while (struct dirent *dp = readdir(dir.get())) {
        const char *name = dp->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        /* only a directory, or a link to one, can hold a "log" */
        if (dp->d_type != DT_DIR && dp->d_type != DT_LNK && dp->d_type != DT_UNKNOWN) continue;
        entries.push_back({name, dp->d_type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const entry &a, const entry &b) { return a.name < b.name; });

    for (const entry &e : entries) {
        const char *name = e.name.c_str();
        std::size_t name_len = e.name.size();
        std::size_t log_len = len + 1 + name_len + sizeof iolog_log_name - 1;
        if (log_len >= sizeof l.path) {
            l.path[len] = '\0';
            errno = ENAMETOOLONG;
            error(1, "%s/%s/log", visible(l.path).c_str(), visible(name).c_str());
        }
        std::memcpy(l.path + len + 1, name, name_len);
        std::memcpy(l.path + len + 1 + name_len, iolog_log_name, sizeof iolog_log_name);
        const char *rel = l.path + len + 1;

        if (unique_fd log = open_log(fd, rel)) {
            list_session(l, log.get(), log_len);
            continue;
        }
        int open_errno = errno;
        struct stat sb;
        if (open_errno != ENOENT && open_errno != ENOTDIR &&
            fstatat(fd, rel, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode)) {
            errno = open_errno;
            warning(_("unable to open %s"), visible(l.path).c_str());
            continue;
        }

        l.path[len + 1 + name_len] = '\0';
        if (e.type == DT_LNK) continue;
        if (e.type == DT_UNKNOWN &&
            (fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sb.st_mode)))
            continue;
        unique_fd sub = openat_fd(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!sub) error(1, _("unable to open %s"), visible(l.path).c_str());
        find_sessions(l, std::move(sub), len + 1 + name_len);
    }
    l.path[len] = '\0';
}
} // namespace

const char *get_timestr(time_t tstamp, bool with_year)
{
    static char buf[128];
    struct tm tm;
    if (localtime_r(&tstamp, &tm) != nullptr) {
        std::size_t n = strftime(buf, sizeof buf, with_year ? "%h %e %T %Y" : "%h %e %T", &tm);
        if (n != 0 && n < sizeof buf - 1) return buf;
    }
    /* "Thu Mar 10 12:00:00 2011\n" from its fifth character on */
    char cbuf[64];
    if (ctime_r(&tstamp, cbuf) == nullptr || std::strlen(cbuf) < 24) return "";
    std::memcpy(buf, cbuf + 4, with_year ? 20 : 15);
    buf[with_year ? 20 : 15] = '\0';
    return buf;
}

int list_sessions(char *const *argv, const char *session_dir)
{
    lister l;
    if (!parse_search(argv, l.expr, l.err)) errorx(1, "%s", visible(l.err).c_str());
    if (search_uses(l.expr, ST_HOST))
        errorx(1, "%s", _("\"host\" searches the central store: use -D"));

    std::size_t len = std::strlen(session_dir);
    if (len >= sizeof l.path) {
        errno = ENAMETOOLONG;
        error(1, "%s/", visible(session_dir).c_str());
    }
    std::memcpy(l.path, session_dir, len + 1);
    l.root_len = len;
    tzset();

    unique_fd dfd = open_fd(session_dir, O_RDONLY | O_DIRECTORY);
    if (!dfd) error(1, _("unable to open %s"), visible(session_dir).c_str());
    find_sessions(l, std::move(dfd), len);

    if (fflush(stdout) != 0 || ferror(stdout)) error(1, _("writing to standard output"));
    return 0;
}
