/*
 * Timing records. The parser reads a line that came from a file, so every
 * step checks that the text goes on before looking at it and every number
 * is bounded while it is read.
 */
#include "plugins/keloers/iolog/iolog.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
constexpr long long max_seconds = 2147483647;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *skip_space(const char *p)
{
    while (is_space(*p))
        p++;
    return p;
}

/* Reads a run of at least one digit, no larger than max; null if not there or too large. */
const char *read_number(const char *p, std::uintmax_t max, std::uintmax_t *value)
{
    if (!is_digit(*p)) return nullptr;
    std::uintmax_t v = 0;
    for (; is_digit(*p); p++) {
        auto d = static_cast<std::uintmax_t>(*p - '0');
        if (d > max || v > (max - d) / 10) return nullptr;
        v = v * 10 + d;
    }
    *value = v;
    return p;
}
} // namespace

bool parse_timing(const char *line, const char *decimal_point, int *index, struct timespec *delay,
                  std::size_t *nbytes) noexcept
{
    std::uintmax_t v;
    const char *p = read_number(skip_space(line), IOFD_TIMING, &v);
    if (p == nullptr) return false;
    *index = static_cast<int>(v);

    /* The separator, whatever it is, then white space. */
    if (*p == '\0') return false;
    p = skip_space(p + 1);

    p = read_number(p, max_seconds, &v);
    if (p == nullptr) return false;
    delay->tv_sec = static_cast<time_t>(v);
    if (*p == '.') {
        p++;
    } else if (decimal_point != nullptr && *decimal_point != '\0' &&
               std::strncmp(p, decimal_point, std::strlen(decimal_point)) == 0) {
        p += std::strlen(decimal_point);
    } else {
        return false;
    }
    long nsec = 0;
    long scale = 100000000;
    for (; is_digit(*p); p++) {
        nsec += (*p - '0') * scale;
        scale /= 10;
    }
    delay->tv_nsec = nsec;

    p = read_number(skip_space(p), SIZE_MAX, &v);
    if (p == nullptr) return false;
    *nbytes = static_cast<std::size_t>(v);
    return true;
}

int iolog_format_timing(char *buf, std::size_t size, int index, const struct timespec &delay,
                        std::size_t nbytes) noexcept
{
    if (index < 0 || index > IOFD_TIMING || delay.tv_sec < 0 || delay.tv_sec > max_seconds ||
        delay.tv_nsec < 0 || delay.tv_nsec > 999999999) {
        errno = EINVAL;
        return -1;
    }
    int n = std::snprintf(buf, size, "%d %lld.%09ld %zu\n", index,
                          static_cast<long long>(delay.tv_sec), delay.tv_nsec, nbytes);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        errno = ERANGE;
        return -1;
    }
    return n;
}
