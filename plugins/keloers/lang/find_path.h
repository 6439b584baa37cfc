/*
 * Turning a program name into the path of an executable regular file: a
 * name with a "/" is taken as it is, any other is searched along a list of
 * directories in which the current directory (an empty element or ".") is
 * always tried last, and may be refused.
 */
#ifndef KELOERS_FIND_PATH_H
#define KELOERS_FIND_PATH_H

#include "common/unique_fd.h"

struct stat;

#define LOOKUP_FOUND 0
#define LOOKUP_MISSING 1
#define LOOKUP_ONLY_DOT 2

/* path itself when it names an executable regular file, else null (errno EACCES or stat's). */
const char *kelo_goodpath(const char *path, struct stat *sbp);

/*
 * The same check made on the file itself: path opened once, for nothing
 * but executing it (O_PATH, close-on-exec, so that a name switched to a
 * device or a FIFO opens nothing), and the descriptor, with *sbp its
 * status, when it is an executable regular file. Empty otherwise (errno
 * EACCES or open's).
 */
unique_fd kelo_goodfd(const char *path, struct stat *sbp);

/*
 * LOOKUP_FOUND with *outfile pointing at the path found (a static buffer,
 * valid until the next call), LOOKUP_MISSING, or LOOKUP_ONLY_DOT when only
 * the current directory has it and ignore_dot is set. A name or a built
 * path of 1024 bytes or more is fatal.
 *
 * With fdp, every candidate is tried with kelo_goodfd instead of by name,
 * and the one found is *fdp: the file found is the file opened, whatever
 * its name points to later.
 */
int find_path(const char *infile, const char **outfile, struct stat *sbp, const char *path,
              bool ignore_dot, unique_fd *fdp = nullptr);

#endif
