/*
 * The kernel half of the execution ban: a system-call filter that the
 * process about to become the command installs on itself, so that the
 * command and everything it starts can execute no program, whatever the
 * loader makes of the command (static, set-user-id, with file
 * capabilities, or a library it does not preload).
 */
#ifndef KELO_EXEC_BAN_H
#define KELO_EXEC_BAN_H

/*
 * Installs the filter. From then on the only exec the kernel lets through
 * is one whose path is the slot that exec_slot_path hands out: with
 * by_descriptor an execveat with AT_EMPTY_PATH (the command is executed
 * by the descriptor the policy approved), else an execve. False with
 * errno when the filter could not be installed. Root only (no
 * no_new_privs is set, so that a set-user-id command keeps its rights).
 * Async-signal-safe.
 */
bool install_exec_filter(bool by_descriptor);

/*
 * The path for the exec: path itself without the filter, else path copied
 * into the one slot the filter allows (null with ENAMETOOLONG when it does
 * not fit; the empty path for execveat fits). Async-signal-safe.
 */
const char *exec_slot_path(const char *path);

#endif
