/*
 * Running the command: one event loop, and the two modes around it. In
 * direct mode the front end is the command's parent: it relays signals to
 * the command, stops with it and reaps it. In pseudo-terminal mode the
 * monitor is its child and owns the command: the front end relays the
 * terminal's traffic through the I/O plugins and forwards signals to the
 * monitor, which reports stops and the final status over the back channel.
 *
 * The loop waits on the self-pipe, the back channel and what the mode adds
 * (the relay's descriptors), up to the next deadline (the time-out, the
 * end of a grace period). All signal work happens here, never in a
 * handler, and nothing here waits for a signal to arrive: the caller may
 * send us any signal any number of times, and a flood of them neither
 * costs more than one pass each nor hides the command's end (see
 * handle_signals).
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
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/list.h"
#include "common/unique_fd.h"
#include "src/exec_child.h"
#include "src/exec_pty.h"
#include "src/signals.h"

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

/* Where a step leaves the loop: on with this pass, on with the next, or out. */
enum class step { go_on, next_pass, done, broken };

/*
 * What differs between the modes, as the loop sees it. done means the
 * record holds the command's final status, broken that it holds CS_ERRNO
 * or the loop cannot go on.
 */
class exec_mode
{
  public:
    /* Descriptors to wait for besides the self-pipe and the back channel. */
    virtual void wait_for(fd_set *readfds, fd_set *writefds) = 0;
    /* One signal taken from the self-pipe. */
    virtual step on_signal(int signo, struct command_status *cstat) = 0;
    /* The self-pipe's signals ended the loop as broken (cstat holds CS_ERRNO). */
    virtual void signals_broke(struct command_status *cstat) = 0;
    /* The back channel reported that the command stopped with signo. */
    virtual void on_stop(int signo) = 0;
    /* A receive on the back channel failed with errno (not EINTR). */
    virtual step on_recv_failure(struct command_status *cstat) = 0;
    /* The child's end of the back channel is closed and everything it sent is taken. */
    virtual step on_channel_end(struct command_status *cstat) = 0;
    /* The rest of a pass: the mode's own descriptors. */
    virtual step after_select(fd_set *readfds, fd_set *writefds, struct command_status *cstat) = 0;
    /* The next deadline (monotonic_ms), -1 for none; and what is due when it has come. */
    virtual int64_t deadline() const = 0;
    virtual void on_wake() = 0;

  protected:
    ~exec_mode() = default;
};

/*
 * The command stopped: stop ourselves with the same signal so the shell
 * sees the whole job stop. When we are continued in the foreground, give
 * the terminal back to the group that had it if that group is ours or the
 * command's (the command may have made its own process group). A group of
 * anyone else, such as the shell's while the job ran in the background,
 * is left alone: handing it the terminal after "fg" would take the
 * terminal from the job again. After "bg" we are in the background and
 * leave the terminal alone too: asking for it would stop the job again.
 * A stop signal we catch is sent at its default action, so that it stops us.
 */
void suspend_self(int signo, pid_t command)
{
    pid_t saved_pgrp = -1;
    const unique_fd tty = open_fd(_PATH_TTY, O_RDWR | O_NOCTTY);
    if (tty) {
        saved_pgrp = tcgetpgrp(tty.get());
        if (saved_pgrp != getpgrp() && saved_pgrp != getpgid(command)) saved_pgrp = -1;
    }
    struct sigaction caught;
    const bool reset = signo != SIGSTOP && set_signal(signo, SIG_DFL, 0, nullptr, &caught) == 0;
    if (kill(getpid(), signo) != 0) warning("kill(%d, %d)", static_cast<int>(getpid()), signo);
    if (reset) (void)sigaction(signo, &caught, nullptr);
    if (tty && saved_pgrp != -1 && tcgetpgrp(tty.get()) == getpgrp())
        (void)tcsetpgrp(tty.get(), saved_pgrp);
}

/* waitpid for pid without blocking, through interruptions. */
pid_t reap(pid_t pid, int *status)
{
    pid_t got;
    do {
        got = waitpid(pid, status, WNOHANG | WUNTRACED);
    } while (got == -1 && errno == EINTR);
    return got;
}

/*
 * Direct mode: the front end is the command's parent. A command run as
 * another user is in a session of its own (exec_cmnd) and so out of reach
 * of the terminal's signals, which come to us alone: we pass them on, the
 * window size too, and stop it on the terminal's suspend. Its process
 * group is orphaned, where the kernel drops a SIGTSTP, so it is stopped
 * with SIGSTOP; we stop with SIGTSTP, as the shell expects of a job, and
 * continue it when we go on (at once, when our own group is orphaned).
 */
