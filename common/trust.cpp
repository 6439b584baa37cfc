/*
 * The check of trust.h, on the walk of path_walk.h: every directory the
 * walk enters, those links lead into included, is held to root before a
 * name is looked up in it, so by the time the object is opened nobody but
 * root can have changed any name that led to it.
 *
 * Only system calls and string copies run here (no stdio, no allocation):
 * the command's child calls it between fork and exec.
 */
#include "common/trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/path_walk.h"

trust_fault trust_stat(const struct stat &sb, trust_type type, uid_t owner)
{
    if (type == trust_type::file && !S_ISREG(sb.st_mode)) return trust_fault::not_regular;
    if (type == trust_type::directory && !S_ISDIR(sb.st_mode)) return trust_fault::not_directory;
    if (sb.st_uid != 0 && sb.st_uid != owner) return trust_fault::owner;
    if (sb.st_mode & (S_IWGRP | S_IWOTH)) return trust_fault::writable;
    return trust_fault::none;
}

namespace
{

/* Appends s to the string in buf (size bytes), cut short rather than overflowing. */
void append(char *buf, size_t size, const char *s)
{
    size_t len = strlen(buf);
    while (*s != '\0' && len + 1 < size)
        buf[len++] = *s++;
    buf[len] = '\0';
}

void show(trust_report &r, const char *what)
{
    r.shown[0] = '\0';
    append(r.shown, sizeof(r.shown), what);
}

void clear(trust_report &r)
{
    r.fault = trust_fault::none;
    r.err = 0;
    r.uid = 0;
    r.on_the_way = false;
    r.linked = false;
    r.shown[0] = '\0';
}

/* Always an empty owner: fills r with fault at what. */
unique_fd refuse(trust_report &r, trust_fault fault, const char *what, uid_t uid = 0)
{
    r.fault = fault;
    r.uid = uid;
    show(r, what);
    return {};
}

/* A failed system call as a fault. */
unique_fd refuse_errno(trust_report &r, int err, const char *what)
{
    r.err = err;
    switch (err) {
    case ENOENT:
        return refuse(r, trust_fault::missing, what);
    case ENOTDIR:
        return refuse(r, trust_fault::not_directory, what);
    case ELOOP:
        return refuse(r, trust_fault::too_many_links, what);
    default:
        return refuse(r, trust_fault::system, what);
    }
}

/* What an open below a trusted directory saw at name, when it failed with err. */
unique_fd refuse_at(int dirfd, const char *name, int err, const char *what, trust_type type,
                    trust_report &r)
{
    struct stat sb;
    if ((err == ELOOP || err == ENOTDIR || err == EEXIST || err == ENXIO) &&
        fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(sb.st_mode)) return refuse(r, trust_fault::link, what);
        if (type == trust_type::directory && !S_ISDIR(sb.st_mode))
            return refuse(r, trust_fault::not_directory, what);
        if (type == trust_type::file && !S_ISREG(sb.st_mode))
            return refuse(r, trust_fault::not_regular, what);
    }
    return refuse_errno(r, err, what);
}

/* The object, checked on its descriptor; the descriptor, or none after filling r. */
unique_fd checked(unique_fd fd, trust_type type, uid_t owner, const char *what, trust_report &r)
{
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0) return refuse_errno(r, errno, what);
    const trust_fault fault = trust_stat(sb, type, owner);
    if (fault != trust_fault::none) return refuse(r, fault, what, sb.st_uid);
    return fd;
}

/*
 * Holds every directory entered to root and counts the links followed.
 * With create_mode set, a directory missing on the way is made there and
 * then (the directory it goes into has just passed) for root alone.
 */
class trust_walk final : public path_walk
{
  public:
    trust_walk(trust_report &r, mode_t create_mode) : r_(r), create_mode_(create_mode) {}

