/*
 * Walking a path one name at a time on directory descriptors, without
 * ever letting the kernel follow a symbolic link on its own: a link met on
 * the way is read and its target walked in its place. So every directory
 * the path passes through, those a link leads into included, is shown to
 * the caller before anything is looked up in it, and a link can lead
 * nowhere the caller's checks have not seen.
 *
 * Nothing here allocates or throws: the walk may run between fork and exec.
 */
#ifndef KELO_PATH_WALK_H
#define KELO_PATH_WALK_H

#include <sys/stat.h>

#include "common/unique_fd.h"

/* What a walk checks; the defaults open with the process's ids and let everything pass. */
class path_walk
{
  public:
    /* Opens name below dirfd; flags hold O_PATH and O_NOFOLLOW or O_DIRECTORY. */
    virtual int open_at(int dirfd, const char *name, int flags);
    /*
     * Each directory reached, before a name is looked up in it. where is
     * its path as walked (links replaced by what they lead to); final says
     * that the name to be looked up is the path's last. False stops the
     * walk.
     */
    virtual bool enter(int dirfd, const char *where, bool final) = 0;
    /* Each entry on the way (a directory or a link), before it is used; false stops. */
    virtual bool pass(const struct stat &sb);

  protected:
    ~path_walk() = default;
};

/* Symbolic links one walk follows at most, as the kernel does. */
constexpr int max_walk_links = 40;

/*
 * Walks path to the directory that holds its last name and returns that
 * directory; the last name goes into name (room for NAME_MAX + 1 bytes,
 * "." for "/"). Trailing slashes are ignored. With follow_last a last
 * name that is a symbolic link is walked as well, else it is left to the
 * caller to open. An empty owner means failure: errno is set, or the walk
 * stopped because enter or pass said no.
 */
unique_fd walk_path(const char *path, path_walk &walk, char *name, bool follow_last);

/*
 * The same, with a relative path (and relative links met at its start)
 * walked from the directory dirfd, whose path where is shown for it; an
 * absolute path starts at "/" as above.
 */
unique_fd walk_path_at(int dirfd, const char *where, const char *path, path_walk &walk, char *name,
                       bool follow_last);

#endif
