/*
 * Time stamps are bound to the caller's session, found through its
 * leader's entry in /proc. In a process-id namespace whose session leader
 * lies outside it (a container's test run), there is no such entry, so no
 * binding, and every test that makes a record would fail for the machine's
 * sake. These tests therefore run as the leader of a session of their own.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "tests/unit/support/skips.h"

namespace
{

/* Waits for pid and returns what its status says, as a shell would. */
int status_of(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    /* A process-group leader cannot start a session; its child can. */
    if (getsid(0) != getpid() && setsid() == -1) {
        const pid_t pid = fork();
        if (pid == -1) {
            std::perror("fork");
            return 1;
        }
        if (pid > 0) return status_of(pid);
        if (setsid() == -1) {
            std::perror("setsid");
            _exit(1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    kelo_unit::report_skips();
    return RUN_ALL_TESTS();
}
