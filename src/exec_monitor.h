/*
 * The monitor: forked by fork_pty with the target's credentials, it owns
 * the pseudo-terminal as its session's controlling terminal, runs the
 * command in a process group of its own and reports stops and the final
 * status over the back channel.
 */
#ifndef KELO_EXEC_MONITOR_H
#define KELO_EXEC_MONITOR_H

struct child_plan;

/* Does not return on the normal path; returns errno when it could not start. */
int exec_monitor(const struct child_plan *plan, int backchannel);

#endif
