/*
 * The self-pipe, the dispositions handed back to the command, the queue of
 * signals owed to the monitor, the loops' deadlines, and the ending of a
 * command that overstayed.
 *
 * Invariant: a handler installed here does nothing but write one byte to
 * signal_pipe[1]; everything else happens in an event loop.
 */
#include <sys/socket.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "common/alloc.h"
#include "common/kelo_error.h"
#include "common/list.h"
#include "src/signals.h"

/* This process's self-pipe (the monitor makes one of its own); see signals.h. */
int signal_pipe[2] = {-1, -1};
/* Signals owed to the monitor, oldest first; the front end's alone. */
struct sigforward_list sigfwd_list;

/*
 * What the command gets of the caller's dispositions. Zero-initialised
 * sigaction: default action, empty mask, no flags, until save_signals.
 */
struct signal_state saved_signals[] = {
    {SIGALRM, {}}, {SIGCHLD, {}}, {SIGCONT, {}}, {SIGHUP, {}},  {SIGINT, {}},
    {SIGPIPE, {}}, {SIGQUIT, {}}, {SIGTERM, {}}, {SIGTSTP, {}}, {SIGTTIN, {}},
    {SIGTTOU, {}}, {SIGUSR1, {}}, {SIGUSR2, {}}, {-1, {}},
};
static_assert(std::size(saved_signals) == saved_signal_count + 1, "the signals and a terminator");

void handler(int signo)
{
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    /* A full pipe drops the signal; there is nothing better to do here. */
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

int set_signal(int signo, void (*fn)(int), int flags, const sigset_t *mask, struct sigaction *old)
{
    struct sigaction sa = {};
    if (mask != nullptr)
        sa.sa_mask = *mask;
    else
        sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sa.sa_handler = fn;
    return sigaction(signo, &sa, old);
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

/*
 * What the front end handles while it runs a command (exec.cpp, exec_pty.cpp),
 * and the stops of a terminal's job control, which stop it for a while but
 * end nothing. SIGKILL and SIGSTOP cannot be blocked at all.
 */
static bool acted_on(int signo)
{
    switch (signo) {
    case SIGALRM:
    case SIGCHLD:
    case SIGCONT:
    case SIGHUP:
    case SIGINT:
    case SIGPIPE:
    case SIGQUIT:
    case SIGTERM:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGUSR1:
    case SIGUSR2:
    case SIGWINCH:
    case SIGKILL:
    case SIGSTOP:
        return true;
    default:
        return false;
    }
}

void hold_unhandled_signals(sigset_t *old)
{
    /*
     * A fault the process makes itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
     * still ends it while blocked, and abort() unblocks SIGABRT first: only
     * the same signals sent by someone else are held off.
     */
    sigset_t held;
    sigemptyset(&held);
    for (int signo = 1; signo < NSIG; signo++) {
        if (!acted_on(signo)) sigaddset(&held, signo);
    }
    if (sigprocmask(SIG_BLOCK, &held, old) != 0) error(1, "sigprocmask");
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
 * The monitor is gone and nobody will ever take the rest: a sequenced-packet
 * socket whose peer has closed gives EPIPE, or ECONNRESET once when the
 * peer left messages unread; ENOTCONN is a socket that was never connected.
 */
static bool peer_gone(int err)
{
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
}

void forward_signals(int sock)
{
    while (struct sigforward *sigfwd = sigfwd_list.first) {
        kelo_debug(9, "sending signal %d to child over backchannel", sigfwd->signo);
        const struct command_status cstat = {CS_SIGNAL, sigfwd->signo};
        const ssize_t nsent = send_record(sock, &cstat);
        tq_remove(&sigfwd_list, sigfwd);
        efree(sigfwd);
        if (nsent != static_cast<ssize_t>(sizeof(cstat))) {
            if (nsent == -1 && peer_gone(errno)) discard_signals();
            break;
        }
    }
}

int open_backchannel(int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1) {
        sv[0] = sv[1] = -1;
        return -1;
    }
    return 0;
}

ssize_t send_record(int sock, const struct command_status *rec)
{
    ssize_t n;
    do {
        n = send(sock, rec, sizeof(*rec), MSG_NOSIGNAL);
    } while (n == -1 && errno == EINTR);
    return n;
}

ssize_t recv_record(int sock, struct command_status *rec, int flags)
{
    bool reset_seen = false;
    for (;;) {
        const ssize_t n = recv(sock, rec, sizeof(*rec), flags);
        if (n != -1) return n;
        if (errno == EINTR) continue;
        /* The kernel reports a reset once; a second one would be news. */
        if (errno != ECONNRESET || reset_seen) return -1;
        reset_seen = true;
    }
}

int64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_until(int64_t a, int64_t b)
{
    const int64_t at = a == -1 ? b : b == -1 ? a : (a < b ? a : b);
    if (at == -1) return -1;
    const int64_t left = at - monotonic_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void terminator::send(int signo) const
{
    (void)(use_pgrp_ ? killpg(pid_, signo) : kill(pid_, signo));
}

void terminator::start(pid_t pid, bool use_pgrp)
{
    if (started_) return;
    started_ = true;
    pid_ = pid;
    use_pgrp_ = use_pgrp;
    send(SIGHUP);
    send(SIGTERM);
    kill_at_ = monotonic_ms() + grace_ms;
}

void terminator::expire()
{
    if (kill_at_ == -1 || monotonic_ms() < kill_at_) return;
    kill_at_ = -1;
    send(SIGKILL);
}
