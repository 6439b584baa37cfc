/*
 * Sequence numbers: the file's form, damage, a held lock, and many
 * sessions taking numbers at once.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_files.h"
#include "plugins/keloers/io/io_seq.h"
#include "tests/unit/io/scratch.h"

namespace
{
/* The next session directory below the scratch directory, named by the number alone (or plus a
 * tail). */
bool next(const scratch &s, unsigned long *seq, std::string *why = nullptr, const char *tail = "")
{
    // Opened afresh on each call, so only what lies on disk carries over from one number to the
    // next.
    unique_fd dir = open_fd(s.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string w, rel;
    // Turns a candidate number into a relative path, for example 1 with the tail "-x" into
    // "00/00/01-x". It has no way to fail, so the error text stays unnamed.
    auto name = [tail](unsigned long n, std::string &out, std::string &) {
        out = io_seq_path(n) + tail;
        return true;
    };
    unique_fd made = io_make_numbered_dir(dir.get(), s.path(), name, rel, seq, w);
    if (why != nullptr) *why = w;
    // Success also requires the directory to carry exactly the name of its number. A fallback name
    // such as "00/00/01-1" counts as a failure.
    return made.valid() && rel == io_seq_path(*seq) + tail;
}

// Makes session directories without touching the seq file, as if the file had fallen behind. The
// two parent levels are usually there already, so their errors are ignored; the session itself
// must be new.
void make_sessions(const scratch &s, unsigned long from, unsigned long to)
{
    for (unsigned long n = from; n <= to; n++) {
        const std::string p = io_seq_path(n);
        (void)mkdir((s / p.substr(0, 2)).c_str(), 0700);
        (void)mkdir((s / p.substr(0, 5)).c_str(), 0700);
        ASSERT_EQ(mkdir((s / p).c_str(), 0700), 0) << p;
    }
}
} // namespace

TEST(IoSeq, Parse)
{
    // Empty content is 0, meaning no number used yet, and is told apart from damage, which is -1.
    EXPECT_EQ(io_seq_parse(""), 0);
    EXPECT_EQ(io_seq_parse("000001\n"), 1);
    EXPECT_EQ(io_seq_parse("00000Z"), 35);
    // The digits are base 36, 0 to 9 and then A to Z, so Z is 35 and "10" is 36.
    EXPECT_EQ(io_seq_parse("000010\n"), 36);
    EXPECT_EQ(io_seq_parse("ZZZZZZ\n"), static_cast<long>(io_seq_max));
    // Lower case, a seventh digit, a space, a second newline and a sign are each refused rather
    // than read in part.
    for (const char *bad : {"00000z\n", "0000001\n", "00 001\n", "000001\n\n", "\n\n", "-1"})
        EXPECT_EQ(io_seq_parse(bad), -1) << bad;
    EXPECT_EQ(io_seq_path(1), "00/00/01");
    // 36 to the fifth power is 1 followed by five zeros in base 36, cut into pairs for the path.
    EXPECT_EQ(io_seq_path(36 * 36 * 36 * 36 * 36UL), "10/00/00");
}

TEST(IoSeq, CountsUpAndWrapsAfterTheLast)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    unsigned long seq = 0;
    ASSERT_TRUE(next(s, &seq));
    EXPECT_EQ(seq, 1u);
    ASSERT_TRUE(next(s, &seq));
    EXPECT_EQ(seq, 2u);
    // The file holds the last number given out, not the next one.
    EXPECT_EQ(read_file(s / "seq"), "000002\n");
    struct stat sb;
    ASSERT_EQ(stat((s / "seq").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);

    scratch fresh;
    write_file(fresh / "seq", "ZZZZZZ\n");
    ASSERT_TRUE(next(fresh, &seq));
    // Counting restarts at 1, since 0 stands for no number.
    EXPECT_EQ(seq, 1u);
}

TEST(IoSeq, AStaleOrDamagedFileIsRepairedFromTheDirectories)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The first text is well formed but stale: it says 1 while 40 sessions exist. The last is only
    // a marker, for which no file is written.
    const std::string cases[] = {"000001\n",
                                 "abc\n",
                                 std::string(100, '0'),
                                 "00001\r\n",
                                 "",
                                 std::string("\0", 1),
                                 "(the file is missing)"};
    for (const auto &text : cases) {
        scratch s;
        make_sessions(s, 1, 40);
        if (text != cases[6]) write_file(s / "seq", text);
        unsigned long seq = 0;
        std::string why;
        ASSERT_TRUE(next(s, &seq, &why)) << text << ": " << why;
        EXPECT_EQ(seq, 41u) << text;
        // 41 is 36 + 5, so the repaired file reads 15 in base 36. The highest directory present
        // was 00/00/14, which is 40.
        EXPECT_EQ(read_file(s / "seq"), "000015\n") << text;
    }
}

