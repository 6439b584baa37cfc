/*
 * The hooks the policy language calls in keloers-sync (a test links its own).
 */
#include "plugins/keloers/sync/hooks.h"

#include <cerrno>
#include <cstdio>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/hooks.h"

FILE *open_keloers(const char *path, bool, bool *keepopen)
{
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

void init_envtables(void) {}

int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}

/* Nothing of this program's is to be undone when the library gives up. */
void cleanup(int) {}
