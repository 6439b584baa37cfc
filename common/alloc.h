/*
 * The never-failing allocator. Every function here either succeeds or ends
 * the program through errorx(1, ...) with a fixed message, so callers never
 * test for a null result. Sizes are unsigned and pointer-width.
 */
#ifndef KELO_ALLOC_H
#define KELO_ALLOC_H

#include <cstdarg>
#include <cstddef>

/* size 0 and exhaustion are fatal */
void *emalloc(size_t size);
/* nmemb * size, fatal on a zero count or an overflowing product */
void *emalloc2(size_t nmemb, size_t size);
/* a null ptr allocates afresh */
void *erealloc(void *ptr, size_t size);
void *erealloc3(void *ptr, size_t nmemb, size_t size);
/* null in, null out */
char *estrdup(const char *src);
/* at most maxlen bytes of src, always NUL-terminated */
char *estrndup(const char *src, size_t maxlen);
/* *out receives a new string; the result is its length */
int easprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int evasprintf(char **out, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
/* null is ignored */
void efree(void *ptr);

/*
 * Overwrites len bytes at buf with zeros, one volatile store per byte so
 * that the compiler cannot drop it as a dead store; returns buf. For every
 * buffer that held a password before it is freed or reused.
 */
void *zero_bytes(void *buf, size_t len);

#endif
