/*
 * Fuzzes the path walk with the input as a path and the links of a small
 * tree: the first line is the path, walked from the tree's top, and each
 * further line "name=text" makes the link name (in the top, or in a/ when
 * the name starts with "a/") say text. Whatever links say, the walk must
 * end without a crash or overrun, and every directory it shows must be the
 * one its reported path names: a wrong path there would make the checks
 * of edit mode and plugin loading judge one directory by another's name.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_walk.h"

void cleanup(int) {}

namespace
{

std::string top;
std::vector<std::string> links;

class checking_walk final : public path_walk
{
  public:
    bool enter(int dirfd, const char *where, bool) override
    {
        struct stat got, named;
        if (fstat(dirfd, &got) != 0 || !S_ISDIR(got.st_mode)) __builtin_trap();
        /* Directories come and go under /proc; only a name that resolves is compared. */
        if (stat(where, &named) == 0 && (named.st_dev != got.st_dev || named.st_ino != got.st_ino))
            __builtin_trap();
        return ++entered < 200;
    }
    int entered = 0;
};

void remove_tree()
{
    for (const auto &l : links)
        unlink((top + "/" + l).c_str());
    unlink((top + "/a/b/f").c_str());
    rmdir((top + "/a/b").c_str());
    rmdir((top + "/a").c_str());
    rmdir(top.c_str());
}

/* The walk starts relative paths in the tree, so the harness works in it: give libFuzzer absolute
 * paths. */
void make_tree()
{
    char tmpl[] = "/tmp/kelo-fuzz-walk-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    top = tmpl;
    if (mkdir((top + "/a").c_str(), 0755) != 0 || mkdir((top + "/a/b").c_str(), 0755) != 0 ||
        chdir(top.c_str()) != 0)
        abort();
    const int fd = open("a/b/f", O_WRONLY | O_CREAT, 0644);
    if (fd != -1) close(fd);
    atexit(remove_tree);
}

/* A link name that stays in the tree: one plain name, in the top or in a/. */
bool plain_name(std::string_view name)
{
    std::string_view base = name.starts_with("a/") ? name.substr(2) : name;
    return !base.empty() && base.size() < 32 && base.find('/') == std::string_view::npos &&
           base != "." && base != ".." && base != "a" && base != "b" &&
           base.find('\0') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (top.empty()) make_tree();
    for (const auto &l : links)
        unlink(l.c_str());
    links.clear();

    std::string_view in(reinterpret_cast<const char *>(data), size);
    const size_t eol = in.find('\n');
    const std::string path(in.substr(0, eol));
    if (path.find('\0') != std::string::npos) return 0;
    in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
    while (!in.empty()) {
        const size_t end = in.find('\n');
        const std::string_view line = in.substr(0, end);
        in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || !plain_name(line.substr(0, eq))) continue;
        const std::string name(line.substr(0, eq)), text(line.substr(eq + 1));
        if (text.empty() || text.find('\0') != std::string::npos) continue;
        if (symlink(text.c_str(), name.c_str()) == 0) links.push_back(name);
    }

    checking_walk walk;
    char name[NAME_MAX + 1];
    const unique_fd dir = walk_path(path.c_str(), walk, name, (size & 1) != 0);
    if (dir) {
        struct stat sb;
        if (fstat(dir.get(), &sb) != 0 || !S_ISDIR(sb.st_mode)) __builtin_trap();
        if (name[0] == '\0' || std::string_view(name).find('/') != std::string_view::npos)
            __builtin_trap();
    }
    return 0;
}
