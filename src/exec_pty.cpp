/*
 * The front end's side of pseudo-terminal mode: allocating the terminal,
 * forking the monitor, and relaying every byte between the user's
 * terminal (or redirected standard streams) and the command through the
 * I/O plugins.
 *
 * Invariants: the relay never allocates once the command runs (one fixed
 * buffer per stream); the user's terminal is put in raw mode only while
 * the front end is in its foreground and is always restored before the
 * front end stops or exits, including through cleanup on a fatal error.
 * The pseudo-terminal slave is handed to the target user by descriptor,
 * never by path.
 */
#include "src/exec_pty.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "common/alloc.h"
#include "src/exec.h"
#include "src/exec_monitor.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/list.h"
#include "common/term.h"

int io_fds[IOFD_MAX] = {-1, -1, -1, -1, -1, -1};
char slavename[1024];
int ttymode = TTYMODE_COOKED;
int foreground;
int pipeline;
int tty_initialized;
pid_t ppgrp = -1;
pid_t child = -1;
sigset_t ttyblock;
struct io_buffer *iobufs;

namespace
{

/* Set once the login record for the pseudo-terminal has been written. */
bool utmp_written;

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

int usertty()
{
    return io_fds[IOFD_USERTTY];
}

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
        struct sigaction sa {
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = fn;
        active_ = sigaction(signo_, &sa, &old_) == 0;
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

void install(int signo, void (*fn)(int), int flags)
{
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sa.sa_handler = fn;
    (void)sigaction(signo, &sa, nullptr);
}

/* Calls one logging entry of every I/O plugin with signals from the keyboard held. */
template <int (*io_plugin::*Entry)(const char *, unsigned int)>
bool log_chunk(const char *buf, unsigned int n)
{
    sigset_t omask;
    bool ok = true;

    /* A pseudo-terminal the policy asked for may have no plugin to feed. */
    if (tq_empty(&io_plugins)) return true;
    sigprocmask(SIG_BLOCK, &ttyblock, &omask);
    struct plugin_container *plugin;
    tq_foreach_fwd(&io_plugins, plugin)
    {
        auto entry = plugin->u.io->*Entry;
        if (entry != nullptr && entry(buf, n) == 0) {
            ok = false;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &omask, nullptr);
    return ok;
}

void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) error(1, "%s", _("unable to create pipe"));
}

/*
 * The master is shared by two links (keyboard in, screen out). When one
 * link closes a descriptor, no other link may keep its number: select on
 * it would fail, or a later open would reuse it.
 */
void close_iob_fd(int &fd)
{
    const int closing = fd;
    fd = -1;
    if (closing == -1 || safe_close(closing) != 0) return;
    for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd == closing) iob->rfd = -1;
        if (iob->wfd == closing) iob->wfd = -1;
    }
}

/*
 * A plugin refused a chunk. Only the monitor can reach the command's
 * process group (it leads a session of its own), so it is the one asked to
 * end it, as on a time-out; its report then ends the loop as usual. Asked
 * once: every further request would cost the monitor another grace period.
 */
void end_command()
{
    static bool asked;
    if (asked) return;
    asked = true;
    schedule_signal(SIGALRM);
}

} // namespace

bool log_ttyin(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_ttyin>(buf, n);
}
bool log_ttyout(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_ttyout>(buf, n);
}
bool log_stdin(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_stdin>(buf, n);
}
bool log_stdout(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_stdout>(buf, n);
}
bool log_stderr(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_stderr>(buf, n);
}

/*
 * The STREAMS modules "ptem" and "ldterm" are not pushed: a Linux
 * pseudo-terminal slave comes with its terminal line discipline and
 * window-size handling already in place.
 */
