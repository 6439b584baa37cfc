/*
 * Executable look-up: the current directory is tried last and can be
 * refused, only an empty element or "." stands for it, and anything but an
 * executable regular file counts as missing.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/find_path.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace fs = std::filesystem;

namespace
{

class FindPath : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "vikelo_find.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        old_cwd = fs::current_path();
        fs::create_directories(root / "cwd");
        fs::current_path(root / "cwd");
    }
    void TearDown() override
    {
        fs::current_path(old_cwd);
        fs::remove_all(root);
    }
    /* An executable (or, with mode, any) file at root/rel. */
    std::string program(const std::string &rel, mode_t mode = 0755)
    {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        chmod(p.c_str(), mode);
        return p.string();
    }
    std::string dir(const std::string &rel) { return (root / rel).string(); }

    /* find_path's result and the path it found ("" when none). */
    std::pair<int, std::string> find(const char *name, const std::string &path, bool ignore_dot)
    {
        const char *out = nullptr;
        int rc = find_path(name, &out, nullptr, path.c_str(), ignore_dot);
        return {rc, out != nullptr ? out : ""};
    }

    fs::path root, old_cwd;
};

} // namespace

TEST_F(FindPath, TheCurrentDirectoryComesLastAndCanBeRefused)
{
    program("cwd/prog");
    std::string path = dir("a") + "::" + dir("b");
    EXPECT_EQ(find("prog", path, false), std::make_pair(LOOKUP_FOUND, std::string("./prog")));
    EXPECT_EQ(find("prog", path, true).first, LOOKUP_ONLY_DOT);

    /* Found both here (through ".") and in a later element: the later element wins. */
    std::string later = program("b/prog");
    EXPECT_EQ(find("prog", ".:" + dir("b"), true), std::make_pair(LOOKUP_FOUND, later));
}

TEST_F(FindPath, OnlyAnEmptyElementOrADotMeansTheCurrentDirectory)
{
    /* "./" and a doubled slash are ordinary directories, searched in their place. */
    std::string here = program("cwd/prog");
    std::string other = program("b/prog");
    fs::create_directories(root / "x");
    EXPECT_EQ(find("prog", "./:" + dir("b"), false),
              std::make_pair(LOOKUP_FOUND, std::string(".//prog")));
    EXPECT_EQ(find("prog", dir("x") + "//.." + "/b:" + dir("a"), false),
              std::make_pair(LOOKUP_FOUND, dir("x") + "//../b/prog"));
    EXPECT_EQ(find("prog", dir("b") + ":", true), std::make_pair(LOOKUP_FOUND, other));
    (void)here;
}

TEST_F(FindPath, ANameWithASlashIsNeverSearched)
{
    program("b/sub/prog");
    program("cwd/sub/prog");
    EXPECT_EQ(find("sub/prog", dir("b"), false),
              std::make_pair(LOOKUP_FOUND, std::string("sub/prog")));
    EXPECT_EQ(find("nosuch/prog", dir("b"), false).first, LOOKUP_MISSING);
    const char *out = nullptr;
    EXPECT_EQ(find_path("prog", &out, nullptr, nullptr, false), LOOKUP_MISSING);
}

