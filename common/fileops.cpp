/*
 * Configuration-line reading, time stamps and advisory locks. Nothing here
 * prints; failures come back through the result and errno.
 */
#include "common/fileops.h"

#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace
{
bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}
} // namespace

char *kelo_parseln(FILE *fp)
{
    static char buf[2048];

    if (std::fgets(buf, sizeof(buf), fp) == nullptr) return nullptr;

    size_t len = std::strcspn(buf, "#");
    while (len > 0 && is_space(buf[len - 1]))
        len--;
    buf[len] = '\0';

    char *cp = buf;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    return cp;
}

int touch(int fd, const char *path, const struct timeval *tvp)
{
    struct timeval times[2];
    const struct timeval *tv = nullptr;

    if (tvp != nullptr) {
        times[0] = times[1] = *tvp;
        tv = times;
    }
    if (fd != -1) return futimes(fd, tv);
    if (path != nullptr) return utimes(path, tv);
    return -1;
}

bool lock_file(int fd, int lockit)
{
    int op;
    switch (lockit) {
    case KELO_LOCK:
        op = F_LOCK;
        break;
    case KELO_TLOCK:
        op = F_TLOCK;
        break;
    default:
        op = F_ULOCK;
        break;
    }
    return lockf(fd, op, 0) == 0;
}
