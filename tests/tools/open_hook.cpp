/*
 * The file-opening hook of the policy lexer for the tools and tests: files
 * are opened plainly and closed by the lexer; every request is recorded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>

#include "tests/tools/keloers_dump.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/hooks.h"

std::vector<std::pair<std::string, bool>> dump_opened;

FILE *open_keloers(const char *path, bool doedit, bool *keepopen)
{
    dump_opened.emplace_back(path, doedit);
    *keepopen = false;
    FILE *fp = fopen(path, "r");
    /* The lexer reports an "#include" that fails; directory members are ours to report. */
    if (fp == nullptr && !doedit) warning("%s", path);
    return fp;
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
