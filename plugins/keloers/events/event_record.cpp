/*
 * Makes event identifiers and wraps an event's JSON into a length-prefixed syslog record.
 * event_frame() builds the header with event_timestamp(), replaces unusable names by "-", and
 * measures the result before it touches its output.
 */
#include "plugins/keloers/events/event_record.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>

namespace
{
bool header_word(std::string_view s, std::size_t max)
{
    if (s.empty() || s.size() > max) return false;
    // A space would end the header field early, so the range starts at 33. Bytes above 127 fail
    // whether char is signed or not.
    for (const char c : s)
        if (c < 33 || c > 126) return false;
    return true;
}
} // namespace

bool event_uuid(std::string &out) noexcept
{
    unsigned char b[16];
    // getrandom() may be interrupted or return fewer bytes than asked, so the loop continues from
    // what it has.
    for (std::size_t got = 0; got < sizeof b;) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); /* version 4 */
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); /* the RFC 4122 variant */
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    // The function is noexcept, so a failed allocation must be caught here or it would end the
    // process.
    try {
        out.assign(text, 36);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

std::string event_timestamp(const struct timespec &when)
{
    struct tm tm;
    gmtime_r(&when.tv_sec, &tm);
    char buf[32], frac[16];
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) buf[0] = '\0';
    // Cuts to microseconds without rounding: 123456789 ns gives ".123456Z".
    std::snprintf(frac, sizeof frac, ".%06dZ", static_cast<int>((when.tv_nsec / 1000) % 1000000));
    return std::string(buf) + frac;
}

bool event_frame(std::string &out, int pri, const struct timespec &when, std::string_view host,
                 std::string_view app, pid_t pid, std::string_view json)
{
    std::string msg = "<" + std::to_string(pri) + ">1 " + event_timestamp(when) + " ";
    msg += header_word(host, 255) ? host : "-";
    msg += ' ';
    msg += header_word(app, 48) ? app : "-";
    msg += ' ' + std::to_string(pid) + " - - @cee:";
    // The announced length leaves out the prefix itself: 60 bytes of header and 40 of JSON give
    // "100 ". The limit below does count the prefix.
    const std::string len_prefix = std::to_string(msg.size() + json.size()) + " ";
    if (len_prefix.size() + msg.size() + json.size() > event_record_max) {
        errno = EMSGSIZE;
        return false;
    }
    out.reserve(len_prefix.size() + msg.size() + json.size());
    out = len_prefix;
    out += msg;
    out += json;
    return true;
}
