/*
 * The files under edit: opening and locking each live file as the parser
 * meets it, and removing the copies.
 *
 * POSIX record locks go away when the process closes any descriptor of
 * the file, so a live file is never opened twice and its descriptors are
 * never closed: the parser reads it through streams that share the
 * descriptor but keep positions of their own (pread).
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/fileops.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/trust.h"
#include "common/visible.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/trust/trust_text.h"
#include "plugins/keloers/vikelo/policy_lock.h"
#include "plugins/keloers/vikelo/signals.h"
#include "plugins/keloers/vikelo/vikelo.h"

std::list<keloersfile> keloerslist;
bool check_only = false;

namespace
{
/* Descriptors of a file already in the list under another name: closing them would unlock it. */
std::vector<unique_fd> spare_fds;

/*
 * The files of the list by the name they were opened under and by their
 * device and inode, so that every include directive costs one look-up
 * however many files came before (an include directory of thousands of
 * files is read in time linear in their number). The list's elements never
 * move, so the pointers stay valid.
 */
struct file_id {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_id &) const = default;
};
struct file_id_hash {
    size_t operator()(const file_id &id) const
    {
        return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
    }
};
std::unordered_map<std::string, keloersfile *> files_by_path;
std::unordered_map<file_id, keloersfile *, file_id_hash> files_by_id;

/* The descriptor limit vikelo was started with, which the editor gets back. */
struct rlimit started_nofile;
bool raised_nofile = false;

keloersfile *by_id(const struct stat &sb)
{
    auto it = files_by_id.find({sb.st_dev, sb.st_ino});
    return it != files_by_id.end() ? it->second : nullptr;
}

keloersfile *by_path(const char *path)
{
    auto it = files_by_path.find(path);
    return it != files_by_path.end() ? it->second : nullptr;
}

struct live_cookie {
    int fd;
    off_t pos;
};

ssize_t live_read(void *c, char *buf, size_t size)
{
    auto *cookie = static_cast<live_cookie *>(c);
    ssize_t n;
    do
        n = pread(cookie->fd, buf, size, cookie->pos);
    while (n < 0 && errno == EINTR);
    if (n > 0) cookie->pos += n;
    return n;
}

int live_close(void *c)
{
    efree(c);
    return 0;
}

/* A read stream on the live file from its start; closing it leaves the descriptor open. */
FILE *live_stream(const keloersfile &sp)
{
    auto *cookie = static_cast<live_cookie *>(emalloc(sizeof(live_cookie)));
    *cookie = {sp.fd.get(), 0};
    cookie_io_functions_t io = {live_read, nullptr, nullptr, live_close};
    FILE *fp = fopencookie(cookie, "r", io);
    if (fp == nullptr) efree(cookie);
    return fp;
}

bool is_symlink(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

/*
 * A new live file, made empty with the installed mode: only in a
 * directory that passes the trust check (common/trust.h), never through a
 * link, never over a file that appeared meanwhile.
 */
unique_fd create_live(const char *path)
{
    std::string absolute = path;
    if (absolute[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            warning("%s", path);
            return unique_fd();
        }
        absolute = std::string(cwd) + "/" + absolute;
        free(cwd);
    }
    char name[NAME_MAX + 1];
    trust_report r;
    unique_fd dir = trust_open_parent(absolute.c_str(), name, r);
    unique_fd fd;
    if (dir)
        fd = trust_open_at(dir.get(), name, path, O_RDWR | O_NOCTTY, trust_create::always,
                           KELOERS_MODE, r);
    if (fd) return fd;
    if (r.fault == trust_fault::system && r.err == EEXIST) {
        errno = EEXIST; /* made meanwhile: open it as it is */
        return fd;
    }
    if (r.fault == trust_fault::missing) {
        errno = ENOENT;
        warning("%s", path);
    } else {
        warningx(_("unable to create %s"), trust_text(r, path).c_str());
        errno = EACCES;
    }
    return fd;
}

/*
 * The live file, checked on the descriptor: for reading only in
 * check-only mode, which creates nothing and follows links (it only
 * reads); for reading and writing when editing, where a link is refused
 * and a missing file is created (create_live). Non-blocking, so that a
 * FIFO cannot hang the open. Null after a warning, errno kept for the
 * lexer's message.
 */
unique_fd open_live(const char *path)
{
    unique_fd fd;
    if (check_only) {
        fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } else {
        /* A file someone makes meanwhile is opened, not replaced: try once more. */
        for (int tries = 0; tries < 2 && !fd; tries++) {
            fd = open_fd(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
            if (fd || errno != ENOENT) break;
            fd = create_live(path);
            if (!fd && errno != EEXIST) return fd; /* create_live said why */
        }
    }
    int e = errno;
    if (!fd) {
        if (e == ELOOP && is_symlink(path))
            warningx(_("%s is a symbolic link; edit the file it points to"), path);
        else
            warning("%s", path);
        errno = e;
        return fd;
    }
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0) {
        warning("%s", path);
        return unique_fd();
    }
    if (!S_ISREG(sb.st_mode)) {
        warningx(_("%s is not a regular file"), path);
        errno = EINVAL;
        return unique_fd();
    }
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl == -1 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) == -1) {
        warning("%s", path);
        return unique_fd();
    }
    return fd;
}

