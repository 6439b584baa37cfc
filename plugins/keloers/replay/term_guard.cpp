#include "plugins/keloers/replay/term_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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
/*
 * How long to wait for the answers from a terminal that may never give
 * them; a terminal that answers ends the wait when it does.
 */
constexpr int answer_wait_ms = 3000;
/* After the answer: a last look for stragglers (answers that came in pieces). */
constexpr int quiet_ms = 30;
/*
 * Ends any string (OSC, DCS, APC ...) or sequence the output left open:
 * CAN cancels it, ST ends it where CAN is taken as its text.
 */
constexpr std::string_view end_open_sequence = "\030\033\\";
/* The window title saved on the terminal's title stack, and taken back. */
constexpr std::string_view push_title = "\033[22;0t";
constexpr std::string_view pop_title = "\033[23;0t";
/* Set first, for terminals without a title stack: they keep it. */
constexpr std::string_view neutral_title = "\033]2;\033\\";
constexpr std::string_view reset_colours =
    "\033]104\033\\\033]110\033\\\033]111\033\\\033]112\033\\";

bool started = false, finished = false, keep = false;
term_modes modes;
/* The terminal's input: standard input, or the output's terminal opened for it. */
int input_fd = -1;
unique_fd owned_input;
/* The opened terminal's own mode, while the replay keeps it quiet. */
struct termios saved_input_mode;
bool quieted = false;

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
    if (isatty(STDIN_FILENO) && same_terminal(STDIN_FILENO, STDOUT_FILENO)) return STDIN_FILENO;
    /*
     * Standard output on the controlling terminal: that is /dev/tty, which
     * needs no name of the terminal's own (another mount of /dev may not
     * show it). /dev/tty's own device is not the terminal's: the session
     * tells instead.
     */
    pid_t session = tcgetsid(STDOUT_FILENO);
    if (session != -1 && session == getsid(0))
        owned = open_fd("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!owned) {
        char name[256];
        if (ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) return -1;
        owned = open_fd(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (!owned || !same_terminal(owned.get(), STDOUT_FILENO)) return -1;
    }
    return owned.get();
}

/* A replay in the background would be stopped by reading it: its input is not ours. */
bool in_foreground(int fd)
{
    pid_t fg = tcgetpgrp(fd);
    return fg == -1 || fg == getpgrp();
}

/* Tab stops every eight columns, as a terminal starts: cleared, then set one by one. */
std::string tab_stops()
{
    struct winsize ws = {};
    unsigned columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    std::string out = "\0337\033[3g";
    char buf[32];
    for (unsigned col = 9; col <= columns; col += 8) {
        snprintf(buf, sizeof buf, "\033[%uG\033H", col);
        out += buf;
    }
    return out + "\0338";
}

/*
 * Reads and drops what fd holds until the awaited status answers came and
 * it is quiet, or time is up.
 */
void drain(int fd, int awaited)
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
            std::size_t kept = seen.size() > status_ok.size() ? seen.size() - status_ok.size() : 0;
            for (std::size_t at = seen.find(status_ok); at != std::string::npos;
                 at = seen.find(status_ok, at + status_ok.size())) {
                awaited--;
                kept = at + status_ok.size();
            }
            answered = awaited <= 0;
            seen.erase(0, kept);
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
    drain(fd, modes.status_requests() + 1);
    (void)tcflush(fd, TCIFLUSH);

    if (blocking) (void)fcntl(fd, F_SETFL, flags);
    if (changed) (void)tcsetattr(fd, TCSANOW, &saved);
}
} // namespace

bool term_guard_start(bool keep_modes)
{
    if (isatty(STDOUT_FILENO) == 0) return true;
    input_fd = terminal_input(owned_input);
    if (input_fd == -1 || !in_foreground(input_fd)) {
        owned_input.reset();
        input_fd = -1;
        return false;
    }
    if (input_fd != STDIN_FILENO && tcgetattr(input_fd, &saved_input_mode) == 0) {
        /* Answers that come in while the replay runs are kept, neither shown nor made lines. */
        struct termios quiet = saved_input_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
        quiet.c_cc[VMIN] = 0;
        quiet.c_cc[VTIME] = 0;
        quieted = tcsetattr(input_fd, TCSANOW, &quiet) == 0;
    }
    started = true;
    keep = keep_modes;
    if (!keep) write_out(STDOUT_FILENO, push_title);
    return true;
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
    write_out(STDOUT_FILENO, end_open_sequence);
    if (!keep) {
        std::string out = modes.resets();
        if (modes.colours_changed()) out += reset_colours;
        if (modes.tabs_changed()) out += tab_stops();
        if (modes.title_changed()) out += neutral_title;
        /* The titles the session pushed come off first, so that the last pop is ours. */
        for (int i = 0; i < std::min(modes.title_pushes(), 64); i++)
            out += pop_title;
        out += pop_title;
        write_out(STDOUT_FILENO, out);
    }
    if (in_foreground(input_fd)) {
        if (modes.asked())
            discard_answers(input_fd);
        else
            (void)tcflush(input_fd, TCIFLUSH);
    }
    if (quieted) (void)tcsetattr(input_fd, TCSANOW, &saved_input_mode);
    owned_input.reset();
    input_fd = -1;
    errno = saved_errno;
}
