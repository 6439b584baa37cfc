#include "plugins/keloers/replay/term_guard.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "plugins/keloers/replay/term_modes.h"

namespace
{
/* The status request sent after the session's output, and the terminal's answer to it. */
constexpr std::string_view status_request = "\033[5n";
constexpr std::string_view status_ok = "\033[0n";
/* How long to wait for the answer from a terminal that may never give one. */
constexpr int answer_wait_ms = 500;
/* After the answer: a last look for stragglers (answers that came in pieces). */
constexpr int quiet_ms = 30;

bool started = false, finished = false, keep = false;
term_modes modes;

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Writes all of s to fd, waiting a little where it would block; gives up on errors. */
void write_out(int fd, std::string_view s)
{
    long long deadline = now_ms() + answer_wait_ms;
    while (!s.empty()) {
        ssize_t n = write(fd, s.data(), s.size());
        if (n > 0) {
            s.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        long long left = deadline - now_ms();
        if (n < 0 && errno == EAGAIN && left > 0) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            (void)poll(&pfd, 1, static_cast<int>(left));
            continue;
        }
        return;
    }
}

bool same_terminal(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
           sa.st_rdev == sb.st_rdev;
}

/*
 * A descriptor to read the terminal that standard output writes to:
 * standard input when it is that terminal, else the terminal opened by
 * its name (then owned, so closed by the caller through out).
 */
int terminal_input(unique_fd &owned)
{
    int fd = -1;
    if (isatty(STDIN_FILENO) && same_terminal(STDIN_FILENO, STDOUT_FILENO)) {
        fd = STDIN_FILENO;
    } else {
        char name[256];
        if (ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) return -1;
        owned = open_fd(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (!owned || !same_terminal(owned.get(), STDOUT_FILENO)) return -1;
        fd = owned.get();
    }
    /* A replay in the background would be stopped by reading it: its input is not ours. */
    pid_t fg = tcgetpgrp(fd);
    return fg == -1 || fg == getpgrp() ? fd : -1;
}

/* Reads and drops what fd holds until the status answer came and it is quiet, or time is up. */
void drain(int fd)
{
    std::string seen;
    bool answered = false;
    long long deadline = now_ms() + answer_wait_ms, quiet_until = 0;
    for (;;) {
        long long now = now_ms();
        long long until = answered ? quiet_until : deadline;
        if (now >= until) return;
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(until - now));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (pfd.revents & POLLIN) == 0) return;
        char buf[512];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        if (!answered) {
            seen.append(buf, static_cast<std::size_t>(got));
            if (seen.find(status_ok) != std::string::npos)
                answered = true;
            else if (seen.size() > status_ok.size())
                seen.erase(0, seen.size() - status_ok.size());
        }
        quiet_until = now_ms() + quiet_ms;
    }
}

/* Answers that came in reach nobody: read on a terminal that neither echoes nor waits for lines. */
void discard_answers(int fd)
{
    struct termios saved, quiet;
    bool changed = false;
    if (tcgetattr(fd, &saved) == 0 && (saved.c_lflag & (ICANON | ECHO)) != 0) {
        quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
        quiet.c_cc[VMIN] = 0;
        quiet.c_cc[VTIME] = 0;
        changed = tcsetattr(fd, TCSANOW, &quiet) == 0;
    }
    int flags = fcntl(fd, F_GETFL);
    bool blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    if (blocking) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    write_out(STDOUT_FILENO, status_request);
    drain(fd);
    (void)tcflush(fd, TCIFLUSH);

    if (blocking) (void)fcntl(fd, F_SETFL, flags);
    if (changed) (void)tcsetattr(fd, TCSANOW, &saved);
}
} // namespace

void term_guard_start(bool keep_modes)
{
    started = isatty(STDOUT_FILENO) != 0;
    keep = keep_modes;
}

void term_guard_watch(const char *buf, std::size_t len)
{
    if (started) modes.feed(buf, len);
}

void term_guard_finish()
{
    if (!started || finished) return;
    finished = true;
    int saved_errno = errno;
    if (!keep) write_out(STDOUT_FILENO, modes.resets());
    unique_fd owned;
    int fd = terminal_input(owned);
    if (fd != -1) {
        if (modes.asked())
            discard_answers(fd);
        else
            (void)tcflush(fd, TCIFLUSH);
    }
    errno = saved_errno;
}
