/*
 * The front end's side of pseudo-terminal mode: allocating the terminal,
 * building the relay chain (which pty_relay.cpp drives) and forking the
 * monitor, the terminal modes that follow the front end's foreground
 * state and its stops, and the end: the last flush, the terminal put
 * back, the login record closed.
 *
 * Invariants: the user's terminal is put in raw mode only while the front
 * end is in its foreground and is always restored before the front end
 * stops or exits, including through pty_cleanup on a fatal error. The
 * pseudo-terminal slave is handed to the target user by descriptor, never
 * by path.
 */
#include "src/exec_pty.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/list.h"
#include "common/term.h"
#include "common/unique_fd.h"
#include "src/exec_child.h"
#include "src/signals.h"

struct pty_relay relay;

int pty_relay::adopt(int fd)
{
    if (fd <= STDERR_FILENO) return fd;
    for (unique_fd &own : link_fds) {
        if (!own) {
            own.reset(fd);
            return fd;
        }
    }
    /* More than the six a chain has: kept open, as a descriptor we cannot name to close. */
    return fd;
}

bool pty_relay::close_link_fd(int fd)
{
    if (fd <= STDERR_FILENO || fd == usertty.get()) return false;
    if (fd == master.get()) {
        master.reset();
        return true;
    }
    for (unique_fd &own : link_fds) {
        if (own.get() == fd) {
            own.reset();
            return true;
        }
    }
    return safe_close(fd) == 0;
}

namespace
{

/* Set once the login record for the pseudo-terminal has been written. */
bool utmp_written;

/*
 * Whether the user's terminal is our controlling terminal. A caller
 * without one may hand us a terminal as 0 to 2 instead: we relay that
 * one, but it has no foreground for us to be in or out of, and nothing
 * stops us for using it.
 */
bool usertty_controls = true;

/*
 * Descriptors 0, 1 and 2 share their open file description with whoever
 * started us (a shell, the other end of a pipeline), and status flags
 * such as O_NONBLOCK belong to the description: set on it, they would
 * stay behind for the next program if we were killed. So the relay gets
 * descriptions of its own where it can (private_stdio). Regular files and
 * block devices are always ready and need no flag. Only what cannot be
 * reopened (sockets, character devices, a pipe nobody reads) is made
 * non-blocking in place; its original flags are put back at the end, but
 * a SIGKILL leaves it non-blocking.
 */
int stdio_flags[3] = {-1, -1, -1};

bool raw_retry(int fd)
{
    while (!term_raw(fd, 0)) {
        if (errno != EINTR) return false;
    }
    return true;
}

void restore_retry(int fd, int flush)
{
    while (!term_restore(fd, flush)) {
        if (errno != EINTR) break;
    }
}

/* Files that never make a read or write wait, so no flag is needed to avoid it. */
bool never_blocks(int fd)
{
    struct stat sb;
    return fstat(fd, &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode));
}

/*
 * A description of our own for the pipe or FIFO behind standard
 * descriptor fd, opened through /proc; fd itself when it is something else
 * or cannot be reopened. Reading and writing through it reach the same
 * pipe; only the status flags are ours.
 */
int private_stdio(int fd, int access)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISFIFO(sb.st_mode)) return fd;
    char path[32];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const int own = open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return own != -1 ? own : fd;
}

