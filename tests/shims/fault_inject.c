/*
 * Preloaded into a program under test (never installed):
 *
 *   FAULT_KILL_AT=N      the program kills itself with SIGKILL just before
 *                        its N-th call of the functions below (counted
 *                        together), so a test can stop it at every step
 *   FAULT_LOG=PATH       appends "N name argument" for every call
 *   FAULT_EXDEV=SUFFIX   rename from a path ending in SUFFIX fails with EXDEV,
 *                        as between two file systems
 *
 * Only the process that loaded it is affected: it removes itself and its
 * variables from the environment, so the programs it starts run plainly,
 * and a forked child (another pid) passes every call through.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static pid_t owner;
static long kill_at = -1;
static long calls;
static char log_path[4096];
static char exdev_suffix[64];

__attribute__((constructor)) static void fault_init(void)
{
    const char *v;
    owner = getpid();
    if ((v = getenv("FAULT_KILL_AT")) != NULL) kill_at = strtol(v, NULL, 10);
    if ((v = getenv("FAULT_LOG")) != NULL) snprintf(log_path, sizeof(log_path), "%s", v);
    if ((v = getenv("FAULT_EXDEV")) != NULL) snprintf(exdev_suffix, sizeof(exdev_suffix), "%s", v);
    unsetenv("LD_PRELOAD");
    unsetenv("FAULT_KILL_AT");
    unsetenv("FAULT_LOG");
    unsetenv("FAULT_EXDEV");
}

static int (*real_open)(const char *, int, ...);
static ssize_t (*real_write)(int, const void *, size_t);

/* Counts one call of the owner process; may not return. */
static void step(const char *name, const char *arg)
{
    if (getpid() != owner) return;
    calls++;
    if (log_path[0] != '\0') {
        if (real_open == NULL) real_open = dlsym(RTLD_NEXT, "open");
        if (real_write == NULL) real_write = dlsym(RTLD_NEXT, "write");
        int fd = real_open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[4300];
            int n = snprintf(line, sizeof(line), "%ld %s %s\n", calls, name, arg ? arg : "");
            if (n > 0)
                (void)!real_write(fd, line,
                                  (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
            close(fd); /* the real close: this file defines none */
        }
    }
    if (calls == kill_at) kill(getpid(), SIGKILL);
}

#define REAL(ret, name, ...)                                                                       \
    static ret (*real)(__VA_ARGS__);                                                               \
    if (real == NULL) real = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

int open(const char *path, int flags, ...)
{
    REAL(int, open, const char *, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    step("open", path);
    return real(path, flags, mode);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    REAL(ssize_t, write, int, const void *, size_t);
    char arg[32];
    snprintf(arg, sizeof(arg), "%d", fd);
    step("write", arg);
    return real(fd, buf, len);
}

int fsync(int fd)
{
    REAL(int, fsync, int);
    step("fsync", NULL);
    return real(fd);
}

int fchown(int fd, uid_t uid, gid_t gid)
{
    REAL(int, fchown, int, uid_t, gid_t);
    step("fchown", NULL);
    return real(fd, uid, gid);
}

int fchmod(int fd, mode_t mode)
{
    REAL(int, fchmod, int, mode_t);
    step("fchmod", NULL);
    return real(fd, mode);
}

int unlink(const char *path)
{
    REAL(int, unlink, const char *);
    step("unlink", path);
    return real(path);
}

int utimes(const char *path, const struct timeval tv[2])
{
    REAL(int, utimes, const char *, const struct timeval *);
    step("utimes", path);
    return real(path, tv);
}

int rename(const char *from, const char *to)
{
    REAL(int, rename, const char *, const char *);
    step("rename", from);
    size_t len = strlen(from), slen = strlen(exdev_suffix);
    if (getpid() == owner && slen > 0 && len >= slen &&
        strcmp(from + len - slen, exdev_suffix) == 0) {
        errno = EXDEV;
        return -1;
    }
    return real(from, to);
}
