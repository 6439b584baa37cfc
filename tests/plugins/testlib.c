/*
 * Reads the control file of the test plugins, writes their log records and builds the string
 * vectors they return. ctl_load turns "key=value" lines into a list that the other ctl functions
 * search without changing it. A record starts with rec_begin, grows field by field in memory and
 * is written and freed by rec_write, so the two calls must come in pairs. Vectors grow from
 * vec_init and stay null-terminated after every push. Running out of memory aborts the process, so
 * callers need not check for it.
 */
#define _GNU_SOURCE
#include "tests/plugins/testlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void *xrealloc(void *p, size_t n)
{
    /* A size of 0 becomes 1 because realloc may return NULL for 0, which would look like a
       failure. */
    void *q = realloc(p, n ? n : 1);
    if (q == NULL) {
        fputs("test plugin: out of memory\n", stderr);
        abort();
    }
    return q;
}

static char *xstrdup(const char *s)
{
    size_t n = strlen(s) + 1;
    return memcpy(xrealloc(NULL, n), s, n);
}

/* Gives -1 for anything else, the terminating null included, which keeps unescape from reading
   past the end of a string. */
static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Undoes the escapes in place. */
static void unescape(char *s)
{
    /* Writing in place works because an escape is always longer than what it stands for, so out
       never overtakes s. */
    char *out = s;
    while (*s != '\0') {
        /* A backslash at the very end has nothing to escape and is kept. */
        if (*s != '\\' || s[1] == '\0') {
            *out++ = *s++;
            continue;
        }
        s++;
        switch (*s) {
        case 'n':
            *out++ = '\n';
            s++;
            break;
        case 't':
            *out++ = '\t';
            s++;
            break;
        case 'r':
            *out++ = '\r';
            s++;
            break;
        case 'x':
            /* "\x41" gives 4 * 16 + 1 = 65, the letter A. Without two hex digits the default case
               applies: the backslash goes and the character after it stays, which is also how "\\"
               becomes one backslash. */
            if (hexval(s[1]) >= 0 && hexval(s[2]) >= 0) {
                *out++ = (char)(hexval(s[1]) * 16 + hexval(s[2]));
                s += 3;
                break;
            }
            /* FALLTHROUGH */
        default:
            *out++ = *s++;
            break;
        }
    }
    *out = '\0';
}

/* A file that is missing or refused leaves the list empty, so all lookups yield their defaults.
   Earlier entries are dropped without being freed, and pointers into them remain valid. */
void ctl_load(struct ctl *ctl, const char *path)
{
    struct stat st;
    FILE *fp;
    char *line = NULL;
    size_t size = 0;
    ssize_t n;
    int fd;

    ctl->entries = NULL;
    ctl->count = 0;
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    /* Checked on the open descriptor and not on the path, so the file examined is the one read.
       The file decides the plugin's answers and where its log goes, so only one owned by root that
       group and others cannot write is accepted. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr, "test plugin: ignoring untrusted control file %s\n", path);
        close(fd);
        return;
    }
    if ((fp = fdopen(fd, "r")) == NULL) {
        close(fd);
        return;
    }
    while ((n = getline(&line, &size, fp)) >= 0) {
        char *eq;
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        /* Splits at the first "=", so "command_info_add=cwd=/tmp" has the value "cwd=/tmp". Spaces
           are kept on both sides. */
        if (line[0] == '#' || (eq = strchr(line, '=')) == NULL) continue;
        *eq = '\0';
        ctl->entries = xrealloc(ctl->entries, (ctl->count + 1) * sizeof(*ctl->entries));
        /* Copied because getline reuses its buffer for the next line. */
        ctl->entries[ctl->count].key = xstrdup(line);
        unescape(eq + 1);
        ctl->entries[ctl->count].value = xstrdup(eq + 1);
        ctl->count++;
    }
    free(line);
    fclose(fp);
}

/* The last line with this key wins. Use ctl_next where every one of them matters. */
const char *ctl_get(const struct ctl *ctl, const char *key)
{
    const char *value = NULL;
    for (size_t i = 0; i < ctl->count; i++) {
        if (strcmp(ctl->entries[i].key, key) == 0) value = ctl->entries[i].value;
    }
    return value;
}

const char *ctl_get2(const struct ctl *ctl, const char *prefix, const char *key)
{
    if (prefix != NULL) {
        char full[256];
        snprintf(full, sizeof(full), "%s.%s", prefix, key);
        const char *value = ctl_get(ctl, full);
        if (value != NULL) return value;
    }
    return ctl_get(ctl, key);
}

long ctl_long(const struct ctl *ctl, const char *prefix, const char *key, long def)
{
    const char *value = ctl_get2(ctl, prefix, key);
    /* An empty value counts as not set and gives def. Base 0 also accepts hex and octal. */
    return value != NULL && *value != '\0' ? strtol(value, NULL, 0) : def;
}

/* The caller starts with *pos at 0 and passes it back unchanged. It is moved past each match, so
   repeated calls return all values of a key in file order and then NULL. */
const char *ctl_next(const struct ctl *ctl, const char *key, size_t *pos)
{
    for (; *pos < ctl->count; (*pos)++) {
        if (strcmp(ctl->entries[*pos].key, key) == 0) return ctl->entries[(*pos)++].value;
    }
    return NULL;
}

size_t ctl_count(const struct ctl *ctl, const char *key)
{
    size_t pos = 0, n = 0;
    while (ctl_next(ctl, key, &pos) != NULL)
        n++;
    return n;
}