void set_nonblock(int fd)
{
    if (never_blocks(fd)) return;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return;
    if (fd >= 0 && fd <= 2 && stdio_flags[fd] == -1) stdio_flags[fd] = flags;
    if (!(flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/*
 * For the few lines the front end itself writes on the terminal once the
 * relay is done. The descriptor blocks by then, and the monitor's SIGCHLD
 * or a signal from the user may interrupt the write: our handlers do not
 * restart system calls.
 */
void write_fully(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n == -1) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void restore_stdio_flags()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (stdio_flags[fd] != -1) {
            (void)fcntl(fd, F_SETFL, stdio_flags[fd]);
            stdio_flags[fd] = -1;
        }
    }
}

/* A signal's disposition for one scope, put back when the scope ends. */
class scoped_disposition
{
  public:
    scoped_disposition(int signo, void (*fn)(int)) : signo_(signo)
    {
        active_ = set_signal(signo_, fn, 0, nullptr, &old_) == 0;
    }
    ~scoped_disposition()
    {
        if (active_) (void)sigaction(signo_, &old_, nullptr);
    }
    scoped_disposition(const scoped_disposition &) = delete;
    scoped_disposition &operator=(const scoped_disposition &) = delete;

  private:
    int signo_;
    bool active_ = false;
    struct sigaction old_ {
    };
};

void relay_pipe(unique_fd &read_end, unique_fd &write_end)
{
    if (!make_pipe(read_end, write_end)) error(1, "%s", _("unable to create pipe"));
}

} // namespace

/*
 * The STREAMS modules "ptem" and "ldterm" are not pushed: a Linux
 * pseudo-terminal slave comes with its terminal line discipline and
 * window-size handling already in place.
 */
bool get_pty(int *master, int *slave, char *name, size_t namesz, uid_t ttyuid)
{
    char path[1024];

    unique_fd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m || grantpt(m.get()) != 0 || unlockpt(m.get()) != 0 ||
        ptsname_r(m.get(), path, sizeof(path)) != 0)
        return false;
    unique_fd sl = open_fd(path, O_RDWR | O_NOCTTY);
    struct stat sb;
    if (!sl || fstat(sl.get(), &sb) != 0 || !S_ISCHR(sb.st_mode) || !isatty(sl.get()) ||
        fchown(sl.get(), ttyuid, static_cast<gid_t>(-1)) != 0)
        return false;
    if (namesz > 0) {
        strncpy(name, path, namesz - 1);
        name[namesz - 1] = '\0';
    }
    *master = m.release();
    *slave = sl.release();
    return true;
}

namespace
{

/*
 * Without a controlling terminal: a terminal the caller handed over as 0,
 * 1 or 2, so that the command gets a pseudo-terminal rather than the
 * caller's terminal; -1 for none. Only one the caller could read and write
 * through that descriptor, and reopened through it, as private_stdio does
 * for pipes: a description of our own, whose status flags (O_NONBLOCK for
 * the relay) stay behind for nobody, and never as our controlling
 * terminal.
 */
int handed_terminal()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        const int flags = fcntl(fd, F_GETFL);
        struct stat given;
        if (flags == -1 || (flags & O_ACCMODE) != O_RDWR || !isatty(fd) || fstat(fd, &given) != 0)
            continue;
        char path[32];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        unique_fd own = open_fd(path, O_RDWR | O_NOCTTY);
        struct stat sb;
        if (own && fstat(own.get(), &sb) == 0 && S_ISCHR(sb.st_mode) &&
            sb.st_rdev == given.st_rdev && isatty(own.get()))
            return own.release();
    }
    return -1;
}

/* Whether our process group is in front on the user's terminal. */
bool in_front()
{
    return !usertty_controls || tcgetpgrp(usertty()) == relay.ppgrp;
}

} // namespace

void pty_setup(uid_t ttyuid, const char *tty, const char *utmp_user)
{
    relay.usertty = open_fd("/dev/tty", O_RDWR | O_NOCTTY);
    if (!relay.usertty) {
        relay.usertty.reset(handed_terminal());
        usertty_controls = false;
    }
    if (!relay.usertty) return;

    int master = -1, slave = -1;
    if (!get_pty(&master, &slave, relay.slavename, sizeof(relay.slavename), ttyuid))
        error(1, "%s", _("unable to allocate pty"));
    relay.master.reset(master);
    relay.slave.reset(slave);

    if (utmp_user != nullptr && *utmp_user != '\0')
        utmp_written = utmp_login(tty, relay.slavename, utmp_user);
}

void sync_ttysize(int from, int to)
{
    struct winsize wsize;

    if (ioctl(from, TIOCGWINSZ, &wsize) == 0) {
        (void)ioctl(to, TIOCSWINSZ, &wsize);
        const pid_t pgrp = tcgetpgrp(to);
        if (pgrp != -1) (void)killpg(pgrp, SIGWINCH);
    }
}

