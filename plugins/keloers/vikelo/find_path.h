/*
 * Turning a program name into the path of an executable regular file.
 */
#ifndef KELOERS_VIKELO_FIND_PATH_H
#define KELOERS_VIKELO_FIND_PATH_H

#include <sys/stat.h>

#define LOOKUP_FOUND 0
#define LOOKUP_MISSING 1
#define LOOKUP_ONLY_DOT 2

/*
 * path itself if it names a regular file with an execute bit (its status
 * in *sbp when given), else null with errno set (EACCES for a file that is
 * not a regular executable one).
 */
const char *kelo_goodpath(const char *path, struct stat *sbp);

/*
 * Looks infile up: as given when it contains a "/", else in each element
 * of the colon-separated path, the current directory (an empty element or
 * ".") always last. A find sets *outfile to a static buffer that the next
 * call overwrites; one found only in the current directory while
 * ignore_dot is set gives LOOKUP_ONLY_DOT. Names that do not fit in the
 * buffer are fatal.
 */
int find_path(const char *infile, const char **outfile, struct stat *sbp, const char *path,
              bool ignore_dot);

#endif
