/*
 * Signals of the editor. The handlers only write the signal's number to a
 * self-pipe; the program acts on it where it waits (for standard input or
 * for a child) and at the points between the steps of an edit, so a
 * signal never interrupts an installation half way.
 */
#ifndef KELOERS_VIKELO_SIGNALS_H
#define KELOERS_VIKELO_SIGNALS_H

#include <sys/types.h>

/* Catches SIGTERM, SIGHUP, SIGINT and SIGQUIT (and SIGCHLD, to wait for children). */
void setup_signals(void);
/* Ends the program (cleanup, message, exit status signo) if one of them arrived. */
void check_signals(void);
/* Waits until fd can be read (or is at its end), checking signals meanwhile. */
void wait_readable(int fd);
/*
 * Waits for child pid: its wait status, or -1. SIGTERM and SIGHUP are
 * passed on to the child and end the program once it has ended; SIGINT
 * and SIGQUIT come from the keyboard, which belongs to the child.
 */
int wait_child(pid_t pid, int *status);
/* For the child between fork and exec: the default dispositions again. */
void reset_signals(void);

[[noreturn]] void quit(int signo);

#endif
