/*
 * The end of a pseudo-terminal session on the user's terminal: the line
 * that names the signal which killed the command must arrive whole, even
 * when the terminal is slow and signals keep interrupting the front end.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "src/exec_pty.h"
#include "src/kelo.h"

namespace
{

std::atomic<int> interruptions;

void count_interruption(int)
{
    interruptions++;
}

/* SIGALRM every few milliseconds, delivered without restarting system calls. */
class interrupting_timer
{
  public:
    interrupting_timer()
    {
        struct sigaction sa {
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = count_interruption;
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~interrupting_timer()
    {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    interrupting_timer(const interrupting_timer &) = delete;
    interrupting_timer &operator=(const interrupting_timer &) = delete;

  private:
    struct sigaction old_ {
    };
};

TEST(PtyClose, SignalDescriptionReachesASlowTerminalWhole)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    relay.iobufs = nullptr;
    (void)relay.usertty.release();
    relay.usertty.reset(slave);

    /* Fill the terminal so that the description has to wait for the reader. */
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    const std::string filler(4096, 'f');
    size_t filled = 0;
    /* Until it stays full: the kernel moves data on to the reader's side a little later. */
    for (int settled = 0; settled < 3;) {
        const ssize_t n = write(slave, filler.data(), filler.size());
        if (n > 0) {
            filled += static_cast<size_t>(n);
            settled = 0;
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        settled++;
        usleep(20 * 1000);
    }

    std::string got;
    std::thread reader([&] {
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
        /* Long enough for several interruptions of the blocked write. */
        usleep(200 * 1000);
        char buf[4096];
        struct pollfd pfd = {master, POLLIN, 0};
        /* Whatever arrives, until a quiet spell that only a lost line can make. */
        while (poll(&pfd, 1, 2000) == 1) {
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.size() > filled && got.back() == '\n') break;
        }
    });

    struct command_status cstat = {CS_WAIT, SIGSEGV | 0x80};
    ASSERT_TRUE(WIFSIGNALED(cstat.val) && WCOREDUMP(cstat.val));
    interruptions = 0;
    {
        interrupting_timer timer;
        pty_close(&cstat);
    }
    reader.join();

    EXPECT_GT(interruptions.load(), 0);
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(0, filled), std::string(filled, 'f'));
    EXPECT_EQ(got.substr(filled), std::string(strsignal(SIGSEGV)) + " (core dumped)\r\n");

    (void)relay.usertty.release();
    close(slave);
    close(master);
}

} // namespace
