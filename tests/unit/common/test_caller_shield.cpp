/*
 * caller_shield as the set-user-id front end uses it: a process whose real
 * uid is the caller's and whose effective and saved uids are root's. The
 * caller, another process with only the caller's uid, may signal it
 * outside the span and not inside it; ids and mask come back afterwards.
 */
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ctime>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/caller_shield.h"

namespace
{
// Has to be nonzero: with uid 0 the caller could signal the front end inside the span as well.
constexpr uid_t caller_uid = 65534;

/* Asks the caller process (over the pipes) to try kill(pid, 0); its errno, or 0. */
int caller_may_signal(int ask, int answer)
{
    // One byte asks and one byte answers, so the two processes move in step. A closed pipe gives
    // -1, which matches neither 0 nor EPERM and so fails the check at every call.
    char go = 'k', result = -1;
    if (write(ask, &go, 1) != 1 || read(answer, &result, 1) != 1) return -1;
    return result;
}

/* In the front end's image: true when everything held. */
bool front_end(int ask, int answer)
{
    // Real uid the caller's, effective and saved uid root's, as after executing a set-user-id root
    // program.
    if (setresuid(caller_uid, 0, 0) != 0) return false;
    // An unprivileged sender may signal a process whose real or saved uid matches its own. The
    // real uid matches here, which shows that the refusal inside the span comes from the shield.
    if (caller_may_signal(ask, answer) != 0) return false;
    {
        caller_shield shield;
        uid_t r, e, s;
        sigset_t now;
        // With all three ids 0, nothing is left for the caller's uid to match.
        if (!shield.held() || getresuid(&r, &e, &s) != 0 || r != 0 || e != 0 || s != 0)
            return false;
        // With a null set, sigprocmask changes nothing and only reports the current mask.
        if (sigprocmask(SIG_BLOCK, nullptr, &now) != 0 || !sigismember(&now, SIGTSTP) ||
            !sigismember(&now, SIGINT) || !sigismember(&now, SIGHUP))
            return false;
        if (caller_may_signal(ask, answer) != EPERM) return false;
    }
    // The shield was destroyed at the closing brace, so ids and mask must be back by now.
    uid_t r, e, s;
    sigset_t now;
    if (getresuid(&r, &e, &s) != 0 || r != caller_uid || e != 0 || s != 0) return false;
    if (sigprocmask(SIG_BLOCK, nullptr, &now) != 0 || sigismember(&now, SIGTSTP)) return false;
    return caller_may_signal(ask, answer) == 0;
}
} // namespace

