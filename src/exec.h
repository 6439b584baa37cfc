/*
 * Signal plumbing shared by the direct relay, the pseudo-terminal relay and
 * the monitor. Every handler only writes the signal number, one byte, to
 * the non-blocking self-pipe; the event loops read it and decide. Signals
 * owed to the monitor wait in sigfwd_list until the back channel is
 * writable. The command itself gets default dispositions back through
 * restore_signals, whatever the invoker left us with, except the ignoring
 * of SIGHUP, SIGINT and SIGQUIT that save_signals found at start-up.
 */
#ifndef KELO_EXEC_H
#define KELO_EXEC_H

#include <sys/types.h>
#include <csignal>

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

/* Both ends non-blocking and close-on-exec; the monitor makes its own. */
extern int signal_pipe[2];
/* 13 signals and a terminator whose signo is -1. */
extern struct signal_state saved_signals[];
extern struct sigforward_list sigfwd_list;

/* Writes signo as one byte to signal_pipe[1]; errno is preserved. */
void handler(int signo);
/* Installs fn for signo with an empty mask and the given flags. */
int install_handler(int signo, void (*fn)(int), int flags);

/* 0, or -1 (both ends closed) when the pipe could not be made. */
int pipe_nonblock(int fds[2]);
/* At start-up, before any handler: which of the caller's ignores the command keeps. */
void save_signals(void);
/* In the command's process: every signal at its default, but for those ignores. */
void restore_signals(void);

void schedule_signal(int signo);
void forward_signals(int sock);
/*
 * 1: pipe drained, keep going; 0: the command is finished; -1: read error,
 * or in pseudo-terminal mode the monitor is gone (cstat says ECONNRESET
 * until a final record it left on the back channel is taken).
 */
int handle_signals(int fd, pid_t child, int log_io, struct command_status *cstat);

/* Direct mode: forks the command; returns its pid, never returns in the child. */
pid_t fork_cmnd(struct command_details *details, int sv[2]);

/*
 * Closes every descriptor from lowfd up except keep, so that a close-on-exec
 * channel that reports an execution failure survives the policy's closefrom.
 */
void closefrom_except(int lowfd, int keep);

/*
 * The only code of the direct child between fork and exec: it never
 * returns. sv[1] is the back channel end on which an execution failure is
 * reported. Call it with every signal blocked; the command starts with
 * default dispositions and an empty mask.
 */
[[noreturn]] void exec_cmnd(struct command_details *details, int sv[2]);

#endif
