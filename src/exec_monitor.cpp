/*
 * The monitor process of pseudo-terminal mode. It already runs with the
 * target's credentials (exec_setup ran before it was entered), leads a
 * session whose controlling terminal is the pseudo-terminal slave, and
 * keeps the command in a process group of its own so that job control on
 * the pseudo-terminal works as on a real terminal. The front end learns
 * the command's fate only from the records sent here, never from the
 * monitor's own exit status (always 1).
 *
 * Between the fork of the command and its execution only descriptor and
 * process-group calls run; signals stay blocked until the command's own
 * dispositions are back in place.
 */
#include "src/exec_monitor.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "src/exec.h"
#include "src/exec_pty.h"
#include "common/gettext.h"
#include "common/kelo_error.h"

sigset_t monitor_saved_mask;

namespace
{

pid_t child_pgrp;
/* Write end of the error pipe, which must survive the command's closefrom. */
int errpipe_out = -1;

void set_disposition(int signo, void (*fn)(int), int flags)
{
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sa.sa_handler = fn;
    (void)sigaction(signo, &sa, nullptr);
}

/*
 * The signals the monitor catches, fed to its pipe. While one handler runs
 * the others are held back: a handler interrupted by the next signal would
 * write the later signal first, and the front end's SIGHUP-then-SIGTERM of
 * a termination would reach the command as SIGTERM first.
 */
void relay_handlers()
{
    static const int caught[] = {SIGCHLD, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                 SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP};
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    for (const int signo : caught)
        sigaddset(&sa.sa_mask, signo);
    sa.sa_handler = handler;
    for (const int signo : caught)
        (void)sigaction(signo, &sa, nullptr);
}

void set_foreground(pid_t pgrp)
{
    if (io_fds[IOFD_SLAVE] == -1) return;
    while (tcsetpgrp(io_fds[IOFD_SLAVE], pgrp) != 0 && errno == EINTR) {
    }
}

void close_stdio_ends()
{
    for (int i = IOFD_STDIN; i <= IOFD_STDERR; i++) {
        if (io_fds[i] != -1 && io_fds[i] != io_fds[IOFD_SLAVE]) {
            close(io_fds[i]);
            io_fds[i] = -1;
        }
    }
}

/* A descriptor the command must get as target; dup2 onto itself would keep close-on-exec. */
bool move_fd(int from, int to)
{
    if (from == to) return fcntl(to, F_SETFD, 0) == 0;
    return dup2(from, to) == to;
}

/* In the command child; returns only when executing failed. */
void exec_pty(struct command_details *details)
{
    const pid_t self = getpid();

    (void)setpgid(0, self);

    if (!move_fd(io_fds[IOFD_STDIN], STDIN_FILENO) ||
        !move_fd(io_fds[IOFD_STDOUT], STDOUT_FILENO) ||
        !move_fd(io_fds[IOFD_STDERR], STDERR_FILENO)) {
        /* No exit handlers of the front end may run in this copy of it. */
        warning("dup2");
        _exit(1);
    }

    /* The monitor hands us the pseudo-terminal's foreground right after the fork. */
    if (foreground && io_fds[IOFD_SLAVE] != -1) {
        for (;;) {
            const pid_t pgrp = tcgetpgrp(io_fds[IOFD_SLAVE]);
            /* A terminal that is gone will never be handed over. */
            if (pgrp == self || (pgrp == -1 && errno != EINTR)) break;
            sched_yield();
        }
    }

    if (io_fds[IOFD_SLAVE] > STDERR_FILENO) close(io_fds[IOFD_SLAVE]);
    for (int i = IOFD_STDIN; i <= IOFD_STDERR; i++) {
        if (io_fds[i] > STDERR_FILENO && io_fds[i] != io_fds[IOFD_SLAVE]) close(io_fds[i]);
    }

    if (details->closefrom >= 0) {
        /* The error pipe closes itself on exec; before that it must report a failure. */
        const int low = details->closefrom;
        if (errpipe_out < low) {
            closefrom(low);
        } else {
            if (errpipe_out > low)
                close_range(static_cast<unsigned int>(low),
                            static_cast<unsigned int>(errpipe_out - 1), 0);
            closefrom(errpipe_out + 1);
        }
    }

    sigprocmask(SIG_SETMASK, &monitor_saved_mask, nullptr);
    my_execve(details->command, details->argv, details->envp);
}

int send_status(int fd, struct command_status *cstat)
{
    if (cstat->type == CS_NONE) return -1;

    ssize_t n;
    do {
        n = send(fd, cstat, sizeof(*cstat), 0);
    } while (n == -1 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(*cstat)))
        kelo_debug(8, "sent status to parent");
    else
        kelo_debug(8, "unable to send status to parent: %s", strerror(errno));
    cstat->type = CS_NONE;
    cstat->val = 0;
    return static_cast<int>(n);
}