// With the tail, a directory is called "00/00/01-x", so its last component is not a plain number
// that could be read back.
TEST(IoSeq, ANumberNotLastInTheNameIsFoundByTrying)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    unsigned long seq = 0;
    for (unsigned long want = 1; want <= 3; want++) {
        ASSERT_TRUE(next(s, &seq, nullptr, "-x"));
        EXPECT_EQ(seq, want);
    }
    write_file(s / "seq", "damaged\n");
    ASSERT_TRUE(next(s, &seq, nullptr, "-x"));
    // 1, 2 and 3 are already taken by directories from the loop, so the first free number is 4.
    EXPECT_EQ(seq, 4u) << "without the directories to ask, numbers are tried";
}

TEST(IoSeq, ForeignFilesAreErrors)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    unsigned long seq = 0;
    std::string why;
    write_file(s / "seq", "000001\n");
    // The content is still valid, so the mode alone causes the error. Unlike damaged text, this is
    // not repaired.
    ASSERT_EQ(chmod((s / "seq").c_str(), 0666), 0);
    EXPECT_FALSE(next(s, &seq, &why));
    EXPECT_NE(why.find("not a private regular file of root"), std::string::npos) << why;
    // symlink fails when the name exists, so the old file has to go first.
    ASSERT_EQ(unlink((s / "seq").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (s / "seq").c_str()), 0);
    EXPECT_FALSE(next(s, &seq, &why));
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
}

TEST(IoSeq, AHeldLockOnTheFileHoldsNobodyUp)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    unsigned long seq = 0;
    ASSERT_TRUE(next(s, &seq));
    unique_fd dir = open_fd(s.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string why;
    // Stays open to the end of the test, so the lock is held while next takes its number.
    unique_fd held = io_open_locked(dir.get(), "seq", s / "seq", why);
    ASSERT_TRUE(held.valid()) << why;
    ASSERT_TRUE(next(s, &seq, &why)) << why;
    EXPECT_EQ(seq, 2u);
}

TEST(IoSeq, HeldLockIsWaitedForBoundedly)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    unique_fd dir = open_fd(s.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string why;
    unique_fd held = io_open_locked(dir.get(), "seq", s / "seq", why);
    ASSERT_TRUE(held.valid()) << why;
    // Both opens are made by this one process, so the lock has to work between descriptors and not
    // just between processes. The last argument limits the wait.
    unique_fd again = io_open_locked(dir.get(), "seq", s / "seq", why, 300);
    EXPECT_FALSE(again.valid());
    EXPECT_NE(why.find("locked by another process for too long"), std::string::npos) << why;
    // Closing the descriptor gives up the lock, and the same request then succeeds.
    held.reset();
    again = io_open_locked(dir.get(), "seq", s / "seq", why, 300);
    EXPECT_TRUE(again.valid()) << why;
}

TEST(IoSeq, TwoThousandAtOnceGetDistinctNumbersAndDirectories)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    constexpr int n = 2000;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        // The child leaves through _exit on both paths. A normal return would run the destructor
        // of scratch and remove the directory while its siblings still use it.
        if (pid == 0) {
            unsigned long seq = 0;
            /* Each child reports its number in one atomic pipe write. */
            if (!next(s, &seq)) _exit(1);
            ssize_t w = write(fds[1], &seq, sizeof seq);
            _exit(w == sizeof seq ? 0 : 1);
        }
        kids.push_back(pid);
    }
    // The parent's own write end must be closed, or the read loop would wait forever: end of file
    // comes only when no writer is left.
    close(fds[1]);
    std::vector<unsigned long> got;
    unsigned long seq;
    while (read(fds[0], &seq, sizeof seq) == sizeof seq)
        got.push_back(seq);
    close(fds[0]);
    int failed = 0;
    for (pid_t pid : kids) {
        int status;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failed, 0);
    // Checked with ASSERT because the loop below indexes got up to n.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    std::sort(got.begin(), got.end());
    for (int i = 0; i < n; i++) {
        // After sorting, the values must be exactly 1 to n, which rules out duplicates and gaps at
        // once.
        ASSERT_EQ(got[i], static_cast<unsigned long>(i + 1));
        struct stat sb;
        ASSERT_EQ(stat((s / io_seq_path(got[i])).c_str(), &sb), 0) << got[i];
    }
}