TEST(CallerShield, TheCallerCannotSignalInsideTheSpanAndCanAgainAfterIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int ask[2], answer[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t front = fork();
    ASSERT_NE(front, -1);
    if (front == 0) {
        // Each process closes the pipe ends it does not use, because a reader sees the end of file
        // only when every copy of the write end is gone.
        close(ask[0]);
        close(answer[1]);
        // The mask is inherited through fork. A SIGTSTP already blocked by whoever started the
        // tests would fail the last check in front_end.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        _exit(front_end(ask[1], answer[0]) ? 0 : 1);
    }
    // Forked second, so that it knows the pid of front, which it is to signal.
    const pid_t caller = fork();
    ASSERT_NE(caller, -1);
    if (caller == 0) {
        close(ask[1]);
        close(answer[0]);
        // All three uids are given up, so no root privilege is left that would let kill succeed
        // regardless.
        if (setresuid(caller_uid, caller_uid, caller_uid) != 0) _exit(2);
        char go;
        while (read(ask[0], &go, 1) == 1) {
            // Signal 0 only checks permission and delivers nothing. The errno expected here,
            // EPERM, fits in a char.
            const char result = kill(front, 0) == 0 ? 0 : static_cast<char>(errno);
            if (write(answer[1], &result, 1) != 1) _exit(2);
        }
        _exit(0);
    }
    close(ask[0]);
    close(answer[1]);
    int status = 0;
    ASSERT_EQ(waitpid(front, &status, 0), front);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // This is the last write end of ask; closing it ends the caller's read loop, so it must come
    // before the waitpid below.
    close(ask[1]);
    close(answer[0]);
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
}

TEST(CallerShield, NoSpanIsBegunThatAProcessorTimeLimitCouldCut)
{
    // The limit and the processor time used up belong to the child, so the test program keeps its
    // own.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const struct rlimit one = {1, 1};
        if (!caller_shield::time_to_spare() || setrlimit(RLIMIT_CPU, &one) != 0) _exit(2);
        // Nearly the whole second is left, so a span may still begin.
        if (!caller_shield::time_to_spare()) _exit(3);
        /* Most of the second, spent. */
        struct timespec ts;
        // Spins until 0.7 s of processor time are used. That leaves at most 0.3 s, too little for
        // a span, but stays below the limit, whose signal would kill the child.
        do {
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        } while (ts.tv_sec == 0 && ts.tv_nsec < 700000000);
        _exit(!caller_shield::time_to_spare() && errno == ETIME ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CallerShield, LeavesOnlyTheSignalItIsToldDeliverable)
{
    sigset_t before;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &before), 0);
    {
        // The argument names the one signal that stays deliverable inside the span.
        caller_shield shield(SIGALRM);
        sigset_t now;
        ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &now), 0);
        EXPECT_FALSE(sigismember(&now, SIGALRM));
        for (const int signo : {SIGTSTP, SIGINT, SIGHUP, SIGTERM, SIGVTALRM, SIGUSR1})
            EXPECT_TRUE(sigismember(&now, signo)) << signo;
    }
    sigset_t after;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &after), 0);
    // Compares signal by signal with the mask from before, so it holds whatever mask the tests
    // were started with.
    for (int signo = 1; signo < NSIG; signo++)
        EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << signo;
}

namespace
{
/* Slowed as a caller would slow it: the lowest class, the lowest priority, one processor. */
int slowed_front_end()
{
    // The return values 2 to 9 name the step that failed. The caller prints the raw wait status,
    // in which the exit code is multiplied by 256: a 7 shows as 1792.
    if (setresuid(caller_uid, 0, 0) != 0) return 2;
    // SCHED_IDLE accepts no priority but 0.
    const struct sched_param none = {};
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setscheduler(0, SCHED_IDLE, &none) != 0 || setpriority(PRIO_PROCESS, 0, 19) != 0 ||
        sched_setaffinity(0, sizeof one, &one) != 0)
        return 3;
    cpu_set_t now;
    {
        caller_shield shield;
        if (sched_getscheduler(0) != SCHED_OTHER) return 4;
        // getpriority can return -1 as a valid priority, so only errno, cleared beforehand, tells
        // an error apart.
        errno = 0;
        if (getpriority(PRIO_PROCESS, 0) != -20 || errno != 0) return 5;
        if (sched_getaffinity(0, sizeof now, &now) != 0) return 6;
        // With a single processor online the set cannot grow, so the check applies only when there
        // are more.
        if (sysconf(_SC_NPROCESSORS_ONLN) > 1 && CPU_COUNT(&now) < 2) return 7;
    }
    if (sched_getscheduler(0) != SCHED_IDLE || getpriority(PRIO_PROCESS, 0) != 19) return 8;
    // The exact set must return, not merely one of the same size.
    if (sched_getaffinity(0, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &one)) return 9;
    return 0;
}
} // namespace

TEST(CallerShield, TheCallerCannotSlowTheSpanAndHerChoicesComeBackAfterIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const pid_t front = fork();
    ASSERT_NE(front, -1);
    // Class, priority and affinity are changed in a child, so the rest of the tests run at normal
    // speed.
    if (front == 0) _exit(slowed_front_end());
    int status = 0;
    ASSERT_EQ(waitpid(front, &status, 0), front);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
