/*
 * Formats into a stack buffer first and allocates only for longer text; a formatting error gives
 * an empty string.
 */
#include "plugins/keloers/auth/text.h"

#include <cstdarg>
#include <cstdio>

std::string strprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    const int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up ap, so it must be restarted.
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}