bool get_pty(int *master, int *slave, char *name, size_t namesz, uid_t ttyuid)
{
    char path[1024];

    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master == -1) return false;
    if (grantpt(*master) == 0 && unlockpt(*master) == 0 &&
        ptsname_r(*master, path, sizeof(path)) == 0) {
        *slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (*slave != -1) {
            struct stat sb;
            if (fstat(*slave, &sb) == 0 && S_ISCHR(sb.st_mode) && isatty(*slave) &&
                fchown(*slave, ttyuid, static_cast<gid_t>(-1)) == 0) {
                if (namesz > 0) {
                    strncpy(name, path, namesz - 1);
                    name[namesz - 1] = '\0';
                }
                return true;
            }
            close(*slave);
            *slave = -1;
        }
    }
    close(*master);
    *master = -1;
    return false;
}

void pty_setup(uid_t ttyuid, const char *tty, const char *utmp_user)
{
    io_fds[IOFD_USERTTY] = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (io_fds[IOFD_USERTTY] == -1) return;

    if (!get_pty(&io_fds[IOFD_MASTER], &io_fds[IOFD_SLAVE], slavename, sizeof(slavename), ttyuid))
        error(1, "%s", _("unable to allocate pty"));

    if (utmp_user != nullptr && *utmp_user != '\0')
        utmp_written = utmp_login(tty, slavename, utmp_user);
}

struct io_buffer *io_buf_new(int rfd, int wfd, bool (*action)(const char *, unsigned int),
                             struct io_buffer *head)
{
    /* Value-initialised, so every field and the buffer start out zero. */
    auto *iob = new (emalloc(sizeof(struct io_buffer))) io_buffer{};
    iob->rfd = rfd;
    iob->wfd = wfd;
    iob->action = action;
    iob->next = head;
    return iob;
}

int safe_close(int fd)
{
    if (fd < 3 || fd == usertty()) {
        errno = EINVAL;
        return -1;
    }
    return close(fd);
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
    if (usertty() != -1 && io_fds[IOFD_SLAVE] != -1) sync_ttysize(usertty(), io_fds[IOFD_SLAVE]);
    errno = serrno;
}

void check_foreground(void)
{
    if (usertty() == -1) return;
    foreground = tcgetpgrp(usertty()) == ppgrp;
    if (foreground && !tty_initialized) {
        if (term_copy(usertty(), io_fds[IOFD_SLAVE])) {
            tty_initialized = 1;
            sync_ttysize(usertty(), io_fds[IOFD_SLAVE]);
        }
    }
}

void terminate_child(pid_t pid, bool use_pgrp)
{
    auto send = [&](int signo) { (void)(use_pgrp ? killpg(pid, signo) : kill(pid, signo)); };

    send(SIGHUP);
    send(SIGTERM);
    /* Our own handlers do not restart, so sleep out the rest after a signal. */
    struct timespec ts = {2, 0};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
    send(SIGKILL);
}

