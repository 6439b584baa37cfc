/*
 * The log tree: what is trusted on the way down, and what is created.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_files.h"
#include "tests/unit/io/scratch.h"

namespace
{
/* The caller's umask and group, as kelo has them while the plugin runs. */
class callers_creds
{
  public:
    // A umask of 0777 strips all permission bits from whatever is created, and the foreign group
    // would become the group of new files. Correct modes and group 0 can then only come from the
    // code under test setting them itself.
    callers_creds() : mask_(umask(0777))
    {
        // ADD_FAILURE is used because the ASSERT macros contain a return statement that a
        // constructor does not allow.
        if (setegid(65534) != 0) ADD_FAILURE() << "setegid";
    }
    // Puts back the saved umask but sets the group to a fixed 0, so the tests count on being
    // started with root's group.
    ~callers_creds()
    {
        umask(mask_);
        if (setegid(0) != 0) ADD_FAILURE() << "setegid back";
    }

  private:
    mode_t mask_;
};

// Reduces the outcome to "ok" or the reason given. The descriptor is closed on return, so a test
// that needs the directory has to open it again.
std::string open_dir(const std::string &path)
{
    std::string why;
    unique_fd fd = io_open_dir(path, why);
    return fd ? "ok" : why;
}

void expect_private(const std::string &path, mode_t mode)
{
    struct stat sb;
    // lstat does not follow links, so a symbolic link in the place of a directory or file would
    // show its own mode and fail.
    ASSERT_EQ(lstat(path.c_str(), &sb), 0) << path;
    EXPECT_EQ(sb.st_mode & 07777, mode) << path;
    EXPECT_EQ(sb.st_uid, 0u) << path;
    EXPECT_EQ(sb.st_gid, 0u) << path;
}
} // namespace

TEST(IoFiles, CreatesMissingDirectoriesForRootAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    {
        // Lives only inside these braces: the checks below and the removal of the scratch
        // directory run with the normal umask and group again.
        callers_creds creds;
        EXPECT_EQ(open_dir(s / "a/b/c"), "ok");
        unique_fd dir = open_fd((s / "a/b/c").c_str(), O_RDONLY | O_DIRECTORY);
        std::string rel = "x/y", why;
        unique_fd sess = io_make_session_dir(dir.get(), rel, why);
        ASSERT_TRUE(sess.valid()) << why;
        unique_fd file = io_create_file(sess.get(), "log", why);
        ASSERT_TRUE(file.valid()) << why;
    }
    // The first three levels come from io_open_dir and the last two from io_make_session_dir, so
    // both ways of creating directories are checked.
    for (const char *d : {"a", "a/b", "a/b/c", "a/b/c/x", "a/b/c/x/y"})
        expect_private(s / d, 0700);
    expect_private(s / "a/b/c/x/y/log", 0600);
}

TEST(IoFiles, RefusesDirectoriesOthersControl)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    ASSERT_EQ(mkdir((s / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (s / "link").c_str()), 0);
    // The target would pass by itself; it is refused because the last component is a link.
    EXPECT_EQ(open_dir(s / "link"), s / "link: is a symbolic link");
    /* A link on the way is followed, to what passes the same check. */
    EXPECT_EQ(open_dir(s / "link/below"), "ok");
    ASSERT_EQ(mkdir((s / "shared").c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022, so chmod is needed
    // to make the directory really writable by others.
    ASSERT_EQ(chmod((s / "shared").c_str(), 0777), 0);
    ASSERT_EQ(symlink("shared", (s / "to-shared").c_str()), 0);
    // The message names the directory the link leads to, not the link.
    EXPECT_EQ(open_dir(s / "to-shared/logs"), s / "shared: writable by others");

    ASSERT_EQ(mkdir((s / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown((s / "theirs").c_str(), 65534, 0), 0);
    EXPECT_EQ(open_dir(s / "theirs"), s / "theirs: not owned by root");

    ASSERT_EQ(mkdir((s / "open").c_str(), 0700), 0);
    // The sticky bit, as on /tmp, does not make a directory that others can write to acceptable.
    ASSERT_EQ(chmod((s / "open").c_str(), 01777), 0);
    EXPECT_EQ(open_dir(s / "open/logs"), s / "open: writable by others");

    ASSERT_EQ(mkdir((s / "group").c_str(), 0770), 0);
    ASSERT_EQ(chmod((s / "group").c_str(), 0770), 0);
    EXPECT_EQ(open_dir(s / "group"), s / "group: writable by others"); /* group root too */
    ASSERT_EQ(chown((s / "group").c_str(), 0, 65534), 0);
    EXPECT_EQ(open_dir(s / "group"), s / "group: writable by others");

    write_file(s / "file", "x");
    EXPECT_EQ(open_dir(s / "file"), s / "file: not a directory");
    EXPECT_EQ(open_dir("relative/path"), "relative/path: not an absolute path");
}

TEST(IoFiles, AnExistingSessionIsNeverShared)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    unique_fd dir = open_fd(s.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string why;
    // rel is passed in and out: each round asks for the same name and gets back the one really
    // made, with -1 and then -2 added once the plain name is taken.
    for (const char *want : {"00/00/01", "00/00/01-1", "00/00/01-2"}) {
        std::string rel = "00/00/01";
        EXPECT_TRUE(io_make_session_dir(dir.get(), rel, why).valid()) << why;
        EXPECT_EQ(rel, want);
    }
    /* A link where a session would go is not followed, and not reused. */
    ASSERT_EQ(symlink("/etc", (s / "00/00/02").c_str()), 0);
    std::string rel = "00/00/02";
    EXPECT_TRUE(io_make_session_dir(dir.get(), rel, why).valid()) << why;
    EXPECT_EQ(rel, "00/00/02-1");
    /* A file never replaces one that is there. */
    unique_fd sess = open_fd((s / "00/00/01").c_str(), O_RDONLY | O_DIRECTORY);
    // The same call twice: the first creates the log, the second must fail because the name now
    // exists.
    EXPECT_TRUE(io_create_file(sess.get(), "log", why).valid());
    EXPECT_FALSE(io_create_file(sess.get(), "log", why).valid());
}
