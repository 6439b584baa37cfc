/*
 * Running the command: the event loop shared by direct and pseudo-terminal
 * mode, and the direct-mode relay of signals, stops and the final status.
 *
 * The loop waits on the self-pipe, the back channel and, in pseudo-terminal
 * mode, the relay descriptors. All signal work happens here, never in a
 * handler. In direct mode the front end is the command's parent and reaps
 * it; in pseudo-terminal mode the monitor does and reports over the back
 * channel.
 */
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <unistd.h>

#include "common/alloc.h"
#include "src/exec.h"
#include "src/exec_pty.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/list.h"

namespace
{

/* The signals the loop relays; SIGCONT and SIGTSTP are added per mode. */
constexpr int relayed_signals[] = {SIGALRM, SIGCHLD, SIGHUP,  SIGINT, SIGPIPE,
                                   SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

void set_status(struct command_status *cstat, int type, int val)
{
    cstat->type = type;
    cstat->val = val;
}

/*
 * The command stopped: stop ourselves with the same signal so the shell
 * sees the whole job stop. When we are continued in the foreground, give
 * the terminal back to the group that had it if that group is ours or the
 * command's (the command may have made its own process group). A group of
 * anyone else, such as the shell's while the job ran in the background,
 * is left alone: handing it the terminal after "fg" would take the
 * terminal from the job again. After "bg" we are in the background and
 * leave the terminal alone too: asking for it would stop the job again.
 */
void suspend_self(int signo, pid_t child)
{
    pid_t saved_pgrp = -1;
    const int fd = open(_PATH_TTY, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd != -1) {
        saved_pgrp = tcgetpgrp(fd);
        if (saved_pgrp != getpgrp() && saved_pgrp != getpgid(child)) saved_pgrp = -1;
    }
    if (kill(getpid(), signo) != 0) warning("kill(%d, %d)", static_cast<int>(getpid()), signo);
    if (fd != -1) {
        if (saved_pgrp != -1 && tcgetpgrp(fd) == getpgrp()) (void)tcsetpgrp(fd, saved_pgrp);
        close(fd);
    }
}

/*
 * A child that could not execute the command sends CS_ERRNO just before
 * it exits, so the record is queued by the time we reap it; without this
 * the exit status 1 of the failed child could win the race.
 */
void take_exec_error(int sock, struct command_status *cstat)
{
    struct command_status pending = {};
    if (recv(sock, &pending, sizeof(pending), MSG_DONTWAIT) == sizeof(pending) &&
        pending.type == CS_ERRNO)
        *cstat = pending;
}

/*
 * The monitor has exited: take the final record it queued before it went,
 * if any. A stop it reported earlier is no longer news.
 */
void take_final_record(int sock, struct command_status *cstat)
{
    struct command_status pending = {};
    while (recv(sock, &pending, sizeof(pending), MSG_DONTWAIT) == sizeof(pending)) {
        if ((pending.type == CS_WAIT && !WIFSTOPPED(pending.val)) || pending.type == CS_ERRNO)
            *cstat = pending;
    }
}

} // namespace

int handle_signals(int fd, pid_t child_pid, int log_io, struct command_status *cstat)
{
    for (;;) {
        unsigned char byte;
        const ssize_t nread = read(fd, &byte, 1);
        if (nread != 1) {
            if (nread == 0) errno = ECONNRESET;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 1;
            kelo_debug(9, "error reading signal pipe %s", strerror(errno));
            set_status(cstat, CS_ERRNO, errno);
            return -1;
        }
        const int signo = byte;
        kelo_debug(9, "received signal %d", signo);
        if (signo == SIGCHLD) {
            int status;
            pid_t pid;
            do {
                pid = waitpid(child_pid, &status, WNOHANG | WUNTRACED);
            } while (pid == -1 && errno == EINTR);
            if (pid != child_pid) continue;
            if (log_io) {
                /* Stops of the command come over the back channel, not from here. */
                if (WIFSTOPPED(status)) continue;
                /*
                 * The monitor is gone. Its last record, if it sent one, is
                 * already queued; without one the command's fate is unknown,
                 * and nothing else would end the loop: our copy of the slave
                 * keeps the master from hanging up.
                 */
                set_status(cstat, CS_ERRNO, ECONNRESET);
                return -1;
            }
            if (WIFSTOPPED(status)) {
                suspend_self(WSTOPSIG(status), child_pid);
                continue;
            }
            set_status(cstat, CS_WAIT, status);
            return 0;
        }
        if (log_io) {
            /* A continue is ours alone: the command was not stopped with us. */
            if (signo == SIGCONT) {
                pty_continued();
                continue;
            }
            /* The monitor decides what each signal means for the command. */
            schedule_signal(signo);
            continue;
        }
        if (signo == SIGALRM) {
            terminate_child(child_pid, false);
        } else if (kill(child_pid, signo) != 0) {
            warning("kill(%d, %d)", static_cast<int>(child_pid), signo);
        }
    }
}

pid_t fork_cmnd(struct command_details *details, int sv[2])
{
    /* A front end that stopped itself passes the continue on to the command. */
    install_handler(SIGCONT, handler, 0);

    /*
     * No handler may run in the child before its dispositions are back to
     * the defaults: it would write into a pipe the child no longer owns.
     */
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) exec_cmnd(details, sv);
    const int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid == -1) {
        errno = fork_errno;
        error(1, _("unable to fork"));
    }
    return pid;
}