int fork_pty(struct command_details *details, int sv[2], int *maxfd)
{
    int io_pipe[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const bool background = (details->flags & DETAIL_BACKGROUND) != 0;

    ppgrp = getpgrp();

    if (usertty() != -1) install(SIGWINCH, sigwinch, SA_RESTART);

    sigemptyset(&ttyblock);
    sigaddset(&ttyblock, SIGINT);
    sigaddset(&ttyblock, SIGQUIT);
    sigaddset(&ttyblock, SIGTSTP);
    sigaddset(&ttyblock, SIGTTIN);
    sigaddset(&ttyblock, SIGTTOU);

    if (!background) io_fds[IOFD_STDIN] = io_fds[IOFD_SLAVE];
    io_fds[IOFD_STDOUT] = io_fds[IOFD_SLAVE];
    io_fds[IOFD_STDERR] = io_fds[IOFD_SLAVE];

    if (usertty() != -1) {
        if (!background) iobufs = io_buf_new(usertty(), io_fds[IOFD_MASTER], log_ttyin, iobufs);
        iobufs = io_buf_new(io_fds[IOFD_MASTER], usertty(), log_ttyout, iobufs);
        foreground = tcgetpgrp(usertty()) == ppgrp;
    }

    if (io_fds[IOFD_STDIN] == -1 || !isatty(STDIN_FILENO)) {
        pipeline = 1;
        make_pipe(io_pipe[STDIN_FILENO]);
        iobufs = io_buf_new(private_stdio(STDIN_FILENO, O_RDONLY), io_pipe[STDIN_FILENO][1],
                            log_stdin, iobufs);
        io_fds[IOFD_STDIN] = io_pipe[STDIN_FILENO][0];
    }
    if (io_fds[IOFD_STDOUT] == -1 || !isatty(STDOUT_FILENO)) {
        pipeline = 1;
        make_pipe(io_pipe[STDOUT_FILENO]);
        iobufs = io_buf_new(io_pipe[STDOUT_FILENO][0], private_stdio(STDOUT_FILENO, O_WRONLY),
                            log_stdout, iobufs);
        io_fds[IOFD_STDOUT] = io_pipe[STDOUT_FILENO][1];
    }
    if (io_fds[IOFD_STDERR] == -1 || !isatty(STDERR_FILENO)) {
        make_pipe(io_pipe[STDERR_FILENO]);
        iobufs = io_buf_new(io_pipe[STDERR_FILENO][0], private_stdio(STDERR_FILENO, O_WRONLY),
                            log_stderr, iobufs);
        io_fds[IOFD_STDERR] = io_pipe[STDERR_FILENO][1];
    }

    install(SIGTSTP, handler, 0);
    install(SIGCONT, handler, 0);

    if (foreground) {
        if (term_copy(usertty(), io_fds[IOFD_SLAVE])) {
            tty_initialized = 1;
            sync_ttysize(usertty(), io_fds[IOFD_SLAVE]);
        }
        if (!pipeline) {
            ttymode = TTYMODE_RAW;
            if (!raw_retry(usertty())) error(1, "%s", _("unable to set terminal to raw mode"));
        }
    }

    /*
     * Signals stay blocked across the fork: the monitor-to-be closes our
     * signal pipe and must not have a handler write into a descriptor that
     * a later open could reuse before it has made its own pipe.
     */
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &monitor_saved_mask);

    child = fork();
    if (child == -1) {
        sigprocmask(SIG_SETMASK, &monitor_saved_mask, nullptr);
        error(1, "%s", _("unable to fork"));
    }
    if (child == 0) {
        /* The login record belongs to the front end, which ends it. */
        utmp_written = false;
        close(sv[0]);
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        (void)fcntl(sv[1], F_SETFD, FD_CLOEXEC);
        if (exec_setup(details, slavename, io_fds[IOFD_SLAVE])) {
            if (io_pipe[STDIN_FILENO][1] != -1) close(io_pipe[STDIN_FILENO][1]);
            if (io_pipe[STDOUT_FILENO][0] != -1) close(io_pipe[STDOUT_FILENO][0]);
            if (io_pipe[STDERR_FILENO][0] != -1) close(io_pipe[STDERR_FILENO][0]);
            errno = exec_monitor(details, sv[1]);
        }
        struct command_status cstat = {CS_ERRNO, errno};
        while (send(sv[1], &cstat, sizeof(cstat), 0) == -1 && errno == EINTR) {
        }
        _exit(1);
    }
    sigprocmask(SIG_SETMASK, &monitor_saved_mask, nullptr);

    if (io_pipe[STDIN_FILENO][0] != -1) close(io_pipe[STDIN_FILENO][0]);
    if (io_pipe[STDOUT_FILENO][1] != -1) close(io_pipe[STDOUT_FILENO][1]);
    if (io_pipe[STDERR_FILENO][1] != -1) close(io_pipe[STDERR_FILENO][1]);

    for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd != -1) {
            if (iob->rfd > *maxfd) *maxfd = iob->rfd;
            set_nonblock(iob->rfd);
        }
        if (iob->wfd != -1) {
            if (iob->wfd > *maxfd) *maxfd = iob->wfd;
            set_nonblock(iob->wfd);
        }
    }
    return child;
}