TEST_F(FindPath, DirectoriesAndFilesWithoutExecuteBitsAreSkipped)
{
    fs::create_directories(root / "a" / "prog");
    program("b/prog", 0644);
    std::string good = program("c/prog");
    EXPECT_EQ(find("prog", dir("a") + ":" + dir("b") + ":" + dir("c"), false),
              std::make_pair(LOOKUP_FOUND, good));

    struct stat sb;
    errno = 0;
    EXPECT_EQ(kelo_goodpath(dir("a/prog").c_str(), &sb), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(kelo_goodpath(dir("b/prog").c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(kelo_goodpath(dir("none").c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kelo_goodpath("", nullptr), nullptr);
    EXPECT_EQ(kelo_goodpath(nullptr, nullptr), nullptr);
    EXPECT_STREQ(kelo_goodpath(good.c_str(), &sb), good.c_str());
    EXPECT_TRUE(S_ISREG(sb.st_mode));
}

/*
 * The same check on the file itself: opened once for nothing but
 * executing it (a FIFO or a directory is refused without waiting for a
 * writer), close-on-exec, and a link is the file it leads to.
 */
TEST_F(FindPath, GoodDescriptorsAreOpenedOnceAndCheckedOnTheFile)
{
    std::string good = program("c/prog");
    fs::create_directories(root / "a" / "prog");
    program("b/prog", 0644);
    ASSERT_EQ(mkfifo(dir("fifo").c_str(), 0755), 0);
    fs::create_symlink(good, root / "link");

    const struct {
        std::string path;
        int err; /* 0: opened */
    } cases[] = {
        {good, 0},
        {dir("link"), 0},
        {dir("a/prog"), EACCES},
        {dir("b/prog"), EACCES},
        {dir("fifo"), EACCES},
        {dir("none"), ENOENT},
        {"", ENOENT},
    };
    struct stat want;
    ASSERT_EQ(stat(good.c_str(), &want), 0);
    for (const auto &c : cases) {
        struct stat sb = {};
        errno = 0;
        const unique_fd fd = kelo_goodfd(c.path.c_str(), &sb);
        EXPECT_EQ(fd.valid(), c.err == 0) << c.path;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.path;
            continue;
        }
        EXPECT_EQ(sb.st_ino, want.st_ino) << c.path;
        EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_PATH, O_PATH) << c.path;
        EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
    }
}

TEST_F(FindPath, WithADescriptorTheFileFoundIsTheFileOpened)
{
    program("a/prog", 0644);
    std::string good = program("b/prog");
    struct stat want;
    ASSERT_EQ(stat(good.c_str(), &want), 0);
    const char *out = nullptr;
    struct stat sb = {};
    unique_fd fd;
    const std::string path = dir("a") + ":" + dir("b");
    ASSERT_EQ(find_path("prog", &out, &sb, path.c_str(), false, &fd), LOOKUP_FOUND);
    EXPECT_EQ(out, good);
    ASSERT_TRUE(fd.valid());
    struct stat of_fd;
    ASSERT_EQ(fstat(fd.get(), &of_fd), 0);
    EXPECT_EQ(of_fd.st_ino, want.st_ino);
    EXPECT_EQ(sb.st_ino, want.st_ino);

    /* Refused in ".": nothing stays open. */
    program("cwd/dotted");
    unique_fd dot;
    EXPECT_EQ(find_path("dotted", &out, &sb, ".", true, &dot), LOOKUP_ONLY_DOT);
    EXPECT_FALSE(dot.valid());
    unique_fd none;
    EXPECT_EQ(find_path("nosuch", &out, &sb, path.c_str(), false, &none), LOOKUP_MISSING);
    EXPECT_FALSE(none.valid());
}

TEST_F(FindPath, NamesThatDoNotFitAreFatal)
{
    std::string name(1024, 'x');
    EXPECT_EXIT(find(name.c_str(), "/bin", false), ::testing::ExitedWithCode(1),
                "File name too long");
    /* A short name that only overflows once joined to a long directory. */
    std::string longdir = "/" + std::string(1020, 'd');
    EXPECT_EXIT(find("prog", longdir, false), ::testing::ExitedWithCode(1),
                "prog: File name too long");
    /* 1023 bytes and the terminator fit when no directory is put in front. */
    std::string fits = "/" + std::string(1022, 'y');
    EXPECT_EQ(find(fits.c_str(), "/bin", false).first, LOOKUP_MISSING);
}

TEST(GetArgs, SplitsAtTheFirstBlankAndSkipsTheRest)
{
    struct {
        const char *in, *cmnd, *args;
    } cases[] = {
        {"vi", "vi", nullptr},
        {"vi -R", "vi", "-R"},
        {"/usr/bin/vim \t -n  -R ", "/usr/bin/vim", "-n  -R "},
        {"vi   ", "vi", nullptr},
        {"vi\t-c", "vi", "-c"},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        char *args = get_args(buf.data());
        EXPECT_STREQ(buf.c_str(), c.cmnd) << c.in;
        if (c.args == nullptr)
            EXPECT_EQ(args, nullptr) << c.in;
        else
            EXPECT_STREQ(args, c.args) << c.in;
    }
}
