/*
 * Delivers records over a non-blocking Unix stream socket, with poll() supplying the waiting.
 * connect() checks the listener's owner before anything is written, send() may then run
 * repeatedly, and finish() ends the connection and tells whether the peer closed its side in
 * order. A failure in any of them drops fd_, so a new connect() is needed before more can be sent.
 */
#include "plugins/keloers/events/event_sink.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool event_sink::wait_for(short events) noexcept
{
    struct pollfd pfd = {fd_.get(), events, 0};
    for (;;) {
        const int n = poll(&pfd, 1, timeout_ms_);
        if (n == -1 && errno == EINTR) continue;
        // poll() does not set errno when time runs out. A positive result may also mean an error
        // or hang-up, which the caller's next socket call reports.
        if (n == 0) errno = ETIMEDOUT;
        return n > 0;
    }
}

bool event_sink::connect(const char *path, int timeout_ms) noexcept
{
    fd_.reset();
    timeout_ms_ = timeout_ms;
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    // The terminator must fit as well, since len + 1 bytes are copied below.
    if (len == 0 || len >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(sun.sun_path, path, len + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    fd_ = std::move(fd);
    if (::connect(fd_.get(), reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            const int saved = errno;
            fd_.reset();
            errno = saved;
            return false;
        }
        // Being writable only means the attempt is over; SO_ERROR tells how it ended.
        int err = 0;
        socklen_t elen = sizeof err;
        if (!wait_for(POLLOUT) || getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
            err != 0) {
            // The socket's own error comes first; errno applies when the wait or the query failed.
            const int saved = err != 0 ? err : errno;
            fd_.reset();
            errno = saved;
            return false;
        }
    }
    // A failed query is treated like a wrong owner: without proof that the listener is root's,
    // nothing is sent.
    struct ucred cred = {};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != 0) {
        fd_.reset();
        errno = EPERM;
        return false;
    }
    return true;
}

bool event_sink::send(std::string_view record) noexcept
{
    if (!fd_) {
        errno = ENOTCONN;
        return false;
    }
    while (!record.empty()) {
        // The kernel may take only part of the record, so the view shrinks by what was accepted.
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
        const ssize_t n = ::send(fd_.get(), record.data(), record.size(), MSG_NOSIGNAL);
        if (n > 0) {
            record.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno == EAGAIN && wait_for(POLLOUT)) continue;
        const int saved = n == 0 ? EIO : errno;
        fd_.reset();
        errno = saved;
        return false;
    }
    return true;
}

bool event_sink::finish() noexcept
{
    if (!fd_) {
        errno = ENOTCONN;
        return false;
    }
    // Shutting down only the writing side shows the peer the end of the data while its own close
    // can still be read.
    bool ok = shutdown(fd_.get(), SHUT_WR) == 0;
    while (ok) {
        char buf[256];
        const ssize_t n = read(fd_.get(), buf, sizeof buf);
        // End of file is the one good way out of this loop; bytes the peer sends before it are
        // discarded.
        if (n == 0) break;
        if (n > 0 || (n == -1 && errno == EINTR)) continue;
        if (n == -1 && errno == EAGAIN && wait_for(POLLIN)) continue;
        ok = false;
    }
    const int saved = errno;
    fd_.reset();
    errno = saved;
    return ok;
}

bool event_deliver(const char *path, std::string_view record) noexcept
{
    event_sink sink;
    // A true send() only means the kernel took the bytes, so the result also depends on finish().
    return sink.connect(path) && sink.send(record) && sink.finish();
}