    int open_at(int dirfd, const char *name, int flags) override
    {
        const int fd = openat(dirfd, name, flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || create_mode_ == 0 || (flags & O_PATH) == 0) return fd;
        if (mkdirat(dirfd, name, create_mode_) == 0) {
            unique_fd made(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made || fchown(made.get(), 0, 0) != 0 || fchmod(made.get(), create_mode_) != 0)
                return -1;
        } else if (errno != EEXIST) {
            return -1;
        }
        /* Another process may have made it first: what is there is checked like the rest. */
        return openat(dirfd, name, flags | O_CLOEXEC);
    }

    bool enter(int dirfd, const char *where, bool) override
    {
        struct stat sb;
        if (fstat(dirfd, &sb) != 0) {
            (void)refuse_errno(r_, errno, where);
        } else {
            const trust_fault fault = trust_stat(sb, trust_type::directory, 0);
            if (fault == trust_fault::none) return true;
            (void)refuse(r_, fault, where, sb.st_uid);
        }
        r_.on_the_way = true;
        r_.linked = links_ > 0;
        return false;
    }

    bool pass(const struct stat &sb) override
    {
        if (S_ISLNK(sb.st_mode)) links_++;
        return true;
    }

    bool linked() const { return links_ > 0; }

  private:
    trust_report &r_;
    mode_t create_mode_;
    int links_ = 0;
};

/*
 * The walk of path (from dirfd when it is relative and dirfd is not -1)
 * to the directory holding the last name; none after filling r.
 */
unique_fd walk_to(int dirfd, const char *dirshown, const char *path, const char *what,
                  trust_walk &walk, char *name, bool follow_last, trust_report &r)
{
    if (dirfd < 0 && path[0] != '/') return refuse(r, trust_fault::relative, what);
    unique_fd dir = dirfd < 0 ? walk_path(path, walk, name, follow_last)
                              : walk_path_at(dirfd, dirshown, path, walk, name, follow_last);
    if (!dir && r.fault == trust_fault::none) {
        const int err = errno;
        (void)refuse_errno(r, err, what);
        r.linked = walk.linked();
    }
    return dir;
}

/* What is to be read: walked with links followed, then opened and checked. */
unique_fd open_to_read(int dirfd, const char *dirshown, const char *path, const char *what,
                       trust_type type, uid_t owner, trust_report &r)
{
    clear(r);
    trust_walk walk(r, 0);
    char name[NAME_MAX + 1];
    const unique_fd dir = walk_to(dirfd, dirshown, path, what, walk, name, true, r);
    if (!dir) return {};
    /* The type first, from the name: a device or a FIFO is never opened. */
    const bool want_dir = type == trust_type::directory;
    struct stat sb;
    unique_fd fd;
    if (fstatat(dir.get(), name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        (void)refuse_errno(r, errno, what);
    } else if (S_ISLNK(sb.st_mode)) {
        /* Made a link after the walk looked: only root could have, but it is not what passed. */
        (void)refuse(r, trust_fault::link, what);
    } else if (want_dir ? !S_ISDIR(sb.st_mode) : !S_ISREG(sb.st_mode)) {
        (void)refuse(r, want_dir ? trust_fault::not_directory : trust_fault::not_regular, what);
    } else {
        const int flags =
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (want_dir ? O_DIRECTORY : 0);
        fd.reset(openat(dir.get(), name, flags));
        if (fd)
            fd = checked(std::move(fd), type, owner, what, r);
        else
            (void)refuse_at(dir.get(), name, errno, what, type, r);
    }
    r.linked = walk.linked();
    return fd;
}

/* Gives what was just made to owner and group root, with mode: not the caller's group or umask. */
bool make_private(int fd, uid_t owner, mode_t mode)
{
    return fchown(fd, owner, 0) == 0 && fchmod(fd, mode) == 0;
}

} // namespace

unique_fd trust_open_file(const char *path, trust_report &r, uid_t owner)
{
    return open_to_read(-1, nullptr, path, path, trust_type::file, owner, r);
}

