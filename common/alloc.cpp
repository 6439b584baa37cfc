/*
 * The never-failing allocator: every failure, and every request that can
 * only be a bug (a zero size, an overflowing product), ends the program.
 */
#include "common/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/gettext.h"
#include "common/kelo_error.h"

namespace
{
// Wraps the C allocation calls so that a failure ends in fatal, which reports through errorx and
// does not return. The array forms check their product and then hand over to the single-size
// forms, and the string copies take their memory from emalloc. The formatted forms test
// vasprintf's result themselves, since that call does its own allocating.
[[noreturn]] void fatal(const char *msg)
{
    errorx(1, "%s", msg);
}
} // namespace

void *emalloc(size_t size)
{
    // malloc(0) may legally return null, which the test below would report as exhausted memory.
    if (size == 0) fatal(U_("internal error, tried to emalloc(0)"));
    void *ptr = std::malloc(size);
    if (ptr == nullptr) fatal(U_("unable to allocate memory"));
    return ptr;
}

void *emalloc2(size_t nmemb, size_t size)
{
    if (nmemb == 0 || size == 0) fatal(U_("internal error, tried to emalloc2(0)"));
    // Dividing avoids computing a product that could wrap, and needs the zero test above it. With
    // a 64-bit size_t, 2^60 items of 16 bytes would wrap to 0; SIZE_MAX / 16 is 2^60 - 1, so they
    // are refused.
    if (nmemb > SIZE_MAX / size) fatal(U_("internal error, emalloc2() overflow"));
    return emalloc(nmemb * size);
}

void *erealloc(void *ptr, size_t size)
{
    if (size == 0) fatal(U_("internal error, tried to erealloc(0)"));
    // The block may move, so callers have to replace every copy of the old pointer with the
    // result.
    ptr = ptr != nullptr ? std::realloc(ptr, size) : std::malloc(size);
    if (ptr == nullptr) fatal(U_("unable to allocate memory"));
    return ptr;
}

void *erealloc3(void *ptr, size_t nmemb, size_t size)
{
    if (nmemb == 0 || size == 0) fatal(U_("internal error, tried to erealloc3(0)"));
    if (nmemb > SIZE_MAX / size) fatal(U_("internal error, erealloc3() overflow"));
    return erealloc(ptr, nmemb * size);
}

char *estrdup(const char *src)
{
    if (src == nullptr) return nullptr;
    return estrndup(src, std::strlen(src));
}

char *estrndup(const char *src, size_t maxlen)
{
    if (src == nullptr) return nullptr;
    // strnlen stops at maxlen, so src needs no terminator within that range: "abcdef" with 3 gives
    // "abc" in 4 bytes.
    size_t len = strnlen(src, maxlen);
    char *dst = static_cast<char *>(emalloc(len + 1));
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

int easprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = evasprintf(out, fmt, ap);
    va_end(ap);
    return len;
}

int evasprintf(char **out, const char *fmt, va_list args)
{
    int len = vasprintf(out, fmt, args);
    if (len == -1) fatal(U_("unable to allocate memory"));
    return len;
}

void efree(void *ptr)
{
    std::free(ptr);
}

void *zero_bytes(void *buf, size_t len)
{
    volatile unsigned char *p = static_cast<unsigned char *>(buf);
    while (len-- > 0)
        *p++ = 0;
    return buf;
}
