/*
 * The self-pipe and the places that read it. Only the handler runs in
 * signal context; it writes one byte and nothing else.
 */
#include "plugins/keloers/vikelo/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
constexpr int caught[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD};

// Starts at -1, so the handler writes nothing until setup_signals has made the pipe.
unique_fd pipe_rd, pipe_wr;
int pipe_wr_fd = -1; /* what the handler writes to */

extern "C" void handler(int signo)
{
    // The handler can run between a failed call and the check of its errno, and write may change
    // errno.
    int serrno = errno;
    unsigned char c = static_cast<unsigned char>(signo);
    if (pipe_wr_fd != -1) (void)!write(pipe_wr_fd, &c, 1);
    errno = serrno;
}

bool terminating(int signo)
{
    return signo == SIGTERM || signo == SIGHUP || signo == SIGINT || signo == SIGQUIT;
}

/* The next signal number from the pipe, or 0 when it is empty. */
int next_signal(void)
{
    unsigned char c;
    // An empty pipe makes this non-blocking read fail at once; 0 can mark that because no signal
    // has that number.
    if (!pipe_rd || read(pipe_rd.get(), &c, 1) != 1) return 0;
    return c;
}

void write_all(const char *s)
{
    size_t len = strlen(s);
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, s, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s += n;
        len -= static_cast<size_t>(n);
    }
}
} // namespace

void setup_signals(void)
{
    // Made before the handlers are installed. Non-blocking, so a full pipe cannot stall the
    // handler and draining ends once the pipe is empty.
    if (!make_pipe(pipe_rd, pipe_wr, O_NONBLOCK)) error(1, "%s", _("unable to create a pipe"));
    pipe_wr_fd = pipe_wr.get();

    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = handler;
    for (int signo : caught)
        if (sigaction(signo, &sa, nullptr) != 0) error(1, "%s", _("unable to set up signals"));
}

// A forked child shares the pipe, so a handler still set there would report the child's signals to
// the parent.
void reset_signals(void)
{
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    for (int signo : caught)
        (void)sigaction(signo, &sa, nullptr);
}

void quit(int signo)
{
    cleanup(signo);
    write_all(getprogname());
    write_all(_(" exiting due to signal: "));
    write_all(strsignal(signo));
    write_all("\n");
    _exit(signo);
}

void check_signals(void)
{
    int signo;
    // SIGCHLD bytes are read and dropped here; wait_child loses nothing by that, as it calls
    // waitpid before it sleeps.
    while ((signo = next_signal()) != 0)
        if (terminating(signo)) quit(signo);
}

void wait_readable(int fd)
{
    for (;;) {
        struct pollfd pfd[2] = {{fd, POLLIN, 0}, {pipe_rd.get(), POLLIN, 0}};
        int n = poll(pfd, pipe_rd ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; /* the read that follows reports it */
        }
        /* A signal that came with the input (or its end) still wins. */
        check_signals();
        // Hang-up and error bits count too, so the end of input also returns.
        if (pfd[0].revents != 0) return;
    }
}

int wait_child(pid_t pid, int *status)
{
    int pending = 0;
    for (;;) {
        // With the pipe, waitpid only looks and the poll below sleeps. A child that ends between
        // the two leaves its SIGCHLD byte in the pipe, so poll returns at once.
        pid_t r = waitpid(pid, status, pipe_rd ? WNOHANG : 0);
        if (r == pid) break;
        if (r == -1 && errno != EINTR) return -1;
        if (r != 0) continue;

        struct pollfd pfd = {pipe_rd.get(), POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return -1;
        int signo;
        while ((signo = next_signal()) != 0) {
            if (signo == SIGTERM || signo == SIGHUP) {
                pending = signo;
                (void)kill(pid, signo);
            }
        }
    }
    // Only after the child is reaped, since quit removes the copy it may be editing: SIGTERM (15)
    // is forwarded, the child ends, then quit(15) exits with status 15.
    if (pending != 0) quit(pending);
    return pid;
}