void deliver_signal(pid_t pid, int signo)
{
    kelo_debug(8, "signal %d from parent", signo);
    switch (signo) {
    case SIGALRM:
        terminate_child(pid, true);
        break;
    case RESUME_FG:
        set_foreground(child_pgrp);
        (void)killpg(pid, SIGCONT);
        break;
    case RESUME_BG:
        set_foreground(getpid());
        (void)killpg(pid, SIGCONT);
        break;
    case SIGKILL:
        _exit(1);
    default:
        (void)killpg(pid, signo);
        break;
    }
}

bool handle_sigchld(int backchannel, struct command_status *cstat)
{
    int status;
    pid_t pid;

    do {
        pid = waitpid(child, &status, WNOHANG | WUNTRACED);
    } while (pid == -1 && errno == EINTR);
    if (pid != child) return true;

    if (cstat->type != CS_ERRNO) {
        cstat->type = CS_WAIT;
        cstat->val = status;
        if (WIFSTOPPED(status)) {
            kelo_debug(8, "command stopped, signal %d", WSTOPSIG(status));
            if (io_fds[IOFD_SLAVE] != -1) {
                pid_t pgrp;
                do {
                    pgrp = tcgetpgrp(io_fds[IOFD_SLAVE]);
                } while (pgrp == -1 && errno == EINTR);
                /*
                 * A command stopped while behind the monitor (SIGTTIN from
                 * the background) must not make the monitor's own group the
                 * one to resume in front: it would stop again at once.
                 */
                if (pgrp != -1 && pgrp != getpgrp()) child_pgrp = pgrp;
            }
            if (send_status(backchannel, cstat) == -1) return true;
        } else if (WIFSIGNALED(status)) {
            kelo_debug(8, "command killed, signal %d", WTERMSIG(status));
        } else {
            kelo_debug(8, "command exited: %d", WEXITSTATUS(status));
        }
    }
    return WIFSTOPPED(status);
}

} // namespace

