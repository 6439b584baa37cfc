/*
 * Directories and files of the log tree, each checked on its descriptor.
 */
#include "plugins/keloers/io/io_files.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/gettext.h"

namespace
{
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
/* Suffixes tried after a session directory that exists already. */
constexpr int max_suffix = 99;

/* Why the directory sb (at path) may not hold logs, or null if it may. */
const char *untrusted_dir(const struct stat &sb)
{
    if (!S_ISDIR(sb.st_mode)) return _("not a directory");
    if (sb.st_uid != 0) return _("not owned by root");
    if ((sb.st_mode & S_IWOTH) || ((sb.st_mode & S_IWGRP) && sb.st_gid != 0))
        return _("writable by others");
    return nullptr;
}

/* Makes what was just created root's alone, whatever umask and group the caller had. */
bool make_private(int fd, mode_t mode)
{
    return fchown(fd, 0, 0) == 0 && fchmod(fd, mode) == 0;
}

/* Why openat of a directory failed, looking at what is there without following it. */
std::string open_failure(int dirfd, const char *name, const std::string &path, int err)
{
    struct stat sb;
    if ((err == ELOOP || err == ENOTDIR) && fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(sb.st_mode)) return path + ": " + _("is a symbolic link");
        if (!S_ISDIR(sb.st_mode)) return path + ": " + _("not a directory");
    }
    return io_errno_text(path, err);
}

unique_fd checked_dir(unique_fd fd, const std::string &path, std::string &why)
{
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0) {
        why = io_errno_text(path, errno);
        return unique_fd();
    }
    if (const char *bad = untrusted_dir(sb)) {
        why = path + ": " + bad;
        return unique_fd();
    }
    return fd;
}

/* Opens name below dirfd, creating it when create is set and it is missing. */
unique_fd step(int dirfd, const char *name, const std::string &path, std::string &why)
{
    for (int tries = 0; tries < 2; tries++) {
        unique_fd fd = openat_fd(dirfd, name, dir_flags);
        if (fd) return checked_dir(std::move(fd), path, why);
        if (errno != ENOENT) break;
        if (mkdirat(dirfd, name, 0700) == 0) {
            fd = openat_fd(dirfd, name, dir_flags);
            if (fd && !make_private(fd.get(), 0700)) {
                why = io_errno_text(path, errno);
                return unique_fd();
            }
            if (fd) return checked_dir(std::move(fd), path, why);
        } else if (errno != EEXIST) {
            why = io_errno_text(path, errno);
            return unique_fd();
        }
        /* Another session made it in between: open what is there. */
    }
    why = open_failure(dirfd, name, path, errno);
    return unique_fd();
}

/* Walks the components of rel below fd (the whole of rel when last is false). */
unique_fd walk(unique_fd fd, const std::string &prefix, const std::string &rel, std::string *last,
               std::string &why)
{
    std::string path = prefix;
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string comp = rel.substr(start, end - start);
        start = end + 1;
        if (comp.empty()) continue;
        if (last != nullptr && end == rel.size()) {
            *last = comp;
            break;
        }
        if (!path.empty() && path.back() != '/') path += '/';
        path += comp;
        fd = step(fd.get(), comp.c_str(), path, why);
        if (!fd) return fd;
    }
    return fd;
}
} // namespace

std::string io_errno_text(const std::string &path, int err)
{
    return path + ": " + std::strerror(err);
}

unique_fd io_open_dir(const std::string &path, std::string &why)
{
    if (path.empty() || path[0] != '/') {
        why = path + ": " + _("not an absolute path");
        return unique_fd();
    }
    unique_fd root = open_fd("/", dir_flags);
    if (!root) {
        why = io_errno_text("/", errno);
        return root;
    }
    root = checked_dir(std::move(root), "/", why);
    if (!root) return root;
    return walk(std::move(root), "/", path.substr(1), nullptr, why);
}

unique_fd io_make_session_dir(int dirfd, std::string &rel, std::string &why, bool alternatives)
{
    std::string last;
    unique_fd parent = walk(dup_fd(dirfd), "", rel, &last, why);
    if (!parent) {
        if (why.empty()) why = io_errno_text(rel, errno);
        return parent;
    }
    const std::string lead = rel.substr(0, rel.size() - last.size());
    for (int n = 0; n <= max_suffix; n++) {
        std::string name = n == 0 ? last : last + "-" + std::to_string(n);
        if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST && !alternatives) {
                why = io_errno_text(lead + name, EEXIST);
                errno = EEXIST;
                return unique_fd();
            }
            if (errno == EEXIST) continue;
            why = io_errno_text(lead + name, errno);
            return unique_fd();
        }
        unique_fd fd = openat_fd(parent.get(), name.c_str(), dir_flags);
        if (!fd || !make_private(fd.get(), 0700)) {
            why = io_errno_text(lead + name, errno);
            return unique_fd();
        }
        rel = lead + name;
        return checked_dir(std::move(fd), rel, why);
    }
    why = rel + ": " + _("exists, and so do its numbered alternatives");
    return unique_fd();
}

unique_fd io_create_file(int dirfd, const char *name, std::string &why)
{
    unique_fd fd = openat_fd(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd || !make_private(fd.get(), 0600)) {
        why = io_errno_text(name, errno);
        return unique_fd();
    }
    return fd;
}

unique_fd io_open_private(int dirfd, const char *name, const std::string &path, std::string &why)
{
    bool created = true;
    unique_fd fd = openat_fd(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd && errno == EEXIST) {
        created = false;
        fd = openat_fd(dirfd, name, O_RDWR | O_NOFOLLOW);
    }
    /* What we just created still has the caller's group and umask. */
    struct stat sb;
    if (!fd || (created && !make_private(fd.get(), 0600)) || fstat(fd.get(), &sb) != 0) {
        why = errno == ELOOP ? path + ": " + _("is a symbolic link") : io_errno_text(path, errno);
        return unique_fd();
    }
    if (!S_ISREG(sb.st_mode) || sb.st_nlink != 1 || sb.st_uid != 0 ||
        (sb.st_mode & (S_IWGRP | S_IWOTH))) {
        why = path + ": " + _("not a private regular file of root");
        return unique_fd();
    }
    return fd;
}

bool io_lock(int fd, const std::string &path, std::string &why, int wait_ms)
{
    /* No alarm is ours to set: poll, backing off, up to the bound. */
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    long waited_us = 0, pause_us = 100;
    while (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            why = io_errno_text(path, errno);
            return false;
        }
        if (waited_us >= wait_ms * 1000L) {
            why = path + ": " + _("locked by another process for too long");
            return false;
        }
        struct timespec ts = {0, pause_us * 1000};
        nanosleep(&ts, nullptr);
        waited_us += pause_us;
        if (pause_us < 5000) pause_us *= 2;
    }
    return true;
}

unique_fd io_open_locked(int dirfd, const char *name, const std::string &path, std::string &why,
                         int wait_ms)
{
    unique_fd fd = io_open_private(dirfd, name, path, why);
    if (fd && !io_lock(fd.get(), path, why, wait_ms)) fd.reset();
    return fd;
}
