/*
 * The hooks the policy language calls in keloers-sync (a test of the
 * rendering links its own): while the host's policy is checked with a new
 * replica, files are opened as kelo opens them (policy_check.h).
 */
#include "plugins/keloers/sync/hooks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/sync/policy_check.h"

FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    if (policy_check_running()) return policy_check_open(path, keepopen);
    *keepopen = false;
    if (!sync_includes_allowed()) {
        warningx(_("%s: the directory's rules may not include files"), path);
        errno = EPERM;
        return nullptr;
    }
    FILE *fp = fopen(path, "re");
    if (fp == nullptr && errno != ENOENT) warning("%s", path);
    return fp;
}

/* Include directories are followed only where plain includes are (the tests' policies). */
int open_keloers_dir(const char *path)
{
    if (policy_check_running()) return policy_check_open_dir(path);
    if (!sync_includes_allowed()) {
        warningx(_("%s: the directory's rules may not include files"), path);
        errno = EPERM;
        return -1;
    }
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FILE *open_keloers_at(int dirfd, const char *name, const char *path, bool *keepopen)
{
    if (policy_check_running()) return policy_check_open_at(dirfd, name, path, keepopen);
    struct stat sb;
    if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) {
        errno = ENOENT;
        return nullptr;
    }
    return open_keloers(path, false, keepopen);
}

void init_envtables(void) {}

int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}

/* Nothing of this program's is to be undone when the library gives up. */
void cleanup(int) {}
