/*
 * Closes descriptors on behalf of their owner and wraps the system calls that create them, so that
 * a new descriptor goes straight into an owner and a failed call's -1 becomes an empty one.
 */
#include "common/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void unique_fd::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd) {
        // An owner may be destroyed on an error path, where the caller still needs the errno of
        // the earlier failure.
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int unique_fd::close() noexcept
{
    if (fd_ < 0) return 0;
    /* On Linux the descriptor is gone even when close fails (EINTR, EIO). */
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

unique_fd open_fd(const char *path, int flags, mode_t mode) noexcept
{
    return unique_fd(::open(path, flags | O_CLOEXEC, mode));
}

unique_fd openat_fd(int dirfd, const char *path, int flags, mode_t mode) noexcept
{
    return unique_fd(::openat(dirfd, path, flags | O_CLOEXEC, mode));
}

bool make_pipe(unique_fd &read_end, unique_fd &write_end, int flags) noexcept
{
    int fds[2];
    if (::pipe2(fds, flags | O_CLOEXEC) == -1) return false;
    // Reached only once both ends exist, so a failed pipe2 leaves what the two owners held
    // untouched.
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

unique_fd dup_fd(int fd) noexcept
{
    return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

bool set_cloexec(int fd, bool on) noexcept
{
    int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1) return false;
    int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    return want == flags || ::fcntl(fd, F_SETFD, want) != -1;
}
