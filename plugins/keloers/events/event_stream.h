/*
 * A run of events over one connection to the event socket, for a session:
 * its start, its chunks and its end. Records are written as they come and
 * kept until a hand-over (event_sink::finish) confirms that the daemon
 * read them; a connection that breaks is made again and every record not
 * yet confirmed is sent again. So a daemon restarted in the middle of a
 * session costs duplicates, which the store keeps once (its unique keys),
 * never a gap. Memory stays bounded: a hand-over happens at the latest
 * when confirm_bytes are waiting.
 *
 * Nothing here prints, throws or ends the process: false with errno.
 */
#ifndef KELOERS_EVENTS_EVENT_STREAM_H
#define KELOERS_EVENTS_EVENT_STREAM_H

#include <cstddef>
#include <string>
#include <vector>

#include "plugins/keloers/events/event_sink.h"

class event_stream
{
  public:
    /* At most this much waits for a hand-over. */
    static constexpr std::size_t confirm_bytes = 1u << 20;

    explicit event_stream(std::string path) : path_(std::move(path)) {}

    /* Sends one record (taking it); may hand over what waits. */
    bool send(std::string record) noexcept;
    /* Hands over everything sent so far. */
    bool confirm() noexcept;

  private:
    bool write_pending() noexcept;

    std::string path_;
    event_sink sink_;
    std::vector<std::string> pending_; /* sent, not confirmed */
    std::size_t pending_bytes_ = 0;
};

#endif
