/*
 * Whether a file is root's alone: the file and every directory from "/"
 * down to it owned by root (or another owner the caller names) and
 * writable by nobody else, symbolic links followed only from a directory
 * that passed and only to targets that pass the same walk.
 *
 * The walk is made on descriptors, one component at a time, and hands
 * back a descriptor of what it checked, so that the file used is the file
 * checked. No sticky-bit exception: a root file in /tmp is not root's
 * alone.
 *
 * This is the editor's own check until the toolset has one for every
 * file root trusts; each of its two uses (the editor, the directory of a
 * new include) goes through one function below.
 */
#ifndef KELOERS_VIKELO_TRUSTED_PATH_H
#define KELOERS_VIKELO_TRUSTED_PATH_H

#include <string>

#include <sys/types.h>

#include "common/unique_fd.h"

enum class trust_fault {
    none,
    missing,      /* a component does not exist (errno ENOENT) */
    not_owned,    /* owned by another user */
    writable,     /* writable by group or others */
    not_dir,      /* a component on the way is not a directory */
    not_file,     /* the file is not a regular file */
    not_exec,     /* the file has no execute bit */
    loop,         /* too many symbolic links */
    system_error, /* a system call failed; errno in err */
};

struct trust_result {
    trust_fault fault = trust_fault::none;
    std::string where; /* the component at fault, as reached */
    int err = 0;
};

/*
 * The editor at path (absolute, or relative to the working directory):
 * an O_PATH descriptor of the regular, executable, root-owned file that
 * was checked, or an empty one with the fault in why.
 */
unique_fd open_trusted_editor(const char *path, trust_result &why);

/*
 * The directory at path, for creating a file in it: an O_PATH descriptor,
 * or an empty one with the fault in why. The directories may also belong
 * to the caller's real uid when that is not root (a caller editing a file
 * of its own).
 */
unique_fd open_trusted_directory(const char *path, trust_result &why);

/* The fault as the end of a sentence ("is not owned by root"), translated. */
const char *trust_fault_text(const trust_result &why);

#endif
