#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fileops.h"

namespace
{

/* Reads every line of text through kelo_parseln. */
std::vector<std::string> parse(const std::string &text)
{
    // The size is passed explicitly, so a NUL inside text is part of the stream. Mode "r" does not
    // write to the buffer, which makes the const_cast acceptable.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    std::vector<std::string> lines;
    // A null return ends the loop, while an empty string is a line that was blank or held just a
    // comment. The text is copied before the next call, so it doesn't matter how long the returned
    // pointer stays valid.
    while (char *line = kelo_parseln(fp))
        lines.emplace_back(line);
    std::fclose(fp);
    return lines;
}

TEST(Parseln, CleansLines)
{
    struct {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"  Plugin a b   # the policy\n", {"Plugin a b"}},
        {"# only a comment\n", {""}},
        {"\n", {""}},
        {"\t Path noexec /x\t\r\n", {"Path noexec /x"}},
        {"a#b#c\nlast line without newline", {"a", "last line without newline"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text), c.want) << c.text;
}

/* No part of a line is ever read as a line of its own, however long it is. */
TEST(Parseln, LongLinesAreCutNotSplit)
{
    // 2047 characters is the most that is kept of a line. In the third row "# " and 2045 x's fill
    // exactly that, so "Plugin evil" starts right at the cut and would pass for a line of its own
    // if the rest were not discarded. The last row needs its length, 4 + 11 = 15 bytes, because a
    // plain C string would end at the NUL.
    const std::string a2047(2047, 'a');
    struct {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {a2047 + std::string(100, 'b') + "\nnext\n", {a2047, "next"}},
        {a2047 + "\nnext\n", {a2047, "next"}},
        {"# " + std::string(2045, 'x') + "Plugin evil /tmp/evil.so\nlast", {"", "last"}},
        {std::string(5000, 'c'), {std::string(2047, 'c')}},
        {std::string("a\0b\nPlugin x y\n", 15), {"a", "Plugin x y"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text), c.want) << c.text.substr(0, 40);
}

/* A scratch file, removed at the end of the test. */
struct scratch {
    std::string path;
    int fd;
    scratch()
    {
        char tmpl[] = "/tmp/kelo-fileops-XXXXXX";
        // mkstemp writes the final name into tmpl, so path can be set only afterwards.
        fd = mkstemp(tmpl);
        EXPECT_NE(fd, -1);
        path = tmpl;
    }
    ~scratch()
    {
        close(fd);
        unlink(path.c_str());
    }
};

TEST(Touch, SetsBothTimes)
{
    scratch f;
    // 250000 microseconds must come back as 250000000 nanoseconds.
    struct timeval tv = {1000000000, 250000};
    struct stat sb;

    ASSERT_EQ(touch(f.fd, nullptr, &tv), 0);
    ASSERT_EQ(fstat(f.fd, &sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(sb.st_mtim.tv_nsec, 250000000);
    EXPECT_EQ(sb.st_atim.tv_sec, 1000000000);

    // With -1 as descriptor the path is used; the new second value shows that this call did the
    // work.
    tv.tv_sec = 1200000000;
    ASSERT_EQ(touch(-1, f.path.c_str(), &tv), 0);
    ASSERT_EQ(stat(f.path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(sb.st_atim.tv_sec, 1200000000);

    // Null times mean the current time, so a clock reading taken beforehand is the lower bound.
    time_t before = time(nullptr);
    ASSERT_EQ(touch(f.fd, nullptr, nullptr), 0);
    ASSERT_EQ(fstat(f.fd, &sb), 0);
    EXPECT_GE(sb.st_mtim.tv_sec, before);

    // Neither a descriptor nor a path is a failure.
    EXPECT_EQ(touch(-1, nullptr, &tv), -1);
    EXPECT_EQ(touch(-1, "/nonexistent/kelo", &tv), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* Forks a process that opens path and tries lock_file(fd, how): 0 locked, 1 refused. */
pid_t try_lock_elsewhere(const std::string &path, int how)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        // _exit skips the exit handlers and stdio buffers inherited from the test process. Ending
        // the child also drops any lock it got.
        _exit(fd != -1 && lock_file(fd, how) ? 0 : 1);
    }
    return pid;
}

int exit_code(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 marks a child that did not exit normally, distinct from the codes 0 and 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockFile, AnotherProcessSeesTheLock)
{
    scratch f;
    ASSERT_TRUE(lock_file(f.fd, KELO_TLOCK));
    EXPECT_EQ(exit_code(try_lock_elsewhere(f.path, KELO_TLOCK)), 1);

    /* A waiting locker gets the lock as soon as it is released. */
    pid_t waiter = try_lock_elsewhere(f.path, KELO_LOCK);
    // Gives the child 200 ms to reach the lock. waitpid with WNOHANG returns 0 while it is still
    // running and does not reap it, so exit_code can collect it later.
    usleep(200000);
    EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0) << "the waiter did not wait";
    ASSERT_TRUE(lock_file(f.fd, KELO_UNLOCK));
    EXPECT_EQ(exit_code(waiter), 0);

    EXPECT_EQ(exit_code(try_lock_elsewhere(f.path, KELO_TLOCK)), 0);
    EXPECT_FALSE(lock_file(-1, KELO_TLOCK));
}

/*
 * The lock covers the whole file wherever the descriptor's offset is: a
 * log appended to under the lock moves the offset to its new end, and the
 * release must still free every byte, or the holder keeps others out
 * until it closes the file.
 */
TEST(LockFile, WholeFileWhateverTheOffset)
{
    scratch f;
    int fd = open(f.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "old line\n", 9), 9);
    ASSERT_TRUE(lock_file(fd, KELO_TLOCK));
    EXPECT_EQ(exit_code(try_lock_elsewhere(f.path, KELO_TLOCK)), 1) << "the start is not locked";
    ASSERT_EQ(write(fd, "a new line\n", 11), 11);
    ASSERT_TRUE(lock_file(fd, KELO_UNLOCK));
    EXPECT_EQ(exit_code(try_lock_elsewhere(f.path, KELO_TLOCK)), 0)
        << "part of the file stayed locked after the release";
    close(fd);
}

} // namespace
