/*
 * The files under edit: opening and locking each live file as the parser
 * meets it, making and editing its private copy, and removing the copies.
 *
 * A live file is locked on its descriptor for the life of the process.
 * POSIX record locks go away when the process closes any descriptor of
 * the file, so a live file is never opened twice and its descriptors are
 * never closed: the parser reads it through streams that share the
 * locked descriptor but keep positions of their own (pread).
 */
#include <cerrno>
#include <cstdio>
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
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/pwutil.h"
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

constexpr size_t COPY_BUFSIZE = 2048;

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
 * The live file, opened for reading and writing (created if missing) and
 * checked on the descriptor. Check-only mode makes do with reading a file
 * it may not write. Null after a warning.
 */
unique_fd open_live(const char *path, bool *readonly)
{
    /* Non-blocking, so that a FIFO does not hang the open; cleared below. */
    int flags = O_RDWR | O_CREAT | O_NONBLOCK | (check_only ? 0 : O_NOFOLLOW);
    unique_fd fd = open_fd(path, flags, KELOERS_MODE);
    *readonly = false;
    if (!fd && check_only && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = open_fd(path, O_RDONLY | O_NONBLOCK);
        *readonly = true;
    }
    if (!fd) {
        if (errno == ELOOP && is_symlink(path)) {
            warningx(_("%s is a symbolic link; edit the file it points to"), path);
            errno = ELOOP;
        } else {
            warning("%s", path);
        }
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

/* Taken once, never waited for: a second editor stops at once. */
void lock_live(const keloersfile &sp)
{
    bool locked;
    if (sp.readonly) {
        struct flock fl {
        };
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        locked = fcntl(sp.fd.get(), F_SETLK, &fl) == 0;
    } else {
        locked = lock_file(sp.fd.get(), KELO_TLOCK);
    }
    if (locked) return;
    if (errno == EACCES || errno == EAGAIN)
        errorx(1, _("%s busy, try again later"), sp.path.c_str());
    error(1, _("unable to lock %s"), sp.path.c_str());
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

void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            error(1, "%s", _("write error"));
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

/* The copy, written whole from the live file, ending in a newline. */
void make_copy(keloersfile &sp, const struct stat &live)
{
    sp.tpath = sp.path + ".tmp";
    /* A copy left by a run that was killed is replaced, never written through. */
    if (unlink(sp.tpath.c_str()) != 0 && errno != ENOENT) error(1, "%s", sp.tpath.c_str());
    unique_fd out = open_fd(sp.tpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) error(1, "%s", sp.tpath.c_str());
    sp.orig = live;

    char buf[COPY_BUFSIZE];
    char last = '\n';
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(sp.fd.get(), buf, sizeof(buf), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error(1, _("unable to read %s"), sp.path.c_str());
        if (n == 0) break;
        write_all(out.get(), buf, static_cast<size_t>(n));
        last = buf[n - 1];
        pos += n;
    }
    if (last != '\n') write_all(out.get(), "\n", 1);
    if (out.close() != 0) error(1, "%s", _("write error"));
}

bool same_mtime(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec / 1000 == b.st_mtim.tv_nsec / 1000;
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

    bool readonly;
    unique_fd fd = open_live(path, &readonly);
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
    entry.readonly = readonly;
    lock_live(entry);
    FILE *fp = live_stream(entry);
    if (fp == nullptr) error(1, "%s", path);
    keloersfile &added = keloerslist.emplace_back(std::move(entry));
    files_by_path.emplace(added.path, &added);
    files_by_id.emplace(file_id{sb.st_dev, sb.st_ino}, &added);
    return fp;
}

int edit_keloers(struct keloersfile *sp, const char *editor, const char *args, int lineno)
{
    struct stat live;
    if (fstat(sp->fd.get(), &live) != 0) error(1, _("unable to stat %s"), sp->path.c_str());

    if (sp->tpath.empty()) make_copy(*sp, live);
    check_signals();

    /* An untouched copy keeps the live file's time, which is how it is recognised. */
    struct timeval tv = {live.st_mtim.tv_sec, live.st_mtim.tv_nsec / 1000};
    (void)touch(-1, sp->tpath.c_str(), &tv);

    std::vector<char *> argv;
    const char *slash = strrchr(editor, '/');
    argv.push_back(const_cast<char *>(slash != nullptr ? slash + 1 : editor));
    char linearg[64];
    if (lineno > 0) {
        snprintf(linearg, sizeof(linearg), "+%d", lineno);
        argv.push_back(linearg);
    }
    char *words = estrdup(args);
    for (char *w = words != nullptr ? strtok(words, " \t") : nullptr; w != nullptr;
         w = strtok(nullptr, " \t"))
        argv.push_back(w);
    argv.push_back(const_cast<char *>(sp->tpath.c_str()));
    argv.push_back(nullptr);

    int rc = run_command(editor, argv.data());
    efree(words);
    if (rc == -1) {
        warningx(_("editor (%s) failed, %s unchanged"), editor, sp->path.c_str());
        return 0;
    }

    struct stat copy;
    if (stat(sp->tpath.c_str(), &copy) != 0) {
        warningx(_("unable to stat temporary file (%s), %s unchanged"), sp->tpath.c_str(),
                 sp->path.c_str());
        return 0;
    }
    if (copy.st_size == 0 && live.st_size != 0) {
        warningx(_("zero length temporary file (%s), %s unchanged"), sp->tpath.c_str(),
                 sp->path.c_str());
        sp->modified = false;
        return 0;
    }
    if (copy.st_size == live.st_size && same_mtime(copy, live))
        warningx(_("%s unchanged"), sp->tpath.c_str());
    else
        sp->modified = true;
    return 1;
}

void press_return(const char *path)
{
    printf(_("press return to edit %s: "), path);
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
