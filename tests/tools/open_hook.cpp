/*
 * The file-opening hook of the policy lexer for the tools and tests: files
 * are opened plainly and closed by the lexer; every request is recorded.
 */
#include <fcntl.h>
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

/* Directories and their files are opened plainly too, by path. */
int open_keloers_dir(const char *path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FILE *open_keloers_at(int, const char *, const char *path, bool *keepopen)
{
    return open_keloers(path, false, keepopen);
}
