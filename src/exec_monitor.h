/*
 * The monitor: forked by fork_pty with the target's credentials, it owns
 * the pseudo-terminal as its session's controlling terminal, runs the
 * command in a process group of its own and reports stops and the final
 * status over the back channel.
 */
#ifndef KELO_EXEC_MONITOR_H
#define KELO_EXEC_MONITOR_H

#include <csignal>

#include "src/kelo.h"

/*
 * The signal mask the front end had before it blocked signals to fork the
 * monitor; the command gets it back just before it is executed.
 */
extern sigset_t monitor_saved_mask;

/* Does not return on the normal path; returns errno when it could not start. */
int exec_monitor(struct command_details *details, int backchannel);

#endif