int exec_monitor(struct command_details *details, int backchannel)
{
    bool alive = true;
    int errpipe[2];

    if (io_fds[IOFD_MASTER] != -1) {
        close(io_fds[IOFD_MASTER]);
        io_fds[IOFD_MASTER] = -1;
    }
    if (io_fds[IOFD_USERTTY] != -1) {
        close(io_fds[IOFD_USERTTY]);
        io_fds[IOFD_USERTTY] = -1;
    }

    if (pipe_nonblock(signal_pipe) != 0) error(1, "%s", _("unable to create pipe"));

    set_disposition(SIGWINCH, SIG_DFL, SA_RESTART);
    set_disposition(SIGALRM, SIG_DFL, SA_RESTART);
    set_disposition(SIGTTIN, SIG_IGN, SA_RESTART);
    set_disposition(SIGTTOU, SIG_IGN, SA_RESTART);
    relay_handlers();

    /* Everything that was blocked for the fork now feeds our own pipe. */
    sigset_t unblock;
    sigfillset(&unblock);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

    if (setsid() == -1) {
        warning("setsid");
        return errno;
    }
    if (io_fds[IOFD_SLAVE] != -1 && ioctl(io_fds[IOFD_SLAVE], TIOCSCTTY, 0) != 0)
        error(1, "%s", _("unable to set controlling tty"));

    if (pipeline) foreground = 0;

    if (pipe2(errpipe, O_CLOEXEC) != 0) error(1, "%s", _("unable to create pipe"));

    /* The command starts with signals blocked; exec_pty restores the mask. */
    sigset_t all, omask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &omask);
    child = fork();
    if (child == -1) {
        sigprocmask(SIG_SETMASK, &omask, nullptr);
        warning("%s", _("unable to fork"));
        return errno;
    }
    if (child == 0) {
        close(backchannel);
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        close(errpipe[0]);
        errpipe_out = errpipe[1];
        restore_signals();
        exec_pty(details);
        struct command_status cstat = {CS_ERRNO, errno};
        (void)!write(errpipe[1], &cstat, sizeof(cstat));
        _exit(1);
    }
    sigprocmask(SIG_SETMASK, &omask, nullptr);

    close(errpipe[1]);
    close_stdio_ends();
    child_pgrp = child;
    (void)setpgid(child, child_pgrp);
    if (foreground) set_foreground(child_pgrp);

    int maxfd = errpipe[0];
    if (signal_pipe[0] > maxfd) maxfd = signal_pipe[0];
    if (backchannel > maxfd) maxfd = backchannel;
    std::vector<fd_mask> set(fdset_bytes(maxfd) / sizeof(fd_mask));
    auto *readfds = reinterpret_cast<fd_set *>(set.data());
    struct command_status cstat = {CS_NONE, 0};

    for (;;) {
        std::fill(set.begin(), set.end(), 0);
        fdset_add(backchannel, readfds);
        fdset_add(signal_pipe[0], readfds);
        if (errpipe[0] != -1) fdset_add(errpipe[0], readfds);

        struct timeval poll = {0, 0};
        const int nready = select(maxfd + 1, readfds, nullptr, nullptr, alive ? nullptr : &poll);
        if (nready == 0) break;
        if (nready == -1) {
            if (errno == EINTR) continue;
            error(1, "%s", _("select failed"));
        }

        if (fdset_has(signal_pipe[0], readfds)) {
            unsigned char signo;
            const ssize_t n = read(signal_pipe[0], &signo, 1);
            if (n == -1) {
                if (errno == EINTR || errno == EAGAIN) continue;
                warning("%s", _("error reading from signal pipe"));
                break;
            }
            if (n == 1) {
                if (signo == SIGCHLD)
                    alive = handle_sigchld(backchannel, &cstat);
                else
                    deliver_signal(child, signo);
            }
            continue;
        }
        if (errpipe[0] != -1 && fdset_has(errpipe[0], readfds)) {
            const ssize_t n = read(errpipe[0], &cstat, sizeof(cstat));
            if (n == -1) {
                if (errno == EINTR) continue;
                warning("%s", _("error reading from pipe"));
                break;
            }
            close(errpipe[0]);
            errpipe[0] = -1;
        }
        if (fdset_has(backchannel, readfds)) {
            struct command_status cs;
            const ssize_t n = recv(backchannel, &cs, sizeof(cs), 0);
            if (n == -1) {
                if (errno == EINTR) continue;
                warning("%s", _("error reading from socketpair"));
                break;
            }
            if (n != static_cast<ssize_t>(sizeof(cs)) || cs.type != CS_SIGNAL) {
                warningx(_("unexpected reply type on backchannel: %d"),
                         n == sizeof(cs) ? cs.type : -1);
                continue;
            }
            deliver_signal(child, cs.val);
        }
    }

    if (alive) {
        (void)kill(child, SIGKILL);
    } else {
        /*
         * Our copy of the slave goes before the report: once the front end
         * closes its own, the master drains what the command wrote and then
         * reports the hangup, so the final flush loses nothing.
         */
        if (io_fds[IOFD_SLAVE] != -1) {
            close(io_fds[IOFD_SLAVE]);
            io_fds[IOFD_SLAVE] = -1;
        }
        send_status(backchannel, &cstat);
    }
    _exit(1);
}
