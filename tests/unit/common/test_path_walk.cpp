/*
 * The path walk: links on the way are walked by hand, so the checks see
 * every directory a path really passes through, in order, with its path;
 * the kernel is never left to follow a link.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/path_walk.h"

namespace
{

namespace fs = std::filesystem;

/* Records what the walk showed it; refuses to enter one chosen directory. */
class recording_walk final : public path_walk
{
  public:
    // Holds the paths in the order of the calls, with " (last)" added when the walk says the
    // directory is the final one.
    std::vector<std::string> entered;
    std::vector<std::string> passed;
    // Compared with the bare path, without the suffix. A refused directory is recorded all the
    // same, so entered.back() shows where the walk stopped.
    std::string refuse;

    bool enter(int dirfd, const char *where, bool final) override
    {
        struct stat sb;
        EXPECT_EQ(0, fstat(dirfd, &sb));
        EXPECT_TRUE(S_ISDIR(sb.st_mode)) << where;
        entered.push_back(std::string(where) + (final ? " (last)" : ""));
        return where != refuse;
    }
    // Never refuses, so on the recorder's side only enter can end a walk.
    bool pass(const struct stat &sb) override
    {
        passed.push_back(S_ISLNK(sb.st_mode) ? "link" : "dir");
        return true;
    }
};

class PathWalk : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelo-walk-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        /* Without links of its own above: the recorded paths are the real ones. */
        root = fs::canonical(tmpl).string();
        fs::create_directories(root + "/a/b");
        fs::create_directories(root + "/c");
        std::ofstream(root + "/a/b/f") << "x";
    }
    void TearDown() override { fs::remove_all(root); }

    /* The last name and the directory it is in, by its inode, or the errno. */
    std::string walk(const std::string &path, recording_walk &w, bool follow_last = false)
    {
        char name[NAME_MAX + 1];
        // Cleared first, so that a refusal by enter reads as "errno 0" and is told apart from a
        // failed system call.
        errno = 0;
        const unique_fd dir = walk_path(path.c_str(), w, name, follow_last);
        if (!dir) return "errno " + std::to_string(errno);
        struct stat got, want;
        EXPECT_EQ(0, fstat(dir.get(), &got));
        // The empty string stands for the root itself. A directory that is none of these four,
        // such as "/", comes out as "elsewhere".
        for (const char *d : {"", "/a", "/a/b", "/c"}) {
            if (stat((root + d).c_str(), &want) == 0 && want.st_ino == got.st_ino)
                return std::string(name) + " in root" + d;
        }
        return std::string(name) + " elsewhere";
    }

    std::string root;
};

TEST_F(PathWalk, PlainPathEntersEveryDirectoryInOrder)
{
    recording_walk w;
    EXPECT_EQ("f in root/a/b", walk(root + "/a/b/f", w));
    // What comes before the root depends on where the scratch directory lies, so only the last
    // three entries are compared; this check keeps end() - 3 inside the vector.
    ASSERT_GE(w.entered.size(), 3u);
    const std::vector<std::string> tail(w.entered.end() - 3, w.entered.end());
    EXPECT_EQ((std::vector<std::string>{root, root + "/a", root + "/a/b (last)"}), tail);
    EXPECT_EQ("/", w.entered.front());
}

TEST_F(PathWalk, LinksOnTheWayAreWalkedWhereTheyLead)
{
    fs::create_symlink("a/b", root + "/rel");         /* relative */
    fs::create_symlink(root + "/a", root + "/c/abs"); /* absolute, from elsewhere */
    fs::create_symlink("../c", root + "/a/up");       /* through ".." */
    recording_walk w;
    // The target "a/b" is walked from the root, where the link lies, so the tail names root/a and
    // root/a/b and not root/rel.
    EXPECT_EQ("f in root/a/b", walk(root + "/rel/f", w));
    EXPECT_EQ((std::vector<std::string>{root, root + "/a", root + "/a/b (last)"}),
              std::vector<std::string>(w.entered.end() - 3, w.entered.end()));
    EXPECT_EQ(1, std::count(w.passed.begin(), w.passed.end(), "link"));

    /* The absolute link starts again at "/"; ".." climbs the real tree. */
    recording_walk w2;
    EXPECT_EQ("x in root/c", walk(root + "/c/abs/up/x", w2));
    EXPECT_EQ(2, std::count(w2.entered.begin(), w2.entered.end(), "/"));
    // root/a comes twice in a row: the link "up" is found there, and its target "../c" is then
    // walked from that same directory, up to the root and down to c.
    EXPECT_EQ((std::vector<std::string>{root + "/a", root + "/a", root, root + "/c (last)"}),
              std::vector<std::string>(w2.entered.end() - 4, w2.entered.end()));
}

TEST_F(PathWalk, ARefusedDirectoryStopsTheWalkEvenBehindALink)
{
    fs::create_symlink(root + "/a/b", root + "/c/link");
    recording_walk w;
    w.refuse = root + "/a";
    // The path as written never names root/a; only the link's target passes through it. No system
    // call failed, hence errno 0.
    EXPECT_EQ("errno 0", walk(root + "/c/link/f", w));
    EXPECT_EQ(root + "/a", w.entered.back());
}

TEST_F(PathWalk, TheLastNameIsFollowedOnlyWhenAskedTo)
{
    fs::create_symlink("a/b/f", root + "/last");
    fs::create_symlink("/", root + "/top");
    recording_walk w;
    EXPECT_EQ("last in root", walk(root + "/last", w));
    recording_walk w2;
    EXPECT_EQ("f in root/a/b", walk(root + "/last", w2, true));
    recording_walk w3;
    // A link to "/" leaves no last name to give back, so the name is "." and "/" itself is the
    // final directory.
    EXPECT_EQ(". elsewhere", walk(root + "/top", w3, true));
    EXPECT_EQ("/ (last)", w3.entered.back());
    /* A missing last name is the caller's to report. */
    recording_walk w4;
    EXPECT_EQ("none in root/c", walk(root + "/c/none/", w4, true));
}

TEST_F(PathWalk, FailuresOnTheWaySayWhy)
{
    fs::create_symlink("loop", root + "/loop");
    fs::create_symlink("missing", root + "/dangling");
    const std::string long_name(NAME_MAX + 1, 'n');
    // The first four fail at a name on the way, the fifth because the whole path is too long, the
    // last because there is no path at all.
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {root + "/loop/f", ELOOP},
        {root + "/dangling/f", ENOENT},
        {root + "/a/b/f/g", ENOTDIR},
        {root + "/" + long_name + "/f", ENAMETOOLONG},
        {"/" + std::string(PATH_MAX, 'p'), ENAMETOOLONG},
        {"", ENOENT},
    };
    for (const auto &c : cases) {
        recording_walk w;
        EXPECT_EQ("errno " + std::to_string(c.err), walk(c.path, w)) << c.path.substr(0, 80);
    }
}

TEST_F(PathWalk, RelativePathsStartInTheWorkingDirectory)
{
    const fs::path saved = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before TearDown
    // removes the root.
    fs::current_path(root);
    fs::create_symlink("../a", root + "/c/parent");
    recording_walk w;
    EXPECT_EQ("f in root/a/b", walk("c/parent/b//f", w));
    fs::current_path(saved);
    EXPECT_EQ(".", w.entered.front());
    // ".." out of "./c" gives "." again, not "./c/..", and the doubled slash counts as one.
    EXPECT_EQ("./a/b (last)", w.entered.back());
}

} // namespace
