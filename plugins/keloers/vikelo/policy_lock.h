/*
 * Keeping two editors of one policy file apart, without letting anyone
 * who may merely read the file keep root out.
 *
 * A POSIX lock on the policy file itself will not do: a read lock needs
 * only a descriptor opened for reading, and it blocks the write lock an
 * editor takes, so any reader of a 0444 include could lock vikelo out.
 * Root's editors therefore lock a file of their own instead, one per
 * policy file, in a directory that root alone may enter; only another
 * root process can hold it. A lock on the policy file is still honoured
 * when it is a write lock (its holder opened the file for writing), and
 * vikelo takes one itself where it can, for other programs that look.
 * A caller without root cannot reach that directory; its edits of its
 * own file lock the file itself, as they always did.
 */
#ifndef KELOERS_VIKELO_POLICY_LOCK_H
#define KELOERS_VIKELO_POLICY_LOCK_H

#include "plugins/keloers/vikelo/vikelo.h"

/* Edit mode: holds sp's lock for the life of the process, or stops with "busy". */
void lock_for_edit(keloersfile &sp);

/*
 * Check-only mode: stops with "busy" when an editor or a writer holds sp;
 * takes no lock, creates nothing and never waits.
 */
void check_unlocked(const keloersfile &sp);

#endif
