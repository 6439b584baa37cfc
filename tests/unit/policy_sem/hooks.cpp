/*
 * What a program linking the policy language must supply, in the plain
 * form the tests need: no clean-up, no environment tables, a group plugin
 * whose answers a test can set, and policy files opened read-only.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>

#include "tests/unit/policy_sem/hooks.h"
#include "plugins/keloers/lang/hooks.h"

int group_plugin_answer = 0;
std::string group_plugin_last_query;

void cleanup(int) {}

void init_envtables(void) {}

int group_plugin_query(const char *user, const char *group, const struct passwd *)
{
    group_plugin_last_query = std::string(user != nullptr ? user : "") + ":" + group;
    return group_plugin_answer;
}

FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    if (keepopen != nullptr) *keepopen = false;
    return fopen(path, "r");
}

/* Directories and their files are opened plainly too; what is no regular file is passed over. */
int open_keloers_dir(const char *path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FILE *open_keloers_at(int dirfd, const char *name, const char *path, bool *keepopen)
{
    struct stat sb;
    if (fstatat(dirfd, name, &sb, 0) != 0 || !S_ISREG(sb.st_mode)) {
        errno = ENOENT;
        return nullptr;
    }
    return open_keloers(path, false, keepopen);
}