FILE *stream_for(const keloersfile &sp)
{
    FILE *fp;
    if (!sp.tpath.empty()) {
        if ((fp = fopen(sp.tpath.c_str(), "re")) == nullptr) error(1, "%s", sp.tpath.c_str());
    } else if ((fp = live_stream(sp)) == nullptr) {
        error(1, "%s", sp.path.c_str());
    }
    return fp;
}

} // namespace

void raise_open_files_limit(void)
{
    if (getrlimit(RLIMIT_NOFILE, &started_nofile) != 0) return;
    struct rlimit rl = started_nofile;
    if (rl.rlim_cur == rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    raised_nofile = setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

void restore_open_files_limit(void)
{
    if (raised_nofile) (void)setrlimit(RLIMIT_NOFILE, &started_nofile);
}

struct keloersfile *find_keloersfile(const char *path)
{
    if (keloersfile *sp = by_path(path); sp != nullptr) return sp;
    /* A file included under a second name is read and edited as the first. */
    struct stat sb;
    if (stat(path, &sb) != 0) return nullptr;
    return by_id(sb);
}

FILE *open_keloers(const char *path, bool doedit, bool *keepopen)
{
    /* Every stream handed out may be closed: none owns a live descriptor. */
    if (keepopen != nullptr) *keepopen = false;
    unique_fd trusted;
    if (check_trust) {
        trust_report r;
        if (!(trusted = trust_open_file(path, r))) return kelo_refuses(r, path);
    }

    if (const keloersfile *sp = by_path(path); sp != nullptr) return stream_for(*sp);

    unique_fd fd = open_live(path);
    if (!fd) return nullptr;
    if (check_trust && !kelo_reads(path, fd.get(), trusted)) return nullptr;

    struct stat sb;
    if (fstat(fd.get(), &sb) != 0) error(1, _("unable to stat %s"), path);
    if (const keloersfile *other = by_id(sb); other != nullptr) {
        spare_fds.push_back(std::move(fd));
        return stream_for(*other);
    }

    keloersfile entry;
    entry.path = path;
    entry.fd = std::move(fd);
    entry.doedit = doedit;
    entry.readonly = check_only;
    if (check_only)
        check_unlocked(entry);
    else
        lock_for_edit(entry);
    FILE *fp = live_stream(entry);
    if (fp == nullptr) error(1, "%s", path);
    keloersfile &added = keloerslist.emplace_back(std::move(entry));
    files_by_path.emplace(added.path, &added);
    files_by_id.emplace(file_id{sb.st_dev, sb.st_ino}, &added);
    return fp;
}

void press_return(const char *path)
{
    printf(_("press return to edit %s: "), visible(path).c_str());
    fflush(stdout);
    for (;;) {
        wait_readable(STDIN_FILENO);
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return;
    }
}

void cleanup(int gotsignal)
{
    for (keloersfile &sp : keloerslist) {
        if (!sp.tpath.empty()) (void)unlink(sp.tpath.c_str());
        if (!sp.xpath.empty()) (void)unlink(sp.xpath.c_str());
    }
    if (gotsignal == 0) {
        kelo_endpwent();
        kelo_endgrent();
    }
}
