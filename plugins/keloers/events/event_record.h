/*
 * What goes around an event on its way to the local syslog daemon: the
 * identifiers events carry, and the syslog record one event becomes.
 *
 * A record is one RFC 5424 message whose text is "@cee:" and the event's
 * JSON object, sent with octet-counted framing ("LENGTH SP MESSAGE", RFC
 * 6587) over a stream socket, so that its length is bounded by what the
 * daemons on the way accept (event_record_max), not by a datagram, and it
 * is never split: a daemon reads the length first and takes exactly that
 * many bytes as one message. rsyslog parses it without guessing (its
 * RFC 5424 parser, then mmjsonparse for the "@cee:" cookie).
 */
#ifndef KELOERS_EVENTS_EVENT_RECORD_H
#define KELOERS_EVENTS_EVENT_RECORD_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>

/*
 * The largest record sent, its length prefix included. The shipped rsyslog
 * configurations accept messages up to 16 MiB on every hop; an event that
 * does not fit is not sent (the caller refuses, see the plugins).
 */
inline constexpr std::size_t event_record_max = 15u * 1024 * 1024;

/* A random (version 4) UUID in its 36-character form; false with errno. */
bool event_uuid(std::string &out) noexcept;

/* The time as RFC 3339 in UTC with microseconds, "2027-01-04T22:27:08.123456Z". */
std::string event_timestamp(const struct timespec &when);

/*
 * The framed record of json: priority pri (facility | severity), the
 * time, host (sent as "-" unless it is 1 to 255 printable ASCII
 * characters), the program's name and pid. False (errno EMSGSIZE) when it
 * would be longer than event_record_max; out is then unchanged.
 */
bool event_frame(std::string &out, int pri, const struct timespec &when, std::string_view host,
                 std::string_view app, pid_t pid, std::string_view json);

#endif