/* The one handler that works inside the handler: two ioctls, errno kept. */
void sigwinch(int)
{
    const int serrno = errno;
    if (usertty() != -1 && relay.slave.get() != -1) sync_ttysize(usertty(), relay.slave.get());
    errno = serrno;
}

namespace
{
/*
 * The slave starts with the caller's modes, but echoing whatever the
 * caller's own terminal does when the session is recorded: the I/O plugins
 * withhold what is typed while the slave does not echo, which is how a
 * command reads a password. That must be the command's own doing; a
 * caller who ran "stty -echo" first would otherwise keep every line she
 * typed out of the record.
 */
bool slave_like_user()
{
    const int slave = relay.slave.get();
    if (!term_copy(usertty(), slave)) return false;
    struct termios tt;
    if (!tq_empty(&io_plugins) && tcgetattr(slave, &tt) == 0 && !(tt.c_lflag & ECHO)) {
        tt.c_lflag |= ECHO;
        if (tcsetattr(slave, TCSANOW, &tt) != 0) return false;
    }
    return true;
}
} // namespace

void check_foreground(void)
{
    if (usertty() == -1) return;
    relay.foreground = in_front();
    if (relay.foreground && !relay.tty_initialized) {
        if (slave_like_user()) {
            relay.tty_initialized = 1;
            sync_ttysize(usertty(), relay.slave.get());
        }
    }
}

namespace
{

/*
 * A link with a pipe of its own for each standard stream that is not the
 * terminal, so that redirections keep working and the data is still
 * logged. The command's ends are named in relay.command_fds and held by
 * command_ends; the relay's other ends, which the monitor must not keep,
 * are the relay's own and are named in relay_ends.
 */
void chain_stream_pipes(unique_fd command_ends[3], int relay_ends[3])
{
    unique_fd r, w;
    if (relay.command_fds[STDIN_FILENO] == -1 || !isatty(STDIN_FILENO)) {
        relay.pipeline = 1;
        relay_pipe(r, w);
        relay_ends[STDIN_FILENO] = w.get();
        relay.iobufs = io_buf_new(relay.adopt(private_stdio(STDIN_FILENO, O_RDONLY)),
                                  relay.adopt(w.release()), log_stdin, relay.iobufs);
        relay.command_fds[STDIN_FILENO] = r.get();
        command_ends[STDIN_FILENO] = std::move(r);
    }
    if (relay.command_fds[STDOUT_FILENO] == -1 || !isatty(STDOUT_FILENO)) {
        relay.pipeline = 1;
        relay_pipe(r, w);
        relay_ends[STDOUT_FILENO] = r.get();
        relay.iobufs = io_buf_new(relay.adopt(r.release()),
                                  relay.adopt(private_stdio(STDOUT_FILENO, O_WRONLY)), log_stdout,
                                  relay.iobufs);
        relay.command_fds[STDOUT_FILENO] = w.get();
        command_ends[STDOUT_FILENO] = std::move(w);
    }
    /* A redirected standard error alone still leaves the terminal raw: no pipeline. */
    if (relay.command_fds[STDERR_FILENO] == -1 || !isatty(STDERR_FILENO)) {
        relay_pipe(r, w);
        relay_ends[STDERR_FILENO] = r.get();
        relay.iobufs = io_buf_new(relay.adopt(r.release()),
                                  relay.adopt(private_stdio(STDERR_FILENO, O_WRONLY)), log_stderr,
                                  relay.iobufs);
        relay.command_fds[STDERR_FILENO] = w.get();
        command_ends[STDERR_FILENO] = std::move(w);
    }
}

/* The terminal set-up of a front end in the foreground: the slave like it, ours raw. */
void take_terminal()
{
    if (slave_like_user()) {
        relay.tty_initialized = 1;
        sync_ttysize(usertty(), relay.slave.get());
    }
    if (!relay.pipeline) {
        relay.ttymode = TTYMODE_RAW;
        if (!raw_retry(usertty())) error(1, "%s", _("unable to set terminal to raw mode"));
    }
}

} // namespace

