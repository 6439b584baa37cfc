/*
 * Checks the text that the warning and error functions write to stderr, and how the fatal ones end
 * the program. Warnings return, so they run in this process under a stderr_capture and their text
 * is compared exactly. Fatal calls end the process and are run as death tests, where the cleanup
 * hook's own line on stderr shows that it ran, and how often. Program name, fatal handler and
 * cleanup flag are global, so a test that changes one in this process sets it back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "compat/compat.h"
#include "common/kelo_error.h"
#include "tests/unit/common/support.h"

namespace
{

// Taken from strerror, so the expected text does not depend on the C library's wording.
const std::string enoent = std::strerror(ENOENT);

TEST(Warning, Format)
{
    // Control bytes in arguments come out as a backslash and three octal digits, so the line end
    // in the file name becomes \012, while the one that ends the message stays real.
    struct {
        const char *name;
        void (*call)();
        std::string want;
    } cases[] = {
        {"warningx", [] { warningx("bad %s at %d", "token", 7); }, "kelo: bad token at 7\n"},
        {"warningx null", [] { warningx(nullptr); }, "kelo\n"},
        /* a file name can hold what reprograms the terminal, a line end among them */
        {"controls in an argument",
         [] { warningx("unable to open %s", "/tmp/\033]0;x\007\n\177"); },
         "kelo: unable to open /tmp/\\033]0;x\\007\\012\\177\n"},
        {"warning",
         [] {
             errno = ENOENT;
             warning("unable to open %s", "/x");
         },
         "kelo: unable to open /x: " + enoent + "\n"},
        {"warning null",
         [] {
             errno = ENOENT;
             warning(nullptr);
         },
         "kelo: " + enoent + "\n"},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so the text starts empty.
        stderr_capture cap;
        c.call();
        EXPECT_EQ(cap.text(), c.want) << c.name;
    }
}

TEST(Warning, EscapesTheProgramName)
{
    setprogname("\033[2Jkelo");
    {
        stderr_capture cap;
        warningx("y");
        EXPECT_EQ(cap.text(), "\\033[2Jkelo: y\n");
    }
    setprogname("kelo");
}

TEST(Warning, ReportsTheErrnoOfTheCallNotOfItsOwnWrites)
{
    /* The capture sets errno to EIO on every write, starting with the program name. */
    stderr_capture cap;
    // Set after the capture is in place, since building the stream may itself change errno.
    errno = ENOENT;
    warning("x");
    EXPECT_EQ(cap.text(), "kelo: x: " + enoent + "\n");
    EXPECT_EQ(errno, ENOENT);
}

TEST(Warning, UsesTheProgramNameWithoutItsDirectory)
{
    setprogname("/usr/local/bin/vikelo");
    {
        stderr_capture cap;
        warningx("y");
        EXPECT_EQ(cap.text(), "vikelo: y\n");
    }
    setprogname("kelo");
}

TEST(ErrorDeathTest, PrintsRunsCleanupAndExits)
{
    // This style runs the test program anew for the child instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            error(1, "unable to open %s", "/nonexistent");
        },
        testing::ExitedWithCode(1),
        "^kelo: unable to open /nonexistent: " + enoent + "\n\\[cleanup 0\\]\n$");
    EXPECT_EXIT(errorx(3, "%s", "no such user"), testing::ExitedWithCode(3),
                "^kelo: no such user\n\\[cleanup 0\\]\n$");
}

TEST(ErrorDeathTest, ACleanupThatFailsIsNotRunAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flag is set inside the statement and so only in the child. Status 2 comes from the
    // errorx in the hook and replaces the 1 of the first call; a single cleanup line shows that
    // the hook was not entered again.
    EXPECT_EXIT(
        {
            cleanup_fails = true;
            errorx(1, "first");
        },
        testing::ExitedWithCode(2), "^kelo: first\n\\[cleanup 0\\]\nkelo: cleanup failed\n$");
}

struct fatal_status {
    int status;
};

/* A host that cannot exit: the message is printed, then its handler takes over, not cleanup. */
TEST(Error, AFatalHandlerReplacesCleanupAndExit)
{
    // Throwing is how this handler gets out of errorx without ending the test program.
    set_fatal_handler([](int status) { throw fatal_status{status}; });
    int caught = -1;
    {
        stderr_capture cap;
        try {
            errorx(4, "out of %s", "memory");
        } catch (const fatal_status &f) {
            caught = f.status;
        }
        EXPECT_EQ(cap.text(), "kelo: out of memory\n");
    }
    EXPECT_EQ(caught, 4);
    // A null handler brings back cleanup and exit for later tests.
    set_fatal_handler(nullptr);
}

} // namespace