namespace
{

/*
 * The links that carry input to the command: the keyboard and redirected
 * standard input. A command that stopped does not read, so waiting for
 * them to drain would wait for ever.
 */
bool feeds_command(const struct io_buffer *iob)
{
    return (iob->rfd != -1 && iob->rfd == usertty()) || iob->action == log_stdin;
}

/*
 * Empties drained buffers and passes an end of input on to the writer. A
 * pass of its own over the whole chain, so that a descriptor closed here
 * cannot already sit in a set built for an earlier link.
 */
void settle_links(bool output_only)
{
    for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd == -1 && iob->wfd == -1) continue;
        if (output_only && feeds_command(iob)) continue;
        if (iob->off == iob->len) {
            iob->off = iob->len = 0;
            if (iob->rfd == -1) close_iob_fd(iob->wfd);
        }
    }
}

} // namespace

void fd_set_iobs(fd_set *readfds, fd_set *writefds)
{
    settle_links(false);
    for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd != -1 && (ttymode == TTYMODE_RAW || iob->rfd != usertty()) &&
            iob->len != IOBUF_SIZE)
            fdset_add(iob->rfd, readfds);
        if (iob->wfd != -1 && (foreground || iob->wfd != usertty()) && iob->len > iob->off)
            fdset_add(iob->wfd, writefds);
    }
}

int perform_io(fd_set *readfds, fd_set *writefds, struct command_status *cstat)
{
    int errors = 0;
    int serrno = 0;

    for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
        bool fresh = false;
        if (iob->rfd != -1 && fdset_has(iob->rfd, readfds)) {
            ssize_t n;
            do {
                n = read(iob->rfd, iob->buf + iob->len, static_cast<size_t>(IOBUF_SIZE - iob->len));
            } while (n == -1 && errno == EINTR);
            if (n == -1) {
                switch (errno) {
                case EAGAIN:
                    break;
                case ENXIO:
                case EBADF:
                case EIO:    /* Linux's word for a pseudo-terminal whose other side hung up */
                case EISDIR: /* the caller's input is a directory: there is nothing to relay */
                    n = 0;
                    break;
                default:
                    serrno = errno;
                    errors++;
                    break;
                }
            }
            if (n == 0) {
                close_iob_fd(iob->rfd);
            } else if (n > 0) {
                if (!iob->action(iob->buf + iob->len, static_cast<unsigned int>(n))) end_command();
                iob->len += static_cast<int>(n);
                fresh = true;
            }
        }
        /*
         * What was just read is offered to its writer at once rather than
         * after another select; the descriptor is non-blocking, so one that
         * is not ready just says EAGAIN. The terminal is still written to
         * only while we are in its foreground.
         */
        if (iob->wfd != -1 &&
            (fdset_has(iob->wfd, writefds) || (fresh && (foreground || iob->wfd != usertty())))) {
            ssize_t n;
            do {
                n = write(iob->wfd, iob->buf + iob->off, static_cast<size_t>(iob->len - iob->off));
            } while (n == -1 && errno == EINTR);
            if (n == -1) {
                switch (errno) {
                case EPIPE:
                case ENXIO:
                case EIO:
                case EBADF:
                    close_iob_fd(iob->rfd);
                    close_iob_fd(iob->wfd);
                    break;
                case EAGAIN:
                    break;
                default:
                    serrno = errno;
                    errors++;
                    break;
                }
            } else {
                iob->off += static_cast<int>(n);
            }
        }
    }
    if (errors != 0 && cstat != nullptr) {
        cstat->type = CS_ERRNO;
        cstat->val = serrno;
    }
    return errors;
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
    kelo_debug(8, "continued in the %s, ttymode %d", foreground ? "foreground" : "background",
               ttymode);
    if (!foreground) {
        if (ttymode != TTYMODE_COOKED) mode_given_up = ttymode;
        ttymode = TTYMODE_COOKED;
    } else if (ttymode == TTYMODE_RAW || mode_given_up == TTYMODE_RAW) {
        (void)raw_retry(usertty());
        ttymode = TTYMODE_RAW;
        mode_given_up = TTYMODE_COOKED;
    }
}

