/*
 * The connection to the local syslog daemon's event socket: a Unix stream
 * socket the daemon listens on (rsyslog's imptcp with a path), writable by
 * root alone.
 *
 * Security invariants:
 *  - the listener must be root's (SO_PEERCRED of the connected socket):
 *    a socket some user planted at the path, or a daemon that lost its
 *    rights, gets nothing, so no user reads decisions or swallows them;
 *  - no step waits longer than the timeout, so a stopped daemon fails
 *    the request instead of hanging it;
 *  - finish() is the hand-over: it closes our direction and waits until
 *    the daemon closes its own, which it does only after it has read and
 *    queued every byte we sent. Until it returns true nothing counts as
 *    delivered.
 * Nothing here prints, throws or ends the process: false with errno.
 */
#ifndef KELOERS_EVENTS_EVENT_SINK_H
#define KELOERS_EVENTS_EVENT_SINK_H

#include <string_view>

#include "common/unique_fd.h"

/* How long one connect, write or the hand-over may take, in milliseconds. */
inline constexpr int event_timeout_ms = 10000;

class event_sink
{
  public:
    /* EPERM when the listener is not root's; ENAMETOOLONG for a path that does not fit. */
    bool connect(const char *path, int timeout_ms = event_timeout_ms) noexcept;
    bool connected() const noexcept { return fd_.valid(); }
    /* Writes the whole record; ETIMEDOUT when the daemon stops reading. */
    bool send(std::string_view record) noexcept;
    /* The hand-over (above); the connection is closed afterwards either way. */
    bool finish() noexcept;
    /* Drops the connection without a hand-over. */
    void abandon() noexcept { fd_.reset(); }

  private:
    bool wait_for(short events) noexcept;

    unique_fd fd_;
    int timeout_ms_ = event_timeout_ms;
};

/* One record to the socket at path: connect, send, finish. */
bool event_deliver(const char *path, std::string_view record) noexcept;

#endif
