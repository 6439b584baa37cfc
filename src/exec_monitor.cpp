/*
 * The monitor process of pseudo-terminal mode. It already runs with the
 * target's credentials (exec_setup ran before it was entered), leads a
 * session whose controlling terminal is the pseudo-terminal slave, and
 * keeps the command in a process group of its own so that job control on
 * the pseudo-terminal works as on a real terminal. The front end learns
 * the command's fate only from the records sent here, never from the
 * monitor's own exit status (always 1).
 *
 * The monitor is a copy of the front end that never executes a program:
 * it is not bound by the rules of exec_child.cpp, which holds the code of
 * its command child between fork and exec. It owns none of the front
 * end's clean-up: the terminal's modes, the standard streams' flags and
 * the login record stay the front end's to restore.
 */
#include "src/exec_monitor.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "src/exec_child.h"
#include "src/exec_pty.h"
#include "src/signals.h"

namespace
{

/* The command: the monitor's one child. */
pid_t command_pid = -1;
/* The command's process group, as last seen in the slave's foreground. */
pid_t child_pgrp;

/* What the monitor's loop works on. */
struct monitor_state {
    int backchannel;
    /* Until the front end's end is closed and all it sent is taken. */
    bool front_end_there = true;
    unique_fd errpipe;
    bool alive = true;
    struct command_status cstat = {CS_NONE, 0};
};

/*
 * The signals the monitor catches, fed to its pipe. While one handler runs
 * the others are held back: a handler interrupted by the next signal would
 * write the later signal first, and the front end's SIGHUP-then-SIGTERM of
 * a termination would reach the command as SIGTERM first.
 */
void monitor_dispositions()
{
    (void)set_signal(SIGWINCH, SIG_DFL, SA_RESTART);
    (void)set_signal(SIGALRM, SIG_DFL, SA_RESTART);
    (void)set_signal(SIGTTIN, SIG_IGN, SA_RESTART);
    (void)set_signal(SIGTTOU, SIG_IGN, SA_RESTART);

    static const int caught[] = {SIGCHLD, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                 SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP};
    sigset_t held;
    sigemptyset(&held);
    for (const int signo : caught)
        sigaddset(&held, signo);
    for (const int signo : caught)
        (void)set_signal(signo, handler, 0, &held);
}

void set_foreground(pid_t pgrp)
{
    if (relay.slave.get() == -1) return;
    while (tcsetpgrp(relay.slave.get(), pgrp) != 0 && errno == EINTR) {
    }
}

void close_stdio_ends()
{
    for (int &fd : relay.command_fds) {
        if (fd != -1 && fd != relay.slave.get()) {
            close(fd);
            fd = -1;
        }
    }
}

int send_status(int fd, struct command_status *cstat)
{
    if (cstat->type == CS_NONE) return -1;

    const ssize_t n = send_record(fd, cstat);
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
        pid = waitpid(command_pid, &status, WNOHANG | WUNTRACED);
    } while (pid == -1 && errno == EINTR);
    if (pid != command_pid) return true;