class direct_mode final : public exec_mode
{
  public:
    direct_mode(pid_t command, int backchannel, bool own_session, int64_t time_out_at)
        : command_(command), backchannel_(backchannel), own_session_(own_session),
          time_out_at_(time_out_at)
    {
    }

    void wait_for(fd_set *, fd_set *) override {}

    step on_signal(int signo, struct command_status *cstat) override
    {
        if (signo == SIGCHLD) {
            int status;
            if (reap(command_, &status) != command_) return step::go_on;
            if (WIFSTOPPED(status)) {
                const bool asked = stop_asked_;
                stop_asked_ = false;
                suspend_self(asked ? SIGTSTP : WSTOPSIG(status), command_);
                if (asked) relay(SIGCONT);
                return step::go_on;
            }
            set_status(cstat, CS_WAIT, status);
            take_exec_error(cstat);
            ender_.forget();
            return step::done;
        }
        if (signo == SIGTSTP && own_session_) {
            stop_asked_ = true;
            relay(SIGSTOP);
            return step::go_on;
        }
        /* Asked to end it (the time-out's own signal, whoever sent it): once. */
        if (signo == SIGALRM)
            ender_.start(command_, false);
        else
            relay(signo);
        return step::go_on;
    }

    void signals_broke(struct command_status *) override {}

    /* The direct child reports nothing but a failure to execute. */
    void on_stop(int) override {}

    step on_recv_failure(struct command_status *) override { return step::go_on; }

    /* The command was executed (its end closes on exec) or its child died: SIGCHLD tells. */
    step on_channel_end(struct command_status *) override { return step::go_on; }

    step after_select(fd_set *, fd_set *, struct command_status *) override { return step::go_on; }

    int64_t deadline() const override
    {
        return ender_.kill_at() != -1 ? ender_.kill_at() : time_out_at_;
    }

    void on_wake() override
    {
        if (time_out_at_ != -1 && monotonic_ms() >= time_out_at_) {
            time_out_at_ = -1;
            ender_.start(command_, false);
        }
        ender_.expire();
    }

  private:
    void relay(int signo)
    {
        if (kill(command_, signo) != 0) warning("kill(%d, %d)", static_cast<int>(command_), signo);
    }

    /*
     * A child that could not execute the command sends CS_ERRNO just
     * before it exits, so the record is queued by the time we reap it;
     * without this the exit status 1 of the failed child could win the race.
     */
    void take_exec_error(struct command_status *cstat)
    {
        struct command_status pending = {};
        if (recv_record(backchannel_, &pending, MSG_DONTWAIT) == sizeof(pending) &&
            pending.type == CS_ERRNO)
            *cstat = pending;
    }

    pid_t command_;
    int backchannel_;
    bool own_session_;
    bool stop_asked_ = false;
    int64_t time_out_at_;
    terminator ender_;
};

/* Pseudo-terminal mode: the front end relays, the monitor owns the command. */
class pty_mode final : public exec_mode
{
  public:
    pty_mode(pid_t monitor, int backchannel, int64_t time_out_at)
        : monitor_(monitor), backchannel_(backchannel), time_out_at_(time_out_at)
    {
    }

    void wait_for(fd_set *readfds, fd_set *writefds) override { fd_set_iobs(readfds, writefds); }

    step on_signal(int signo, struct command_status *cstat) override
    {
        if (signo == SIGCHLD) {
            int status;
            /* Stops of the command come over the back channel, not from here. */
            if (reap(monitor_, &status) != monitor_ || WIFSTOPPED(status)) return step::go_on;
            /*
             * The monitor is gone. Its last record, if it sent one, is
             * already queued; without one the command's fate is unknown,
             * and nothing else would end the loop: our copy of the slave
             * keeps the master from hanging up.
             */
            set_status(cstat, CS_ERRNO, ECONNRESET);
            return step::broken;
        }
        /* A continue is ours alone: the command was not stopped with us. */
        if (signo == SIGCONT) {
            pty_continued();
            return step::go_on;
        }
        /* The monitor decides what each signal means for the command. */
        schedule_signal(signo);
        return step::go_on;
    }

