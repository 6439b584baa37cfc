/*
 * The self-pipe, the dispositions handed back to the command, and the
 * queue of signals owed to the monitor.
 *
 * Invariant: a handler installed here does nothing but write one byte to
 * signal_pipe[1]; everything else happens in an event loop.
 */
#include <sys/socket.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/alloc.h"
#include "src/exec.h"
#include "common/list.h"

int signal_pipe[2] = {-1, -1};
struct sigforward_list sigfwd_list;

/* Zero-initialised sigaction: default action, empty mask, no flags. */
struct signal_state saved_signals[] = {
    {SIGALRM, {}}, {SIGCHLD, {}}, {SIGCONT, {}}, {SIGHUP, {}},  {SIGINT, {}},
    {SIGPIPE, {}}, {SIGQUIT, {}}, {SIGTERM, {}}, {SIGTSTP, {}}, {SIGTTIN, {}},
    {SIGTTOU, {}}, {SIGUSR1, {}}, {SIGUSR2, {}}, {-1, {}},
};

void handler(int signo)
{
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    /* A full pipe drops the signal; there is nothing better to do here. */
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

int install_handler(int signo, void (*fn)(int), int flags)
{
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sa.sa_handler = fn;
    return sigaction(signo, &sa, nullptr);
}

int pipe_nonblock(int fds[2])
{
    /* Close-on-exec too: no program we start has any use for it. */
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1) {
        fds[0] = fds[1] = -1;
        return -1;
    }
    return 0;
}

/*
 * What of the caller's dispositions the command gets. A program starts
 * with each signal at its default or ignored; of the ignored ones only
 * SIGHUP, SIGINT and SIGQUIT are handed on, as nohup and the background
 * jobs of a shell without job control expect. Any other ignored signal
 * can make a privileged command misbehave: SIGCHLD ignored reaps its
 * children before it can wait for them, SIGXFSZ or SIGPIPE ignored turns
 * a cut-off write into an error it may not check, SIGALRM, SIGTERM or
 * SIGXCPU ignored keeps it from being timed out or stopped.
 */
static bool ignore_handed_on(int signo)
{
    return signo == SIGHUP || signo == SIGINT || signo == SIGQUIT;
}

void save_signals(void)
{
    for (struct signal_state *ss = saved_signals; ss->signo != -1; ss++) {
        struct sigaction sa = {};
        ss->sa = {};
        if (ignore_handed_on(ss->signo) && sigaction(ss->signo, nullptr, &sa) == 0 &&
            sa.sa_handler == SIG_IGN)
            ss->sa.sa_handler = SIG_IGN;
    }
}

void restore_signals(void)
{
    /* Every signal, not only those we handle: ignores inherited from the caller too. */
    struct sigaction dfl = {};
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; signo++) {
        if (signo != SIGKILL && signo != SIGSTOP) (void)sigaction(signo, &dfl, nullptr);
    }
    for (struct signal_state *ss = saved_signals; ss->signo != -1; ss++)
        sigaction(ss->signo, &ss->sa, nullptr);
}

void schedule_signal(int signo)
{
    auto *sigfwd = static_cast<struct sigforward *>(emalloc(sizeof(struct sigforward)));
    sigfwd->prev = sigfwd;
    sigfwd->next = nullptr;
    sigfwd->signo = signo;
    tq_append(&sigfwd_list, sigfwd);
}

static void discard_signals(void)
{
    while (struct sigforward *sigfwd = sigfwd_list.first) {
        tq_remove(&sigfwd_list, sigfwd);
        efree(sigfwd);
    }
}

/*
 * The monitor is gone and nobody will ever take the rest. A datagram
 * socket whose peer has closed reports ECONNREFUSED once and ENOTCONN
 * after that; EPIPE is what a shut-down socket gives.
 */
static bool peer_gone(int err)
{
    return err == EPIPE || err == ECONNREFUSED || err == ENOTCONN;
}

void forward_signals(int sock)
{
    while (struct sigforward *sigfwd = sigfwd_list.first) {
        kelo_debug(9, "sending signal %d to child over backchannel", sigfwd->signo);
        struct command_status cstat = {CS_SIGNAL, sigfwd->signo};
        ssize_t nsent;
        do {
            nsent = send(sock, &cstat, sizeof(cstat), 0);
        } while (nsent == -1 && errno == EINTR);
        tq_remove(&sigfwd_list, sigfwd);
        efree(sigfwd);
        if (nsent != static_cast<ssize_t>(sizeof(cstat))) {
            if (nsent == -1 && peer_gone(errno)) discard_signals();
            break;
        }
    }
}
