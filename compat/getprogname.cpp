/*
 * glibc has no getprogname/setprogname. The name is set once from argv[0]
 * at start; until then messages go out under the front end's name.
 */
#include "compat/compat.h"

#include <cstring>

namespace
{
const char *progname = nullptr;
}

void setprogname(const char *name)
{
    if (name == nullptr) return;
    const char *slash = std::strrchr(name, '/');
    progname = slash != nullptr ? slash + 1 : name;
}

const char *getprogname(void)
{
    return progname != nullptr && *progname != '\0' ? progname : "kelo";
}
