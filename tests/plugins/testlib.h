/*
 * Shared pieces of the recording test plugins: the key=value control file a
 * test writes, and the one-line-per-call log the plugins append to.
 *
 * Control file: one "key=value" per line, "#" comment lines, values with
 * the escapes \\ \t \n \r \xHH. A key may repeat; vectors are built from
 * all occurrences in order. The file must be owned by root and writable by
 * nobody else, or the plugin ignores it: test users must not steer it.
 *
 * Log line: the entry name, then TAB-separated fields "name=value" with
 * the same escapes; a null string is written "name!"; a vector is written
 * as "name#=N" followed by N fields "name=element" (or "name#!" for null).
 */
#ifndef KELO_TESTLIB_H
#define KELO_TESTLIB_H

#include <stdbool.h>
#include <stddef.h>

struct ctl_entry {
    char *key;
    char *value;
};

struct ctl {
    struct ctl_entry *entries;
    size_t count;
};

/* Loads PATH into CTL (empty when the file is missing or untrusted). */
void ctl_load(struct ctl *ctl, const char *path);
/* The value of the last occurrence of KEY, or null. */
const char *ctl_get(const struct ctl *ctl, const char *key);
/* Like ctl_get, but "PREFIX.KEY" wins over plain "KEY". */
const char *ctl_get2(const struct ctl *ctl, const char *prefix, const char *key);
long ctl_long(const struct ctl *ctl, const char *prefix, const char *key, long def);
/* Iterates the occurrences of KEY: start with *pos = 0; null at the end. */
const char *ctl_next(const struct ctl *ctl, const char *key, size_t *pos);
size_t ctl_count(const struct ctl *ctl, const char *key);

struct rec {
    char *buf;
    size_t len;
    size_t cap;
};

void rec_begin(struct rec *r, const char *entry);
void rec_str(struct rec *r, const char *name, const char *value);
void rec_int(struct rec *r, const char *name, long long value);
void rec_vec(struct rec *r, const char *name, char *const *vec);
void rec_vecn(struct rec *r, const char *name, char *const *vec, int n);
void rec_hex(struct rec *r, const char *name, const char *buf, unsigned int len);
/* Appends the record as one line to LOG (if set) and frees it. */
void rec_write(struct rec *r, const char *log);

/* A null-terminated vector that grows. */
struct vec {
    char **v;
    size_t n;
    size_t cap;
};
/* An empty vector that is not null. */
void vec_init(struct vec *v);
void vec_push(struct vec *v, const char *s);
void vec_pushf(struct vec *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