unique_fd trust_open_dir(const char *path, trust_report &r, uid_t owner)
{
    return open_to_read(-1, nullptr, path, path, trust_type::directory, owner, r);
}

unique_fd trust_open_file_at(int dirfd, const char *dirshown, const char *name, trust_report &r,
                             uid_t owner)
{
    char what[PATH_MAX] = "";
    append(what, sizeof(what), dirshown);
    append(what, sizeof(what), "/");
    append(what, sizeof(what), name);
    return open_to_read(dirfd, dirshown, name, what, trust_type::file, owner, r);
}

unique_fd trust_open_parent(const char *path, char *name, trust_report &r, mode_t create_mode)
{
    clear(r);
    trust_walk walk(r, create_mode);
    return walk_to(-1, nullptr, path, path, walk, name, false, r);
}

unique_fd trust_open_at(int dirfd, const char *name, const char *shown, int flags,
                        trust_create create, mode_t mode, trust_report &r, uid_t owner,
                        bool *created)
{
    clear(r);
    const int base = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    unique_fd fd;
    bool made = false;
    if (created != nullptr) *created = false;
    if (create != trust_create::never) {
        fd.reset(openat(dirfd, name, base | O_CREAT | O_EXCL, mode));
        made = fd.valid();
        if (!fd && (errno != EEXIST || create == trust_create::always))
            return refuse_at(dirfd, name, errno, shown, trust_type::file, r);
    }
    if (!fd) {
        struct stat sb;
        if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
            return refuse_errno(r, errno, shown);
        if (S_ISLNK(sb.st_mode)) return refuse(r, trust_fault::link, shown);
        if (!S_ISREG(sb.st_mode)) return refuse(r, trust_fault::not_regular, shown);
        fd.reset(openat(dirfd, name, base));
        if (!fd) return refuse_at(dirfd, name, errno, shown, trust_type::file, r);
    }
    if (made && !make_private(fd.get(), owner, mode)) return refuse_errno(r, errno, shown);
    fd = checked(std::move(fd), trust_type::file, owner, shown, r);
    if (fd && (flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0)
        return refuse_errno(r, errno, shown);
    if (fd && created != nullptr) *created = made;
    return fd;
}

unique_fd trust_dir_at(int dirfd, const char *name, const char *shown, mode_t create_mode,
                       trust_report &r, uid_t owner, bool *created)
{
    clear(r);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool made = false;
    if (created != nullptr) *created = false;
    unique_fd fd(openat(dirfd, name, flags));
    if (!fd && errno == ENOENT && create_mode != 0) {
        if (mkdirat(dirfd, name, create_mode) == 0)
            made = true;
        else if (errno != EEXIST)
            return refuse_errno(r, errno, shown);
        fd.reset(openat(dirfd, name, flags));
    }
    if (!fd) return refuse_at(dirfd, name, errno, shown, trust_type::directory, r);
    if (made && !make_private(fd.get(), owner, create_mode)) return refuse_errno(r, errno, shown);
    fd = checked(std::move(fd), trust_type::directory, owner, shown, r);
    if (fd && created != nullptr) *created = made;
    return fd;
}

unique_fd trust_make_dir(const char *path, mode_t parents_mode, mode_t mode, trust_report &r,
                         uid_t owner, bool *created)
{
    char name[NAME_MAX + 1];
    const unique_fd parent = trust_open_parent(path, name, r, parents_mode);
    if (!parent) return {};
    return trust_dir_at(parent.get(), name, path, mode, r, owner, created);
}

unique_fd trust_append(const char *path, mode_t mode, trust_report &r)
{
    char name[NAME_MAX + 1];
    const unique_fd dir = trust_open_parent(path, name, r);
    if (!dir) return {};
    return trust_open_at(dir.get(), name, path, O_WRONLY | O_APPEND, trust_create::if_missing, mode,
                         r);
}