    /*
     * The monitor has exited, or we cannot hear our signals any more: take
     * the final record it queued before it went, if any. A stop it
     * reported earlier is no longer news.
     */
    void signals_broke(struct command_status *cstat) override
    {
        struct command_status pending = {};
        while (recv_record(backchannel_, &pending, MSG_DONTWAIT) == sizeof(pending)) {
            if ((pending.type == CS_WAIT && !WIFSTOPPED(pending.val)) || pending.type == CS_ERRNO)
                *cstat = pending;
        }
    }

    void on_stop(int signo) override
    {
        kelo_debug(8, "child stopped, suspending parent");
        schedule_signal(suspend_parent(signo));
    }

    step on_recv_failure(struct command_status *cstat) override
    {
        if (errno == EAGAIN) return step::go_on;
        set_status(cstat, CS_ERRNO, errno);
        return step::broken;
    }

    /*
     * The monitor is gone without a final record (a record it sent before
     * it went would have been taken first): the command's fate is unknown.
     */
    step on_channel_end(struct command_status *cstat) override
    {
        set_status(cstat, CS_ERRNO, ECONNRESET);
        return step::broken;
    }

    step after_select(fd_set *readfds, fd_set *writefds, struct command_status *cstat) override
    {
        if (perform_io(readfds, writefds, cstat) == 0) return step::go_on;
        /* The relay is broken: take the monitor down with it. */
        schedule_signal(SIGKILL);
        forward_signals(backchannel_);
        return step::broken;
    }

    int64_t deadline() const override { return time_out_at_; }

    /* The time-out: the monitor ends the command's group, as the signal asks it to. */
    void on_wake() override
    {
        if (time_out_at_ == -1 || monotonic_ms() < time_out_at_) return;
        time_out_at_ = -1;
        schedule_signal(SIGALRM);
    }

  private:
    pid_t monitor_;
    int backchannel_;
    int64_t time_out_at_;
};

/*
 * Drains the self-pipe, handing each signal to the mode. A handler drops
 * its byte when the pipe is full, which a caller flooding us with signals
 * can bring about; a dropped signal the caller sent is no loss (the kernel
 * merges repeated ones too), but the child's end must not be among what
 * is lost, so once the pipe is empty the child is looked at again whether
 * or not a SIGCHLD came through.
 */
step handle_signals(int fd, exec_mode &mode, struct command_status *cstat)
{
    for (;;) {
        unsigned char byte;
        const ssize_t nread = read(fd, &byte, 1);
        if (nread != 1) {
            if (nread == 0) errno = ECONNRESET;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                const step last = mode.on_signal(SIGCHLD, cstat);
                return last == step::go_on ? step::next_pass : last;
            }
            kelo_debug(9, "error reading signal pipe %s", strerror(errno));
            set_status(cstat, CS_ERRNO, errno);
            return step::broken;
        }
        kelo_debug(9, "received signal %d", byte);
        const step next = mode.on_signal(byte, cstat);
        if (next != step::go_on) return next;
    }
}

/*
 * One record from the back channel. Only a record that just arrived is
 * acted upon. At its end *open is cleared: the loop waits for it no more.
 */
step take_record(int backchannel, bool *open, exec_mode &mode, struct command_status *cstat)
{
    struct command_status incoming = {};
    const ssize_t nread = recv_record(backchannel, &incoming, 0);
    if (nread == -1) return mode.on_recv_failure(cstat);
    if (nread == 0) {
        *open = false;
        return mode.on_channel_end(cstat);
    }
    if (nread != sizeof(incoming)) return step::go_on;
    *cstat = incoming;
    if (cstat->type == CS_WAIT) {
        if (!WIFSTOPPED(cstat->val)) return step::done;
        mode.on_stop(WSTOPSIG(cstat->val));
        return step::next_pass;
    }
    return cstat->type == CS_ERRNO ? step::broken : step::go_on;
}

/* Until the command has ended (done) or the loop cannot go on (broken). */
step event_loop(exec_mode &mode, int backchannel, int maxfd, struct command_status *cstat)
{
    const size_t setsize = fdset_bytes(maxfd);
    auto *readfds = static_cast<fd_set *>(emalloc(setsize));
    auto *writefds = static_cast<fd_set *>(emalloc(setsize));
    step how = step::go_on;
    bool channel_open = true;
    while (how == step::go_on || how == step::next_pass) {
        memset(readfds, 0, setsize);
        memset(writefds, 0, setsize);
        fdset_add(signal_pipe[0], readfds);
        if (channel_open) fdset_add(backchannel, readfds);
        if (sigfwd_list.first != nullptr) fdset_add(backchannel, writefds);
        mode.wait_for(readfds, writefds);

        const int wait = ms_until(mode.deadline());
        struct timeval tv = {wait / 1000, (wait % 1000) * 1000};
        if (select(maxfd + 1, readfds, writefds, nullptr, wait == -1 ? nullptr : &tv) == -1) {
            if (errno == EINTR) continue;
            error(1, _("select failed"));
        }
        mode.on_wake();
        if (fdset_has(backchannel, writefds)) forward_signals(backchannel);
        if (fdset_has(signal_pipe[0], readfds)) {
            how = handle_signals(signal_pipe[0], mode, cstat);
            if (how == step::broken) mode.signals_broke(cstat);
            continue;
        }
        how = fdset_has(backchannel, readfds) ? take_record(backchannel, &channel_open, mode, cstat)
                                              : step::go_on;
        if (how == step::go_on) how = mode.after_select(readfds, writefds, cstat);
    }
    efree(readfds);
    efree(writefds);
    return how;
}