int suspend_parent(int signo)
{
    const int oldmode = ttymode;

    switch (signo) {
    case SIGTTOU:
    case SIGTTIN:
        if (!foreground) check_foreground();
        if (foreground) {
            /*
             * Raw even if the terminal would not switch: the command now
             * owns the foreground, and a cooked ttymode would keep the
             * keyboard from ever being relayed to it.
             */
            if (ttymode != TTYMODE_RAW) {
                (void)raw_retry(usertty());
                ttymode = TTYMODE_RAW;
            }
            return RESUME_FG;
        }
        ttymode = TTYMODE_RAW;
        [[fallthrough]];
    case SIGSTOP:
    case SIGTSTP: {
        flush_output();
        if (oldmode != TTYMODE_COOKED) restore_retry(usertty(), 0);
        {
            scoped_disposition dfl(signo, SIG_DFL);
            kelo_debug(8, "kill parent %d", signo);
            if (killpg(ppgrp, signo) != 0)
                warning("killpg(%d, %d)", static_cast<int>(ppgrp), signo);
            /* Stopped here until continued. */
            check_foreground();
            kelo_debug(8, "parent is in %s, ttymode %d -> %d",
                       foreground ? "foreground" : "background", oldmode, ttymode);
            if (ttymode != TTYMODE_COOKED) {
                if (foreground)
                    (void)raw_retry(usertty());
                else
                    ttymode = TTYMODE_COOKED;
            }
        }
        return ttymode == TTYMODE_RAW ? RESUME_FG : RESUME_BG;
    }
    default:
        return 0;
    }
}

void flush_output(void)
{
    int maxfd = -1;
    for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd > maxfd) maxfd = iob->rfd;
        if (iob->wfd > maxfd) maxfd = iob->wfd;
    }
    if (maxfd == -1) return;

    const size_t words = fdset_bytes(maxfd) / sizeof(fd_mask);
    std::vector<fd_mask> rset(words), wset(words);
    auto *readfds = reinterpret_cast<fd_set *>(rset.data());
    auto *writefds = reinterpret_cast<fd_set *>(wset.data());

    for (;;) {
        std::fill(rset.begin(), rset.end(), 0);
        std::fill(wset.begin(), wset.end(), 0);
        int pending = 0;
        /* Only the command's output is flushed; no more input is relayed. */
        settle_links(true);
        for (auto *iob = iobufs; iob != nullptr; iob = iob->next) {
            if (feeds_command(iob)) continue;
            if (iob->rfd != -1 && iob->len != IOBUF_SIZE) fdset_add(iob->rfd, readfds);
            if (iob->wfd != -1 && iob->len > iob->off) {
                fdset_add(iob->wfd, writefds);
                pending++;
            }
        }
        struct timeval poll = {0, 0};
        const int nready =
            select(maxfd + 1, readfds, writefds, nullptr, pending > 0 ? nullptr : &poll);
        if (nready == 0) break;
        if (nready == -1) {
            if (errno == EINTR) continue;
            error(1, "%s", _("select failed"));
        }
        if (perform_io(readfds, writefds, nullptr) != 0) break;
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
    if (io_fds[IOFD_SLAVE] != -1) {
        sigset_t winch, omask;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        sigprocmask(SIG_BLOCK, &winch, &omask);
        const int slave = io_fds[IOFD_SLAVE];
        io_fds[IOFD_SLAVE] = -1;
        close(slave);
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
    if (usertty() != -1 && (foreground || ttymode == TTYMODE_RAW)) {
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
                std::string line(reason);
                if (WCOREDUMP(cstat->val)) line += _(" (core dumped)");
                line += '\n';
                write_fully(usertty() != -1 ? usertty() : STDOUT_FILENO, line);
            }
        }
    }

    if (utmp_written) {
        utmp_logout(slavename, cstat->type == CS_WAIT ? cstat->val : 0);
        utmp_written = false;
    }
}

/*
 * Runs before every fatal exit. The terminal is restored whenever we have
 * one, not only with I/O plugins loaded: a policy-requested pseudo-terminal
 * puts it in raw mode just the same.
 */
void cleanup(int)
{
    if (usertty() != -1) (void)term_restore(usertty(), 0);
    restore_stdio_flags();
    /* Only a record we wrote is ours to end; the line may hold someone else's. */
    if (utmp_written) {
        utmp_logout(slavename, 0);
        utmp_written = false;
    }
}
