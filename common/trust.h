/*
 * The one check of everything root trusts: the front end's configuration,
 * the plugins, the ban library, the policy and every file and directory it
 * includes, env_file, lecture_file, the logfile, and the session and
 * time-stamp stores.
 *
 * Something is trusted when it and every directory from "/" down to it are
 * owned by root and writable by nobody else: then nobody but root can have
 * put it there, replaced it, or renamed a directory above it. A symbolic
 * link is followed only from a directory that passed, and what it leads to
 * is walked and checked again from the start of its text. The object
 * itself may belong to one designated owner instead of root (the
 * time-stamp store's); a directory on the way never.
 *
 * Every check is made on an open descriptor, and the caller goes on with
 * that descriptor: no name is resolved a second time. What is read follows
 * a trusted link at its last name; what is written or created never does
 * (O_NOFOLLOW), and a new file is created exclusively.
 *
 * Nothing here allocates, throws or prints, so the ban library can be
 * checked in the command's child after chroot. A refusal comes back as a
 * trust_report, and each caller words it in its own text domain.
 */
#ifndef KELO_TRUST_H
#define KELO_TRUST_H

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>

#include "common/unique_fd.h"

/* What is wrong with something root was about to trust. */
enum class trust_fault : unsigned char {
    none,
    owner,          /* owned by another user than root (or the designated owner) */
    writable,       /* writable by its group or by others */
    not_regular,    /* not a regular file */
    not_directory,  /* not a directory, where one is needed */
    link,           /* a symbolic link where none may be followed */
    too_many_links, /* more symbolic links than one walk follows */
    relative,       /* a relative path, which the caller's working directory would decide */
    missing,        /* not there, while everything above it passed */
    system,         /* a system call failed: err says why */
};

struct trust_report {
    trust_fault fault;
    int err;         /* the errno of a system fault */
    uid_t uid;       /* the owner found, for an owner fault */
    bool on_the_way; /* the fault is a directory's on the way, not the object's own */
    bool linked;     /* a symbolic link was followed to reach it */
    /*
     * What is at fault: a directory on the way by its path as walked (links
     * replaced by what they lead to), else the object by the name the caller
     * gave it.
     */
    char shown[PATH_MAX];
};

enum class trust_type : unsigned char { file, directory };

/*
 * The check itself, on what fstat said: the type, then the owner (root,
 * or owner), then that neither group nor others may write.
 */
trust_fault trust_stat(const struct stat &sb, trust_type type, uid_t owner = 0);

/*
 * Opens the regular file path for reading, without blocking (a FIFO never
 * hangs the open; a device is never opened), after the full check.
 */
unique_fd trust_open_file(const char *path, trust_report &r, uid_t owner = 0);

/* Opens the directory path for reading (listing, or *at calls), after the full check. */
unique_fd trust_open_dir(const char *path, trust_report &r, uid_t owner = 0);

/*
 * Opens the regular file name in the trusted directory dirfd, which the
 * caller shows as dirshown, as trust_open_file does; a link there is
 * followed only to what passes from there on.
 */
unique_fd trust_open_file_at(int dirfd, const char *dirshown, const char *name, trust_report &r,
                             uid_t owner = 0);

/*
 * The trusted directory that holds path's last name, which goes into name
 * (room for NAME_MAX + 1 bytes; "." for "/"); that last name is not
 * followed. With create_mode, directories missing on the way are made
 * with that mode, owned by root.
 */
unique_fd trust_open_parent(const char *path, char *name, trust_report &r, mode_t create_mode = 0);

/* Whether trust_open_at may, or must, create the file. */
enum class trust_create : unsigned char { never, if_missing, always };

/*
 * Opens name in the trusted directory dirfd (shown as shown) with flags
 * (the access mode, O_APPEND, O_TRUNC), never through a symbolic link,
 * and checks it as a regular file of root or owner. A file it creates is
 * made exclusively and given owner, group root and mode, whatever the
 * caller's umask and group; *created says whether it did. O_TRUNC is
 * applied only once the file has passed.
 */
unique_fd trust_open_at(int dirfd, const char *name, const char *shown, int flags,
                        trust_create create, mode_t mode, trust_report &r, uid_t owner = 0,
                        bool *created = nullptr);

/*
 * Opens the directory name in the trusted directory dirfd, never through
 * a symbolic link, and checks it as a directory of root or owner. With
 * create_mode a missing one is made, given owner, group root and that
 * mode; *created says whether it was.
 */
unique_fd trust_dir_at(int dirfd, const char *name, const char *shown, mode_t create_mode,
                       trust_report &r, uid_t owner = 0, bool *created = nullptr);

/*
 * A store's directory: path, whose last name must not be a link, created
 * with mode and owner if missing (trust_dir_at), the directories missing
 * on the way with parents_mode (trust_open_parent).
 */
unique_fd trust_make_dir(const char *path, mode_t parents_mode, mode_t mode, trust_report &r,
                         uid_t owner = 0, bool *created = nullptr);

/*
 * A log: path opened for appending, never through a link at its last
 * name, created exclusively (root's, with mode) when missing.
 */
unique_fd trust_append(const char *path, mode_t mode, trust_report &r);

#endif
