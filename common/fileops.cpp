/*
 * Configuration-line reading, time stamps and advisory locks. Nothing here
 * prints; failures come back through the result and errno.
 */
#include "common/fileops.h"

#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}
} // namespace

/*
 * A line that does not fit is cut, and the rest of it is read and dropped:
 * handed back as a line of its own, the tail of a long comment would take
 * effect as a directive. The line is read a byte at a time rather than
 * with fgets, whose result cannot tell a newline after a NUL byte from the
 * end of a line that was cut.
 */
char *kelo_parseln(FILE *fp)
{
    static char buf[2048];

    size_t stored = 0;
    bool read_any = false;
    int ch;
    while ((ch = std::getc(fp)) != EOF) {
        read_any = true;
        if (ch == '\n') break;
        if (stored < sizeof(buf) - 1) buf[stored++] = static_cast<char>(ch);
    }
    if (!read_any || std::ferror(fp)) return nullptr;
    buf[stored] = '\0';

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
    /*
     * From the file's start to past any end it will have, not from the
     * offset as lockf does: an append moves the offset, and a release from
     * there would leave what was written locked until the descriptor closes.
     */
    struct flock fl {
    };
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_type = lockit == KELO_LOCK || lockit == KELO_TLOCK ? F_WRLCK : F_UNLCK;
    const int cmd = lockit == KELO_LOCK ? F_SETLKW : F_SETLK;
    return fcntl(fd, cmd, &fl) == 0;
}
