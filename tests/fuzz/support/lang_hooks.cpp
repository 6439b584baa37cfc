/*
 * The hooks of the policy language for harnesses that parse no policy
 * file: no clean-up, no environment tables, no group plugin, and no file
 * that opens.
 */
#include <cerrno>
#include <cstdio>

#include "plugins/keloers/lang/hooks.h"

void cleanup(int) {}
void init_envtables(void) {}

int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}

FILE *open_keloers(const char *, bool, bool *keepopen)
{
    *keepopen = false;
    errno = ENOENT;
    return nullptr;
}

int open_keloers_dir(const char *)
{
    errno = ENOENT;
    return -1;
}

FILE *open_keloers_at(int, const char *, const char *, bool *keepopen)
{
    *keepopen = false;
    errno = ENOENT;
    return nullptr;
}
