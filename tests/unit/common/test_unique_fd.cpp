/*
 * Checks the owning descriptor wrapper by asking the kernel, through fcntl, whether a descriptor
 * number is still open and which flags it carries. The tests follow ownership through moves,
 * release, reset and close, then cover the helpers that open, duplicate or make pipes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "common/unique_fd.h"

namespace
{

bool is_open(int fd)
{
    // F_GETFD has no side effects and fails for a number that is not open, which makes it a plain
    // probe.
    return fcntl(fd, F_GETFD) != -1;
}

bool is_cloexec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes)
{
    // Keeps the bare number, so that it can still be probed when its owners are gone.
    int raw;
    {
        unique_fd a = open_fd("/dev/null", O_RDONLY);
        ASSERT_TRUE(a);
        raw = a.get();
        unique_fd b(std::move(a));
        EXPECT_FALSE(a.valid());
        unique_fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        unique_fd &same = c;
        c = std::move(same); // a self-move keeps the descriptor
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing)
{
    unique_fd a = open_fd("/dev/null", O_RDONLY);
    int raw = a.release();
    EXPECT_FALSE(a.valid());
    // The reset of an emptied owner must not close the number that was handed out.
    a.reset();
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(UniqueFd, CloseReportsAndEmpties)
{
    unique_fd a = open_fd("/dev/null", O_WRONLY);
    EXPECT_EQ(a.close(), 0);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.close(), 0); // nothing held: nothing to close twice
}

TEST(UniqueFd, ResetKeepsErrno)
{
    unique_fd a = open_fd("/dev/null", O_RDONLY);
    // A known value is planted, since a successful close need not set errno at all.
    errno = ENOENT;
    a.reset();
    EXPECT_EQ(errno, ENOENT);
}

TEST(UniqueFd, EverythingItOpensIsCloseOnExec)
{
    unique_fd f = open_fd("/dev/null", O_RDONLY);
    unique_fd d = openat_fd(AT_FDCWD, "/dev/null", O_RDONLY);
    unique_fd r, w;
    ASSERT_TRUE(make_pipe(r, w, O_NONBLOCK));
    unique_fd dup = dup_fd(f.get());
    for (int fd : {f.get(), d.get(), r.get(), w.get(), dup.get()})
        EXPECT_TRUE(is_cloexec(fd)) << fd;
    EXPECT_TRUE(fcntl(r.get(), F_GETFL) & O_NONBLOCK);
    // The duplicate must stay clear of the standard streams 0 to 2.
    EXPECT_GE(dup.get(), 3);

    ASSERT_TRUE(set_cloexec(f.get(), false));
    EXPECT_FALSE(is_cloexec(f.get()));
    ASSERT_TRUE(set_cloexec(f.get(), true));
    EXPECT_TRUE(is_cloexec(f.get()));
}

TEST(UniqueFd, FailureLeavesItEmptyWithErrno)
{
    unique_fd f = open_fd("/nonexistent/x", O_RDONLY);
    EXPECT_FALSE(f);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(set_cloexec(-1, true));
    EXPECT_EQ(errno, EBADF);
}

} // namespace
