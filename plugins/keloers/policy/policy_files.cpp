/*
 * Which files make up the policy, so that keloedit never edits one: the
 * main file, every file it includes, and anything in an include
 * directory (a file created there becomes policy at the next parse).
 * Those are changed with vikelo, which checks the whole before it installs
 * any of it; keloedit would write them unchecked, as root.
 *
 * Files are compared by device and inode, so another name for the same
 * file (a hard link, a path through a symbolic link, "..") is the same
 * file; a file that does not exist yet is judged by its directory.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

bool same_file(const struct stat &a, const char *path)
{
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* The directory part of path ("." for a bare name, "/" for one right under the root). */
std::string parent_of(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

bool is_policy_file(const std::string &path)
{
    const std::vector<parse_source> &sources = parse_sources();
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        if (same_file(sb, policy_config.keloers_path.c_str())) return true;
        for (const parse_source &src : sources)
            if (!src.directory && same_file(sb, src.path.c_str())) return true;
    }
    if (stat(parent_of(path).c_str(), &sb) != 0) return false;
    for (const parse_source &src : sources)
        if (src.directory && same_file(sb, src.path.c_str())) return true;
    return false;
}

} // namespace

std::string edited_policy_file(const std::vector<std::string> &files)
{
    /* A relative name is taken from the working directory, the caller's, as kelo takes it. */
    for (const std::string &file : files)
        if (is_policy_file(file)) return file;
    return "";
}