pid_t fork_pty(const struct child_plan *plan, int sv[2], int *maxfd)
{
    const bool background = (plan->details->flags & DETAIL_BACKGROUND) != 0;

    relay.ppgrp = getpgrp();
    if (usertty() != -1) (void)set_signal(SIGWINCH, sigwinch, SA_RESTART);

    sigemptyset(&relay.ttyblock);
    for (const int signo : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&relay.ttyblock, signo);

    if (!background) relay.command_fds[STDIN_FILENO] = relay.slave.get();
    relay.command_fds[STDOUT_FILENO] = relay.slave.get();
    relay.command_fds[STDERR_FILENO] = relay.slave.get();

    if (usertty() != -1) {
        if (!background)
            relay.iobufs = io_buf_new(usertty(), relay.master.get(), log_ttyin, relay.iobufs);
        relay.iobufs = io_buf_new(relay.master.get(), usertty(), log_ttyout, relay.iobufs);
        relay.foreground = in_front();
    }
    unique_fd command_ends[3];
    int relay_ends[3] = {-1, -1, -1};
    chain_stream_pipes(command_ends, relay_ends);

    (void)set_signal(SIGTSTP, handler, 0);
    (void)set_signal(SIGCONT, handler, 0);
    if (relay.foreground) take_terminal();

    /*
     * Signals stay blocked across the fork: the monitor-to-be closes our
     * signal pipe and must not have a handler write into a descriptor that
     * a later open could reuse before it has made its own pipe.
     */
    const pid_t pid = fork_blocked([&] { exec_monitor_child(plan, sv[1], sv[0], relay_ends); });
    if (pid == -1) error(1, "%s", _("unable to fork"));

    /* The command's ends are the monitor's now. */
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (command_ends[fd]) {
            command_ends[fd].reset();
            relay.command_fds[fd] = -1;
        }
    }
    for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
        for (const int fd : {iob->rfd, iob->wfd}) {
            if (fd == -1) continue;
            if (fd > *maxfd) *maxfd = fd;
            set_nonblock(fd);
        }
    }
    prepare_flush();
    return pid;
}

void relay_disown(void)
{
    relay.master.reset();
    relay.usertty.reset();
    /* exec_monitor_child closed the relay's ends of the pipes already: forget their numbers. */
    for (unique_fd &own : relay.link_fds)
        (void)own.release();
    utmp_written = false;
    for (int &flags : stdio_flags)
        flags = -1;
}

/*
 * Continued by a SIGCONT we did not arrange: someone else stopped us (a
 * SIGSTOP from outside is no terminal stop, so suspend_parent never saw
 * it), and the shell, seeing the job stop, may have taken the terminal
 * back and put its own settings on it. Behind the shell we must neither
 * read the keyboard, which would stop us again, nor write, nor change the
 * terminal's settings; once in front again, raw mode comes back if the
 * relay had it.
 */
void pty_continued(void)
{
    static int mode_given_up = TTYMODE_COOKED;
    check_foreground();
    kelo_debug(8, "continued in the %s, ttymode %d", relay.foreground ? "foreground" : "background",
               relay.ttymode);
    if (!relay.foreground) {
        if (relay.ttymode != TTYMODE_COOKED) mode_given_up = relay.ttymode;
        relay.ttymode = TTYMODE_COOKED;
    } else if (relay.ttymode == TTYMODE_RAW || mode_given_up == TTYMODE_RAW) {
        (void)raw_retry(usertty());
        relay.ttymode = TTYMODE_RAW;
        mode_given_up = TTYMODE_COOKED;
    }
}