    if (cstat->type != CS_ERRNO) {
        cstat->type = CS_WAIT;
        cstat->val = status;
        if (WIFSTOPPED(status)) {
            kelo_debug(8, "command stopped, signal %d", WSTOPSIG(status));
            if (relay.slave.get() != -1) {
                pid_t pgrp;
                do {
                    pgrp = tcgetpgrp(relay.slave.get());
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

/*
 * Own session on the slave, own signal pipe, then the command forked into
 * a group of its own; errno when the session or the fork failed.
 */
int start_command(const struct child_plan *plan, struct monitor_state *m)
{
    if (pipe_nonblock(signal_pipe) != 0) error(1, "%s", _("unable to create pipe"));
    monitor_dispositions();

    /* Everything that was blocked for the fork now feeds our own pipe. */
    sigset_t unblock;
    sigfillset(&unblock);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

    if (setsid() == -1) {
        warning("setsid");
        return errno;
    }
    if (relay.slave.get() != -1 && ioctl(relay.slave.get(), TIOCSCTTY, 0) != 0)
        error(1, "%s", _("unable to set controlling tty"));

    if (relay.pipeline) relay.foreground = 0;

    unique_fd report_end;
    if (!make_pipe(m->errpipe, report_end)) error(1, "%s", _("unable to create pipe"));

    const struct monitored_command cmd = {
        plan,
        {relay.command_fds[STDIN_FILENO], relay.command_fds[STDOUT_FILENO],
         relay.command_fds[STDERR_FILENO]},
        relay.slave.get(),
        relay.foreground != 0,
        {m->backchannel, signal_pipe[0], signal_pipe[1], m->errpipe.get()},
        report_end.get(),
    };
    command_pid = fork_blocked([&] { exec_monitored(&cmd); });
    if (command_pid == -1) {
        warning("%s", _("unable to fork"));
        return errno;
    }

    report_end.reset();
    close_stdio_ends();
    child_pgrp = command_pid;
    (void)setpgid(command_pid, child_pgrp);
    if (relay.foreground) set_foreground(child_pgrp);
    return 0;
}

/* Until the command is gone and everything pending is taken, or a read fails. */
void monitor_loop(struct monitor_state *m)
{
    int maxfd = m->errpipe.get();
    if (signal_pipe[0] > maxfd) maxfd = signal_pipe[0];
    if (m->backchannel > maxfd) maxfd = m->backchannel;
    const size_t setsize = fdset_bytes(maxfd);
    auto *readfds = static_cast<fd_set *>(emalloc(setsize));

    for (;;) {
        memset(readfds, 0, setsize);
        if (m->front_end_there) fdset_add(m->backchannel, readfds);
        fdset_add(signal_pipe[0], readfds);
        if (m->errpipe) fdset_add(m->errpipe.get(), readfds);

        /* Once the command is gone, only what is already pending. */
        struct timeval poll = {0, 0};
        const int nready = select(maxfd + 1, readfds, nullptr, nullptr, m->alive ? nullptr : &poll);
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
                    m->alive = handle_sigchld(m->backchannel, &m->cstat);
                else
                    deliver_signal(command_pid, signo);
            }
            continue;
        }
        if (m->errpipe && fdset_has(m->errpipe.get(), readfds)) {
            /* End of file: the command was executed; a record: it was not. */
            const ssize_t n = read(m->errpipe.get(), &m->cstat, sizeof(m->cstat));
            if (n == -1) {
                if (errno == EINTR) continue;
                warning("%s", _("error reading from pipe"));
                break;
            }
            m->errpipe.reset();
        }
        if (fdset_has(m->backchannel, readfds)) {
            struct command_status cs;
            const ssize_t n = recv_record(m->backchannel, &cs, 0);
            if (n == -1) {
                warning("%s", _("error reading from socketpair"));
                break;
            }
            if (n == 0) {
                /* The command goes on: the hang-up of its terminal is what tells it. */
                m->front_end_there = false;
                continue;
            }
            if (n != static_cast<ssize_t>(sizeof(cs)) || cs.type != CS_SIGNAL) {
                warningx(_("unexpected reply type on backchannel: %d"),
                         n == sizeof(cs) ? cs.type : -1);
                continue;
            }
            deliver_signal(command_pid, cs.val);
        }
    }
    efree(readfds);
}

[[noreturn]] void report(struct monitor_state *m)
{
    if (m->alive) {
        /* The loop broke down while the command runs: it must not outlive us unwatched. */
        (void)kill(command_pid, SIGKILL);
    } else {
        /*
         * Our copy of the slave goes before the report: once the front end
         * closes its own, the master drains what the command wrote and then
         * reports the hangup, so the final flush loses nothing.
         */
        relay.slave.reset();
        send_status(m->backchannel, &m->cstat);
    }
    _exit(1);
}

} // namespace

int exec_monitor(const struct child_plan *plan, int backchannel)
{
    relay_disown();
    io_awaiting_close = false;

    struct monitor_state m;
    m.backchannel = backchannel;
    if (const int err = start_command(plan, &m); err != 0) return err;
    monitor_loop(&m);
    report(&m);
}
