/*
 * Configuration-line reading, time stamps and advisory locks.
 */
#ifndef KELO_FILEOPS_H
#define KELO_FILEOPS_H

#include <cstdio>
#include <sys/time.h>

/* lock_file's lockit values */
#define KELO_LOCK 1   /* wait for the lock */
#define KELO_TLOCK 2  /* try once */
#define KELO_UNLOCK 4 /* any other value releases */

/*
 * The next line of fp with the comment ("#" on) and trailing white space
 * cut and leading blanks skipped; "" for a blank or comment-only line,
 * null at end of file or on a read error. Points into one static 2048-byte
 * buffer that the next call overwrites; a longer line is cut to its first
 * 2047 bytes and the rest of it skipped.
 */
char *kelo_parseln(FILE *fp);

/*
 * Sets access and modification time to *tvp, or to now when tvp is null,
 * through fd when it is not -1, else through path; -1 when neither is
 * given. Returns the system call's result.
 */
int touch(int fd, const char *path, const struct timeval *tvp);

/*
 * A write lock on the whole of fd's file (a POSIX record lock, the
 * process's), or its release; true on success, errno on failure.
 */
bool lock_file(int fd, int lockit);

#endif
