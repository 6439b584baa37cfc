/*
 * The error family. Messages go to standard error unbuffered, in pieces;
 * errno is saved first because writing the program name may change it.
 */
#include "common/kelo_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat/compat.h"
#include "common/gettext.h"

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

    std::fputs(getprogname(), stderr);
    if (fmt != nullptr) {
        /* TRANSLATORS: separates the program name, the message and the system error text */
        std::fputs(U_(": "), stderr);
        std::vfprintf(stderr, fmt, args);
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