/* Grows to twice the need, so that many small appends cause few reallocations: 10 bytes used plus
   5 new in a buffer of 12 need 17 and get 34. */
static void rec_put(struct rec *r, const char *s, size_t n)
{
    if (r->len + n + 2 > r->cap) {
        r->cap = (r->len + n + 2) * 2;
        r->buf = xrealloc(r->buf, r->cap);
    }
    memcpy(r->buf + r->len, s, n);
    r->len += n;
}

/* Tabs separate fields and a newline ends a record, so neither may appear raw in a value. Other
   bytes outside printable ASCII become four characters such as "\xe9". */
static void rec_escaped(struct rec *r, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        char tmp[5];
        switch (c) {
        case '\\':
            rec_put(r, "\\\\", 2);
            break;
        case '\t':
            rec_put(r, "\\t", 2);
            break;
        case '\n':
            rec_put(r, "\\n", 2);
            break;
        case '\r':
            rec_put(r, "\\r", 2);
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                snprintf(tmp, sizeof(tmp), "\\x%02x", c);
                rec_put(r, tmp, 4);
            } else {
                rec_put(r, (const char *)&s[i], 1);
            }
        }
    }
}

void rec_begin(struct rec *r, const char *entry)
{
    r->buf = NULL;
    r->len = r->cap = 0;
    rec_put(r, entry, strlen(entry));
    /* The ids are read anew for each record, so the log shows under which user and group each
       entry was called. */
    rec_int(r, "pid", getpid());
    rec_int(r, "uid", getuid());
    rec_int(r, "euid", geteuid());
    rec_int(r, "gid", getgid());
    rec_int(r, "egid", getegid());
}

/* The suffix tells the reader what follows: "=" a value, "!" a null string, "#=N" a vector of N
   elements, "#!" a null vector. */
static void rec_name(struct rec *r, const char *name, const char *suffix)
{
    rec_put(r, "\t", 1);
    rec_put(r, name, strlen(name));
    rec_put(r, suffix, strlen(suffix));
}

void rec_str(struct rec *r, const char *name, const char *value)
{
    if (value == NULL) {
        rec_name(r, name, "!");
        return;
    }
    rec_name(r, name, "=");
    rec_escaped(r, value, strlen(value));
}

void rec_int(struct rec *r, const char *name, long long value)
{
    char tmp[32];
    snprintf(tmp, sizeof(tmp), "%lld", value);
    rec_name(r, name, "=");
    rec_put(r, tmp, strlen(tmp));
}

/* The count comes first, then one field per element under the same name: {"a", NULL} with n 2
   gives "v#=2", "v=a", "v!". */
void rec_vecn(struct rec *r, const char *name, char *const *vec, int n)
{
    char count[32];
    if (vec == NULL) {
        rec_name(r, name, "#!");
        return;
    }
    snprintf(count, sizeof(count), "#=%d", n);
    rec_name(r, name, count);
    for (int i = 0; i < n; i++)
        rec_str(r, name, vec[i]);
}

void rec_vec(struct rec *r, const char *name, char *const *vec)
{
    int n = 0;
    while (vec != NULL && vec[n] != NULL)
        n++;
    /* A null vector arrives with n 0 and is recorded as "#!", while an empty one gives "#=0". */
    rec_vecn(r, name, vec, n);
}

void rec_hex(struct rec *r, const char *name, const char *buf, unsigned int len)
{
    static const char digits[] = "0123456789abcdef";
    rec_name(r, name, "=");
    for (unsigned int i = 0; i < len; i++) {
        /* The casts keep bytes from 0x80 up from becoming negative indexes; 0xfe gives "fe". */
        char pair[2] = {digits[(unsigned char)buf[i] >> 4], digits[(unsigned char)buf[i] & 15]};
        rec_put(r, pair, 2);
    }
}

void rec_write(struct rec *r, const char *log)
{
    rec_put(r, "\n", 1);
    if (log != NULL && *log != '\0') {
        /* Callers may still depend on errno, so logging must not change it. */
        int saved = errno;
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            /* The whole record goes out in one write to a descriptor opened for appending, so that
               records from several processes do not overwrite each other. */
            if (write(fd, r->buf, r->len) != (ssize_t)r->len)
                fprintf(stderr, "test plugin: short write to %s\n", log);
            close(fd);
        } else {
            fprintf(stderr, "test plugin: cannot open log %s: %s\n", log, strerror(errno));
        }
        errno = saved;
    }
    /* Freed even if there is no log or it cannot be opened. */
    free(r->buf);
    r->buf = NULL;
    r->len = r->cap = 0;
}

void vec_init(struct vec *v)
{
    v->cap = 4;
    v->n = 0;
    v->v = xrealloc(NULL, v->cap * sizeof(char *));
    v->v[0] = NULL;
}

void vec_push(struct vec *v, const char *s)
{
    /* Room for the new string and the closing NULL: with 3 strings and a cap of 4, 5 slots are
       needed and the cap becomes 10. */
    if (v->n + 2 > v->cap) {
        v->cap = (v->n + 2) * 2;
        v->v = xrealloc(v->v, v->cap * sizeof(char *));
    }
    v->v[v->n++] = xstrdup(s);
    v->v[v->n] = NULL;
}

void vec_pushf(struct vec *v, const char *fmt, ...)
{
    char *s = NULL;
    va_list ap;
    va_start(ap, fmt);
    if (vasprintf(&s, fmt, ap) < 0) abort();
    va_end(ap);
    vec_push(v, s);
    /* vec_push stored its own copy. */
    free(s);
}
