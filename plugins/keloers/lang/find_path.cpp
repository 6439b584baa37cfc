/*
 * Executable look-up. The current directory is searched only after every
 * other element, whatever its place in the list, so that a "." early in a
 * caller's PATH cannot put a planted program before the system's.
 */
#include "plugins/keloers/lang/find_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/gettext.h"
#include "common/kelo_error.h"

namespace
{

char command[1024];

/* dir "/" name (or just name when dir is null) into command; fatal when it does not fit. */
void build(const char *dir, const char *name)
{
    int len = dir != nullptr ? snprintf(command, sizeof(command), "%s/%s", dir, name)
                             : snprintf(command, sizeof(command), "%s", name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(command))
        errorx(1, _("%s: %s"), name, strerror(ENAMETOOLONG));
}

} // namespace

const char *kelo_goodpath(const char *path, struct stat *sbp)
{
    if (path == nullptr || *path == '\0') return nullptr;
    struct stat sb;
    if (stat(path, &sb) != 0) return nullptr;
    if (!S_ISREG(sb.st_mode) || (sb.st_mode & 0111) == 0) {
        errno = EACCES;
        return nullptr;
    }
    if (sbp != nullptr) *sbp = sb;
    return path;
}

int find_path(const char *infile, const char **outfile, struct stat *sbp, const char *path,
              bool ignore_dot)
{
    if (strlen(infile) >= sizeof(command)) errorx(1, _("%s: %s"), infile, strerror(ENAMETOOLONG));

    if (strchr(infile, '/') != nullptr) {
        build(nullptr, infile);
        if (kelo_goodpath(command, sbp) == nullptr) return LOOKUP_MISSING;
        *outfile = command;
        return LOOKUP_FOUND;
    }
    if (path == nullptr) return LOOKUP_MISSING;

    bool checkdot = false, found = false;
    std::string dirs = path;
    for (size_t start = 0; start <= dirs.size() && !found;) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir == ".") {
            checkdot = true;
            continue;
        }
        build(dir.c_str(), infile);
        found = kelo_goodpath(command, sbp) != nullptr;
    }
    if (!found && checkdot) {
        build(".", infile);
        found = kelo_goodpath(command, sbp) != nullptr;
        if (found && ignore_dot) return LOOKUP_ONLY_DOT;
    }
    if (!found) return LOOKUP_MISSING;
    *outfile = command;
    return LOOKUP_FOUND;
}
