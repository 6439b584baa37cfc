/*
 * The log directory tree, walked and created through descriptors.
 *
 * Invariant: every directory on the way from "/" to a session, and every
 * file of a session, passes the trust check (common/trust.h) on its open
 * descriptor: owned by root and writable by nobody else. A symbolic link
 * on the way to the log directory is followed only to what passes the
 * same check; the log directory itself and everything below it are
 * opened with O_NOFOLLOW, never through a link.
 * What this code creates is root:root, directories 0700 and files 0600,
 * whatever the caller's umask and group. A session's directory and files
 * are created exclusively, so two sessions never share one.
 */
#ifndef KELOERS_IO_FILES_H
#define KELOERS_IO_FILES_H

#include <string>

#include "common/unique_fd.h"

/*
 * Opens the absolute directory path, creating the components that are
 * missing. Empty with a message in why (naming the path) on failure.
 */
unique_fd io_open_dir(const std::string &path, std::string &why);

/*
 * Creates the session directory rel below dirfd: its leading components
 * as in io_open_dir, the last one new. When the last one exists already,
 * "-1", "-2" ... are tried after it (rel is updated to the name used), or,
 * without alternatives, the result is empty with errno EEXIST.
 */
unique_fd io_make_session_dir(int dirfd, std::string &rel, std::string &why,
                              bool alternatives = true);

/* Creates the new file name in dirfd, 0600 root:root, open for writing. */
unique_fd io_create_file(int dirfd, const char *name, std::string &why);

/*
 * How long a lock held by another session is waited for. Its holders hold
 * it only where their callers cannot stop them (common/caller_shield.h), so
 * this bounds a wait on the disk, not on a caller.
 */
inline constexpr int io_lock_wait_ms = 10000;

/*
 * Opens the file name in dirfd for reading and writing, creating it
 * (0600 root:root) when it is missing; an existing one must be a regular
 * file with one link, owned by root and writable by nobody else. Empty
 * with a message in why on failure.
 */
unique_fd io_open_private(int dirfd, const char *name, const std::string &path, std::string &why);

/* Takes fd's write lock, waiting at most wait_ms; false with a message in why. */
bool io_lock(int fd, const std::string &path, std::string &why, int wait_ms = io_lock_wait_ms);

/* io_open_private, then io_lock. */
unique_fd io_open_locked(int dirfd, const char *name, const std::string &path, std::string &why,
                         int wait_ms = io_lock_wait_ms);

/* The system's text for errno, as "path: text". */
std::string io_errno_text(const std::string &path, int err);

#endif
