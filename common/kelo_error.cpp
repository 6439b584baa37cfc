/*
 * The error family. Messages go to standard error unbuffered, in pieces;
 * errno is saved first because writing the program name may change it.
 */
#include "common/kelo_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat/compat.h"
#include "common/gettext.h"
#include "common/visible.h"

namespace
{
/* A cleanup hook that itself fails fatally must not recurse into itself. */
bool in_cleanup = false;

kelo_fatal_handler fatal_handler = nullptr;

[[noreturn]] void finish(int status)
{
    if (fatal_handler != nullptr) fatal_handler(status);
    if (!in_cleanup) {
        in_cleanup = true;
        cleanup(0);
    }
    std::exit(status);
}
} // namespace

void set_fatal_handler(kelo_fatal_handler handler)
{
    fatal_handler = handler;
}

void _warning(int use_errno, const char *fmt, va_list args)
{
    int serrno = errno;

    /*
     * The program name and the arguments of the message may come from the
     * caller or a file: shown escaped. Formatted on the stack, so that a
     * message about memory running out needs none; a longer one on the
     * heap (cut to what the stack holds if even that fails).
     */
    put_visible(getprogname(), stderr);
    if (fmt != nullptr) {
        char msg[4096];
        va_list again;
        va_copy(again, args);
        int n = std::vsnprintf(msg, sizeof msg, fmt, args);
        /* TRANSLATORS: separates the program name, the message and the system error text */
        std::fputs(U_(": "), stderr);
        char *big = nullptr;
        if (n >= static_cast<int>(sizeof msg)) {
            big = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1));
            if (big != nullptr) std::vsnprintf(big, static_cast<std::size_t>(n) + 1, fmt, again);
        }
        va_end(again);
        if (n > 0)
            put_visible(big != nullptr
                            ? std::string_view(big, static_cast<std::size_t>(n))
                            : std::string_view(msg, std::min<std::size_t>(n, sizeof msg - 1)),
                        stderr);
        std::free(big);
    }
    if (use_errno) {
        /* TRANSLATORS: separates the message from the system error text */
        std::fputs(U_(": "), stderr);
        std::fputs(std::strerror(serrno), stderr);
    }
    std::putc('\n', stderr);
    errno = serrno;
}

void error(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    _warning(1, fmt, ap);
    va_end(ap);
    finish(status);
}

void errorx(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    _warning(0, fmt, ap);
    va_end(ap);
    finish(status);
}

void warning(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    _warning(1, fmt, ap);
    va_end(ap);
}

void warningx(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    _warning(0, fmt, ap);
    va_end(ap);
}