int kelo_execve(struct command_details *details, struct command_status *cstat)
{
    if (details->flags & DETAIL_BACKGROUND) {
        /* Nothing buffered may be written twice. */
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == -1) {
            set_status(cstat, CS_ERRNO, errno);
            return -1;
        }
        if (pid != 0) _exit(0);
        (void)setpgid(0, 0);
    }

    const int log_io = io_plugins.first != nullptr || (details->flags & DETAIL_USE_PTY);
    if (log_io) {
        const char *utmp_user = nullptr;
        if (details->flags & DETAIL_SET_UTMP)
            utmp_user = (details->utmp_user && *details->utmp_user) ? details->utmp_user
                                                                    : user_details.username;
        kelo_debug(8, "allocate pty for I/O logging");
        pty_setup(static_cast<uid_t>(details->euid), user_details.tty, utmp_user);
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) == -1)
        error(1, _("unable to create sockets"));
    if (pipe_nonblock(signal_pipe) != 0) error(1, _("unable to create pipe"));
    for (const int signo : relayed_signals)
        install_handler(signo, handler, 0);

    int maxfd = sv[0] > signal_pipe[0] ? sv[0] : signal_pipe[0];
    if (log_io) {
        child = fork_pty(details, sv, &maxfd);
    } else {
        child = fork_cmnd(details, sv);
    }
    close(sv[1]);

    if ((details->flags & DETAIL_SET_TIMEOUT) && details->timeout > 0)
        alarm(static_cast<unsigned int>(details->timeout));

    setlocale(LC_ALL, "C");

    const size_t setsize = fdset_bytes(maxfd);
    auto *readfds = static_cast<fd_set *>(emalloc(setsize));
    auto *writefds = static_cast<fd_set *>(emalloc(setsize));
    bool finished = false;
    for (;;) {
        memset(readfds, 0, setsize);
        memset(writefds, 0, setsize);
        fdset_add(signal_pipe[0], readfds);
        fdset_add(sv[0], readfds);
        if (sigfwd_list.first != nullptr) fdset_add(sv[0], writefds);
        if (log_io) fd_set_iobs(readfds, writefds);

        if (select(maxfd + 1, readfds, writefds, nullptr, nullptr) == -1) {
            if (errno == EINTR) continue;
            error(1, _("select failed"));
        }
        if (fdset_has(sv[0], writefds)) forward_signals(sv[0]);
        if (fdset_has(signal_pipe[0], readfds)) {
            const int rc = handle_signals(signal_pipe[0], child, log_io, cstat);
            if (rc == 0) {
                take_exec_error(sv[0], cstat);
                finished = true;
                break;
            }
            if (rc == -1) {
                if (log_io) take_final_record(sv[0], cstat);
                break;
            }
            continue;
        }
        if (fdset_has(sv[0], readfds)) {
            struct command_status incoming = {};
            const ssize_t nread = recv(sv[0], &incoming, sizeof(incoming), 0);
            if (nread == -1) {
                if (errno == EINTR) continue;
                if (log_io && errno != EAGAIN) {
                    set_status(cstat, CS_ERRNO, errno);
                    break;
                }
            } else if (nread == sizeof(incoming)) {
                /* Only a record that just arrived is acted upon. */
                *cstat = incoming;
                if (cstat->type == CS_WAIT) {
                    if (WIFSTOPPED(cstat->val)) {
                        kelo_debug(8, "child stopped, suspending parent");
                        schedule_signal(suspend_parent(WSTOPSIG(cstat->val)));
                        continue;
                    }
                    break;
                }
                if (cstat->type == CS_ERRNO) break;
            }
        }
        if (log_io && perform_io(readfds, writefds, cstat) != 0) {
            /* The relay is broken: take the monitor down with it. */
            schedule_signal(SIGKILL);
            forward_signals(sv[0]);
            break;
        }
    }
    if (log_io && !finished) pty_close(cstat);

    efree(readfds);
    efree(writefds);
    while (struct sigforward *sigfwd = sigfwd_list.first) {
        tq_remove(&sigfwd_list, sigfwd);
        efree(sigfwd);
    }
    close(sv[0]);
    return cstat->type == CS_ERRNO ? -1 : 0;
}