/* The back channel and the self-pipe, with the loop's handlers installed. */
void open_channels(unique_fd sv[2])
{
    int fds[2];
    if (open_backchannel(fds) == -1) error(1, _("unable to create sockets"));
    sv[0].reset(fds[0]);
    sv[1].reset(fds[1]);
    if (pipe_nonblock(signal_pipe) != 0) error(1, _("unable to create pipe"));
    for (const int signo : relayed_signals)
        (void)set_signal(signo, handler, 0);
}

/*
 * When the command's time is up, counted from now: a deadline of the
 * loop, not an alarm, so that no signal the caller sends can stand in for
 * it or hold it up.
 */
int64_t time_out_at(const struct command_details *details)
{
    if (!(details->flags & DETAIL_SET_TIMEOUT) || details->timeout <= 0) return -1;
    return monotonic_ms() + static_cast<int64_t>(details->timeout) * 1000;
}

/* What both modes do once their child runs, up to the end of the loop. */
void run_loop(exec_mode &mode, unique_fd sv[2], int maxfd, struct command_status *cstat)
{
    sv[1].reset();
    setlocale(LC_ALL, "C");
    (void)event_loop(mode, sv[0].get(), maxfd, cstat);
}

void exec_direct(const struct child_plan *plan, struct command_status *cstat)
{
    unique_fd sv[2];
    open_channels(sv);
    /* A front end that stopped itself passes the continue on to the command. */
    (void)set_signal(SIGCONT, handler, 0);
    /* What the terminal sends its foreground group, for a command in a session of its own. */
    const bool own_session = runs_as_another_user(plan->details);
    if (own_session) {
        (void)set_signal(SIGTSTP, handler, 0);
        (void)set_signal(SIGWINCH, handler, 0);
    }
    const pid_t command = fork_blocked([&] { exec_cmnd(plan, sv[1].get(), sv[0].get()); });
    if (command == -1) error(1, _("unable to fork"));

    direct_mode mode(command, sv[0].get(), own_session, time_out_at(plan->details));
    run_loop(mode, sv, sv[0].get() > signal_pipe[0] ? sv[0].get() : signal_pipe[0], cstat);
}

void exec_pty(const struct child_plan *plan, struct command_status *cstat)
{
    const struct command_details *details = plan->details;
    const char *utmp_user = nullptr;
    if (details->flags & DETAIL_SET_UTMP)
        utmp_user = (details->utmp_user && *details->utmp_user) ? details->utmp_user
                                                                : user_details.username;
    kelo_debug(8, "allocate pty for I/O logging");
    pty_setup(static_cast<uid_t>(details->euid), user_details.tty, utmp_user);

    unique_fd sv[2];
    open_channels(sv);
    int maxfd = sv[0].get() > signal_pipe[0] ? sv[0].get() : signal_pipe[0];
    int ends[2] = {sv[0].get(), sv[1].get()};
    const pid_t monitor = fork_pty(plan, ends, &maxfd);

    pty_mode mode(monitor, sv[0].get(), time_out_at(details));
    run_loop(mode, sv, maxfd, cstat);
    pty_close(cstat);
}

} // namespace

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

    struct child_plan plan;
    prepare_child(details, &plan);
    if (io_plugins.first != nullptr || (details->flags & DETAIL_USE_PTY))
        exec_pty(&plan, cstat);
    else
        exec_direct(&plan, cstat);

    /* Nobody is left to take what is still owed. */
    while (struct sigforward *sigfwd = sigfwd_list.first) {
        tq_remove(&sigfwd_list, sigfwd);
        efree(sigfwd);
    }
    return cstat->type == CS_ERRNO ? -1 : 0;
}
