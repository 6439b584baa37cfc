/*
 * The shared language's hooks that the editor answers trivially: it keeps
 * no environment tables and loads no group plugin, so a group the group
 * database does not know never matches. Files are opened by open_keloers
 * (keloers_file.cpp).
 */
#include "plugins/keloers/lang/hooks.h"

void init_envtables(void) {}

int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}
