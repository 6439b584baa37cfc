/*
 * The one owner of a file descriptor: move-only, closes exactly once, and
 * gives the descriptor up only through release(). Descriptors it opens are
 * close-on-exec; one meant for a child is made inheritable explicitly
 * (dup2 onto 0-2 in the child, or clear_cloexec) so that no program this
 * toolset starts inherits a descriptor by accident.
 *
 * Nothing here throws or allocates, so it may be used on every path,
 * including between fork and exec (only close and fcntl are called).
 */
#ifndef KELO_UNIQUE_FD_H
#define KELO_UNIQUE_FD_H

#include <sys/types.h>

class unique_fd
{
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    /* Hands the descriptor over; this owner is empty afterwards. */
    [[nodiscard]] int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    /* Closes what is held (ignoring close's result) and takes fd. */
    void reset(int fd = -1) noexcept;

    /*
     * Closes what is held and returns close's result (0, or -1 with errno
     * set), for the callers that must know whether data reached the file.
     * The owner is empty afterwards either way: a failed close is not retried.
     */
    int close() noexcept;

  private:
    int fd_ = -1;
};

/* open and openat with O_CLOEXEC added; empty on failure, errno set. */
unique_fd open_fd(const char *path, int flags, mode_t mode = 0) noexcept;
unique_fd openat_fd(int dirfd, const char *path, int flags, mode_t mode = 0) noexcept;

/* pipe2 with O_CLOEXEC added to flags; false on failure, errno set. */
bool make_pipe(unique_fd &read_end, unique_fd &write_end, int flags = 0) noexcept;

/* dup with close-on-exec (F_DUPFD_CLOEXEC from 3 up); empty on failure. */
unique_fd dup_fd(int fd) noexcept;

/* Sets or clears FD_CLOEXEC on fd; false on failure, errno set. */
bool set_cloexec(int fd, bool on) noexcept;

#endif
