/*
 * Signal plumbing shared by the direct relay, the pseudo-terminal relay and
 * the monitor. Every handler only writes the signal number, one byte, to
 * the non-blocking self-pipe; the event loops read it and decide. Signals
 * owed to the monitor wait in sigfwd_list until the back channel is
 * writable. The command itself gets default dispositions back
 * (restore_signals, exec_child.cpp), whatever the invoker left us with,
 * except the ignoring of SIGHUP, SIGINT and SIGQUIT that save_signals found
 * at start-up.
 */
#ifndef KELO_SIGNALS_H
#define KELO_SIGNALS_H

#include <sys/types.h>
#include <csignal>
#include <cstdint>

#include "src/kelo.h"

struct signal_state {
    int signo;
    struct sigaction sa;
};

/* One signal still to be sent to the monitor. */
struct sigforward {
    struct sigforward *prev;
    struct sigforward *next;
    int signo;
};

struct sigforward_list {
    struct sigforward *first;
    struct sigforward *last;
};

/* The signals whose dispositions the command may get back from the caller. */
constexpr int saved_signal_count = 13;

/*
 * This process's self-pipe: both ends non-blocking and close-on-exec. The
 * front end makes it for the relay; the monitor, a copy of the front end,
 * makes one of its own in its place.
 */
extern int signal_pipe[2];
/* What the command gets back of the caller's dispositions; a terminator whose signo is -1. */
extern struct signal_state saved_signals[saved_signal_count + 1];
/* Front end only: the signals still owed to the monitor, oldest first. */
extern struct sigforward_list sigfwd_list;

/* Writes signo as one byte to signal_pipe[1]; errno is preserved. */
void handler(int signo);

/*
 * The one way the front end sets a disposition: fn for signo with flags
 * and mask (empty when null), the previous one stored in *old when asked.
 * 0, or -1 with errno.
 */
int set_signal(int signo, void (*fn)(int), int flags, const sigset_t *mask = nullptr,
               struct sigaction *old = nullptr);

/* 0, or -1 (both ends closed) when the pipe could not be made. */
int pipe_nonblock(int fds[2]);
/* At start-up, before any handler: which of the caller's ignores the command keeps. */
void save_signals(void);

/*
 * Every signal the front end neither passes on to the command nor acts on
 * itself is blocked, so that none of them (SIGVTALRM, SIGTRAP, SIGSYS, the
 * real-time ones, ...) can end it by its default action between two
 * writes of a record: at a prompt, while the policy logs, while a session
 * is recorded. The children it forks set their masks themselves. The
 * previous mask is stored in *old unless old is null.
 */
void hold_unhandled_signals(sigset_t *old);

void schedule_signal(int signo);
void forward_signals(int sock);

/*
 * The back channel between the front end and its child (the command in
 * direct mode, the monitor in pseudo-terminal mode): a connected pair of
 * sequenced-packet sockets carrying one command_status per message. Unlike
 * a datagram pair, a message queued for one end stays readable after the
 * other end has closed, whatever is sent to it meanwhile (a datagram
 * socket that sends to a closed peer loses its own receive queue), and the
 * reader sees end of file after the last one. sv[0] is the front end's.
 * 0, or -1 with errno.
 */
int open_backchannel(int sv[2]);
/* One record, never raising SIGPIPE; its size, or -1 with errno (not EINTR). */
ssize_t send_record(int sock, const struct command_status *rec);
/*
 * One record, flags as for recv (MSG_DONTWAIT): its size, 0 at end of
 * file (the other end closed and everything it sent is taken), or -1 with
 * errno (not EINTR). The reset a peer that closed with messages of ours
 * unread leaves behind is reported once, ahead of what is still queued:
 * it is skipped, so that nothing queued is missed.
 */
ssize_t recv_record(int sock, struct command_status *rec, int flags);

/* Milliseconds on the monotonic clock: the event loops' deadlines. */
int64_t monotonic_ms(void);

/*
 * Milliseconds until the earlier of two deadlines (monotonic_ms values, -1
 * for none), never below 0; -1 when neither is set. For select's time-out.
 */
int ms_until(int64_t a, int64_t b = -1);

/*
 * Ending a command that overstayed (a time-out, a plugin's refusal) or
 * that nobody watches any more: SIGHUP and SIGTERM at once, and SIGKILL
 * two seconds later if it is still there, to the process or, with
 * use_pgrp, to its process group. Nothing sleeps: the event loop waits for
 * the deadline with everything else it waits for and calls expire() when
 * it wakes, so signals, records and the command's end are still taken in
 * the meantime. A request while one is under way changes nothing, so a
 * flood of requests costs one grace period.
 */
class terminator
{
  public:
    void start(pid_t pid, bool use_pgrp);
    /* The command has been reaped: its pid may be another's from now on. */
    void forget() { kill_at_ = -1; }
    bool started() const { return started_; }
    /* When SIGKILL is due (monotonic_ms), -1 when it is not pending. */
    int64_t kill_at() const { return kill_at_; }
    /* Sends SIGKILL once it is due. */
    void expire();

    static constexpr int64_t grace_ms = 2000;

  private:
    void send(int signo) const;

    pid_t pid_ = -1;
    bool use_pgrp_ = false;
    bool started_ = false;
    int64_t kill_at_ = -1;
};

#endif
