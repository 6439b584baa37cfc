/*
 * Whether the language may open included files: the switch render.cpp
 * turns off while it checks the directory's rules.
 */
#include "plugins/keloers/sync/hooks.h"

namespace
{
bool includes_allowed = true;
}

bool sync_allow_includes(bool allow)
{
    bool old = includes_allowed;
    includes_allowed = allow;
    return old;
}

bool sync_includes_allowed(void)
{
    return includes_allowed;
}
