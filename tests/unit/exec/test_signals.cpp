/* The self-pipe, the forwarding queue and the dispositions the command gets. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "src/exec.h"

namespace
{

TEST(SignalPipe, BothEndsNonBlockingAndCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(pipe_nonblock(fds), 0);
    for (const int fd : fds) {
        // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, so the two need
        // separate fcntl queries.
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(SignalPipe, HandlerWritesTheNumberAndKeepsErrno)
{
    // handler takes no descriptor: it writes to the global signal_pipe, which therefore has to be
    // open before the call.
    ASSERT_EQ(pipe_nonblock(signal_pipe), 0);
    // A handler can run between a failed call and the code that reads errno, so this value has to
    // survive it.
    errno = ENOTTY;
    handler(SIGUSR1);
    EXPECT_EQ(errno, ENOTTY);
    unsigned char byte = 0;
    ASSERT_EQ(read(signal_pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, SIGUSR1);

    /* A full pipe drops the signal instead of blocking the handler. */
    size_t written = 0;
    // The loop ends because the write end is non-blocking: once the pipe is full, write returns
    // -1. A blocking end would hang here.
    while (write(signal_pipe[1], "x", 1) == 1)
        written++;
    handler(SIGUSR2);
    EXPECT_GT(written, 0U);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
}

TEST(Forwarding, SendsQueuedSignalsOldestFirst)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    // The 0 and RESUME_FG entries show that the queue passes values on as they are, not just real
    // signal numbers.
    for (const int s : {SIGINT, 0, RESUME_FG, SIGTERM})
        schedule_signal(s);
    forward_signals(sv[0]);
    EXPECT_EQ(sigfwd_list.first, nullptr);
    EXPECT_EQ(sigfwd_list.last, nullptr);
    for (const int s : {SIGINT, 0, RESUME_FG, SIGTERM}) {
        command_status cs{};
        // Datagram sockets keep message boundaries, so one recv yields one 8-byte command_status.
        // MSG_DONTWAIT turns a missing message into a failure instead of a hang.
        ASSERT_EQ(recv(sv[1], &cs, sizeof(cs), MSG_DONTWAIT), 8);
        EXPECT_EQ(cs.type, CS_SIGNAL);
        EXPECT_EQ(cs.val, s);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(Forwarding, QueueIsDroppedWhenTheMonitorIsGone)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    close(sv[1]);
    // With SIGPIPE ignored, sending to the closed peer can only come back as an error and cannot
    // end the test process.
    signal(SIGPIPE, SIG_IGN);
    for (const int s : {SIGHUP, SIGTERM, SIGKILL})
        schedule_signal(s);
    forward_signals(sv[0]);
    EXPECT_EQ(sigfwd_list.first, nullptr);
    close(sv[0]);
}

TEST(Forwarding, QueueIsKeptWhenTheChannelIsMerelyFull)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    const command_status filler{CS_SIGNAL, 0};
    while (send(sv[0], &filler, sizeof(filler), 0) == sizeof(filler)) {
    }
    ASSERT_EQ(errno, EAGAIN);
    schedule_signal(SIGUSR1);
    schedule_signal(SIGUSR2);
    forward_signals(sv[0]);
    ASSERT_NE(sigfwd_list.first, nullptr);
    // The entry that met the full channel has left the list; SIGUSR2, not yet tried, is now both
    // head and tail.
    EXPECT_EQ(sigfwd_list.first->signo, SIGUSR2);
    EXPECT_EQ(sigfwd_list.first, sigfwd_list.last);
    close(sv[0]);
    close(sv[1]);
}

TEST(Dispositions, CommandGetsDefaultsWhateverWeInherited)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGUSR1, handler);
    signal(SIGTSTP, SIG_IGN);
    restore_signals();
    for (const int s : {SIGINT, SIGUSR1, SIGTSTP, SIGCHLD, SIGALRM}) {
        struct sigaction sa = {};
        sigaction(s, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL) << s;
    }
    int count = 0;
    for (const signal_state *ss = saved_signals; ss->signo != -1; ss++)
        count++;
    EXPECT_EQ(count, 13);
}

TEST(Dispositions, OnlyTheIgnoringOfHangupInterruptAndQuitIsHandedOn)
{
    // Dispositions and the saved table are process-wide, so the changes are made in a child, which
    // reports through its exit status.
    const pid_t pid = fork();
    if (pid == 0) {
        const int ignored[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGXFSZ, SIGCHLD,     SIGPIPE,
                               SIGTERM, SIGALRM, SIGXCPU, SIGUSR1, SIGRTMIN + 3};
        for (const int s : ignored)
            signal(s, SIG_IGN);
        // Saving must come before the handlers are installed. SIGHUP and SIGINT then have to
        // return to SIG_IGN, although handler was their latest disposition.
        save_signals();
        signal(SIGHUP, handler);
        signal(SIGINT, handler);
        restore_signals();
        int wrong = 0;
        for (const int s : ignored) {
            struct sigaction sa = {};
            sigaction(s, nullptr, &sa);
            const bool kept = s == SIGHUP || s == SIGINT || s == SIGQUIT;
            // Keeps the number of the last signal that mismatched; 0 means none did, as no signal
            // has that number.
            if (sa.sa_handler != (kept ? SIG_IGN : SIG_DFL)) wrong = s;
        }
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "wrong disposition for signal " << WEXITSTATUS(status);
}

} // namespace
