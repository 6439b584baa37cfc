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
#include <fcntl.h>
#include <string>

#include "common/gettext.h"
#include "common/kelo_error.h"

namespace
{

char command[1024];

/* An executable regular file, by its status. */
bool executable(const struct stat &sb)
{
    return S_ISREG(sb.st_mode) && (sb.st_mode & 0111) != 0;
}

/* The candidate in command, checked by name or, with fdp, opened and checked on the descriptor. */
bool good(struct stat *sbp, unique_fd *fdp)
{
    if (fdp == nullptr) return kelo_goodpath(command, sbp) != nullptr;
    *fdp = kelo_goodfd(command, sbp);
    return fdp->valid();
}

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
    if (!executable(sb)) {
        errno = EACCES;
        return nullptr;
    }
    if (sbp != nullptr) *sbp = sb;
    return path;
}

unique_fd kelo_goodfd(const char *path, struct stat *sbp)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return unique_fd();
    }
    unique_fd fd = open_fd(path, O_PATH);
    struct stat sb;
    if (!fd) return fd;
    if (fstat(fd.get(), &sb) != 0) return unique_fd();
    if (!executable(sb)) {
        errno = EACCES;
        return unique_fd();
    }
    if (sbp != nullptr) *sbp = sb;
    return fd;
}

int find_path(const char *infile, const char **outfile, struct stat *sbp, const char *path,
              bool ignore_dot, unique_fd *fdp)
{
    if (strlen(infile) >= sizeof(command)) errorx(1, _("%s: %s"), infile, strerror(ENAMETOOLONG));

    if (strchr(infile, '/') != nullptr) {
        build(nullptr, infile);
        if (!good(sbp, fdp)) return LOOKUP_MISSING;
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
        found = good(sbp, fdp);
    }
    if (!found && checkdot) {
        build(".", infile);
        found = good(sbp, fdp);
        if (found && ignore_dot) {
            if (fdp != nullptr) fdp->reset();
            return LOOKUP_ONLY_DOT;
        }
    }
    if (!found) return LOOKUP_MISSING;
    *outfile = command;
    return LOOKUP_FOUND;
}
