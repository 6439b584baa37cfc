/*
 * Edit mode's credential switch, shared with its tests.
 */
#ifndef KELO_KELO_EDIT_H
#define KELO_KELO_EDIT_H

#include <sys/types.h>

/*
 * Changes the effective ids only: towards root the user id first, towards
 * another user the groups first and the user id last. ngroups -1 keeps the
 * supplementary groups. Any failure is fatal. errno is left as it was, so
 * a warning right after a switch still shows the preceding error.
 */
void switch_user(uid_t euid, gid_t egid, int ngroups, const gid_t *groups);

#endif