int suspend_parent(int signo)
{
    const int oldmode = relay.ttymode;

    switch (signo) {
    case SIGTTOU:
    case SIGTTIN:
        if (!relay.foreground) check_foreground();
        if (relay.foreground) {
            /*
             * Raw even if the terminal would not switch: the command now
             * owns the foreground, and a cooked ttymode would keep the
             * keyboard from ever being relayed to it.
             */
            if (relay.ttymode != TTYMODE_RAW) {
                (void)raw_retry(usertty());
                relay.ttymode = TTYMODE_RAW;
            }
            return RESUME_FG;
        }
        relay.ttymode = TTYMODE_RAW;
        [[fallthrough]];
    case SIGSTOP:
    case SIGTSTP: {
        flush_output();
        if (oldmode != TTYMODE_COOKED) restore_retry(usertty(), 0);
        {
            scoped_disposition dfl(signo, SIG_DFL);
            kelo_debug(8, "kill parent %d", signo);
            if (killpg(relay.ppgrp, signo) != 0)
                warning("killpg(%d, %d)", static_cast<int>(relay.ppgrp), signo);
            /* Stopped here until continued. */
            check_foreground();
            kelo_debug(8, "parent is in %s, ttymode %d -> %d",
                       relay.foreground ? "foreground" : "background", oldmode, relay.ttymode);
            if (relay.ttymode != TTYMODE_COOKED) {
                if (relay.foreground)
                    (void)raw_retry(usertty());
                else
                    relay.ttymode = TTYMODE_COOKED;
            }
        }
        return relay.ttymode == TTYMODE_RAW ? RESUME_FG : RESUME_BG;
    }
    default:
        return 0;
    }
}

void pty_close(struct command_status *cstat)
{
    if (usertty() != -1) {
        const int flags = fcntl(usertty(), F_GETFL, 0);
        if (flags != -1 && (flags & O_NONBLOCK))
            (void)fcntl(usertty(), F_SETFL, flags & ~O_NONBLOCK);
    }

    /*
     * Output the command wrote just before it ended may still sit in the
     * kernel's pseudo-terminal buffers. Once our copy of the slave is gone
     * (the monitor closed its own before reporting), reading the master
     * drains all of it and then reports the hangup, so nothing is lost.
     */
    if (relay.slave.get() != -1) {
        sigset_t winch, omask;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        sigprocmask(SIG_BLOCK, &winch, &omask);
        relay.slave.reset();
        sigprocmask(SIG_SETMASK, &omask, nullptr);
    }

    flush_output();
    restore_stdio_flags();

    /*
     * The terminal's settings are put back only where they are ours: in
     * front, or while we still hold it raw. Behind the shell they are the
     * shell's, and changing them would stop us with SIGTTOU.
     */
    check_foreground();
    if (usertty() != -1 && (relay.foreground || relay.ttymode == TTYMODE_RAW)) {
        sigset_t ttou, omask;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &omask);
        restore_retry(usertty(), 0);
        sigprocmask(SIG_SETMASK, &omask, nullptr);
    }

    if (cstat->type == CS_WAIT && WIFSIGNALED(cstat->val)) {
        const int signo = WTERMSIG(cstat->val);
        if (signo != 0 && signo != SIGINT && signo != SIGPIPE) {
            const char *reason = strsignal(signo);
            if (reason != nullptr) {
                char line[256];
                const int n = snprintf(line, sizeof(line), "%s%s\n", reason,
                                       WCOREDUMP(cstat->val) ? _(" (core dumped)") : "");
                if (n > 0)
                    write_fully(
                        usertty() != -1 ? usertty() : STDOUT_FILENO,
                        std::string_view(line, std::min(static_cast<size_t>(n), sizeof(line) - 1)));
            }
        }
    }

    if (utmp_written) {
        utmp_logout(relay.slavename, cstat->type == CS_WAIT ? cstat->val : 0);
        utmp_written = false;
    }
}

/*
 * The terminal is restored whenever we have one, not only with I/O plugins
 * loaded: a policy-requested pseudo-terminal puts it in raw mode just the
 * same.
 */
void pty_cleanup(void)
{
    if (usertty() != -1) (void)term_restore(usertty(), 0);
    restore_stdio_flags();
    /* Only a record we wrote is ours to end; the line may hold someone else's. */
    if (utmp_written) {
        utmp_logout(relay.slavename, 0);
        utmp_written = false;
    }
}
