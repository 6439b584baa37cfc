/*
 * Exercises the hand-over of a record to a Unix stream socket, both through event_deliver in one
 * call and through event_sink step by step: connect, send, then finish, which waits for the other
 * side to close. The sink accepts only a listener run by root, so several tests take a different
 * path without root and expect the refusal instead. The failure tests check errno too, since it
 * tells a refusal from a time-out or an absent daemon.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/unique_fd.h"
#include "plugins/keloers/events/event_sink.h"

namespace
{
// Gives each test its own directory and socket path, so that tests cannot meet each other's
// sockets.
class EventSink : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/kelo-sink-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/events.sock";
    }
    void TearDown() override
    {
        // rmdir needs an empty directory, so the socket file goes first. In tests that never made
        // one the unlink just fails.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    unique_fd listen_here()
    {
        unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed structure supplies the
        // terminator.
        path_.copy(sun.sun_path, sizeof sun.sun_path - 1);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
        EXPECT_EQ(listen(fd.get(), 4), 0);
        return fd;
    }
    std::string dir_, path_;
};

/* Reads one connection to its end, as the daemon does, then closes it. */
std::string drain(int lfd)
{
    unique_fd c(accept(lfd, nullptr, nullptr));
    std::string got;
    char buf[65536];
    // Ends on end of file, once the sender has closed its writing side. Returning then closes the
    // connection, which is what the sender waits for.
    for (ssize_t n; (n = read(c.get(), buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

TEST_F(EventSink, HandsOverTheWholeRecordToARootListener)
{
    if (geteuid() != 0) {
        /* Then our own listener is no root's, and gets nothing. */
        unique_fd l = listen_here();
        errno = 0;
        EXPECT_FALSE(event_deliver(path_.c_str(), "x"));
        EXPECT_EQ(errno, EPERM);
        return;
    }
    unique_fd l = listen_here();
    // Larger than the 64 KiB buffer in drain, so the record cannot arrive in one read.
    const std::string record = "12 <13>1 - - - hello" + std::string(300000, 'z');
    std::string got;
    // The listener needs a thread of its own because event_deliver returns only after the
    // connection is drained and closed. The join must precede the comparison, as the thread writes
    // to got.
    std::thread daemon([&] { got = drain(l.get()); });
    EXPECT_TRUE(event_deliver(path_.c_str(), record));
    daemon.join();
    EXPECT_EQ(got, record);
}

TEST_F(EventSink, AListenerOfAnotherUserGetsNothing)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The group is changed first: after setuid the process no longer has the right to do it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        if (chmod(dir_.c_str(), 0777) != 0 && geteuid() == 0) _exit(3);
        unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        path_.copy(sun.sun_path, sizeof sun.sun_path - 1);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
            listen(fd.get(), 4) != 0)
            _exit(4);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    if (geteuid() == 0) chmod(dir_.c_str(), 0777);
    // With our copy of the write end closed, a child that dies early makes the read return 0
    // instead of blocking for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    event_sink sink;
    errno = 0;
    EXPECT_FALSE(sink.connect(path_.c_str()));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(sink.connected());
    // The child sits in pause and would never leave by itself.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(EventSink, NoDaemonIsAnErrorNotAWait)
{
    errno = 0;
    EXPECT_FALSE(event_deliver(path_.c_str(), "x"));
    EXPECT_EQ(errno, ENOENT);
    // Binding leaves a file in the directory that outlives the socket, so the error changes from a
    // missing file to a refused connection.
    unique_fd l = listen_here();
    l.reset(); /* a socket file nobody listens on any more */
    errno = 0;
    EXPECT_FALSE(event_deliver(path_.c_str(), "x"));
    EXPECT_EQ(errno, ECONNREFUSED);
    // 201 characters do not fit the address field of a Unix socket, 108 bytes on Linux, and must
    // be refused rather than cut to another path.
    const std::string long_path = "/" + std::string(200, 'p');
    EXPECT_FALSE(event_deliver(long_path.c_str(), "x"));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// The listener's backlog completes the connection without an accept. 16 MiB is far more than the
// socket buffers take, so the send blocks until its time limit.
TEST_F(EventSink, ADaemonThatStopsReadingTimesOut)
{
    unique_fd l = listen_here();
    event_sink sink;
    if (!sink.connect(path_.c_str(), 200)) {
        ASSERT_NE(geteuid(), 0u) << "connect: " << errno;
        return;
    }
    /* Accepted by the kernel, never read: the write cannot finish. */
    const std::string big(16 << 20, 'x');
    errno = 0;
    EXPECT_FALSE(sink.send(big));
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(EventSink, TheHandOverWaitsForTheDaemonToClose)
{
    unique_fd l = listen_here();
    event_sink sink;
    if (!sink.connect(path_.c_str(), 300)) {
        ASSERT_NE(geteuid(), 0u);
        return;
    }
    // Five bytes fit in the socket buffer, so send succeeds although nobody reads; only finish can
    // reveal that the record was not taken.
    ASSERT_TRUE(sink.send("hello"));
    /* A daemon that never reads to the end never confirms. */
    errno = 0;
    EXPECT_FALSE(sink.finish());
    EXPECT_EQ(errno, ETIMEDOUT);
}
} // namespace
