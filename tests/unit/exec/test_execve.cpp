/* kelo_execve in direct mode: outcome records, relayed signals, time-out. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "src/kelo.h"
#include "tests/unit/exec/stubs.h"

namespace
{

// What one call left behind: its return value, and the status record whose type says whether val
// is a wait status or an errno.
struct outcome {
    int rc;
    command_status cs;
};

// Runs one command through kelo_execve and waits for its outcome. The arguments are taken by value
// because argv points into these strings, which must stay alive and writable during the call. In
// these tests -1 stands for no closefrom limit and no descriptor.
outcome run(const std::string &path, std::vector<std::string> args, int flags = 0, int timeout = 0,
            int closefrom = -1, int execfd = -1)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The exec family finds the end of the vector by this null pointer.
    argv.push_back(nullptr);
    static char env0[] = "PATH=/usr/bin:/bin";
    static char *envp[] = {env0, nullptr};
    command_details details{};
    /* The ids we have, so that the real set-up runs without root too. */
    details.uid = static_cast<int32_t>(getuid());
    details.euid = static_cast<int32_t>(geteuid());
    details.command = path.c_str();
    details.argv = argv.data();
    details.envp = envp;
    // Keeps the groups as they are, since changing them needs privileges the test may not have.
    details.flags = flags | DETAIL_PRESERVE_GROUPS;
    details.timeout = timeout;
    details.closefrom = closefrom;
    details.execfd = execfd;
    outcome o{};
    o.rc = kelo_execve(&details, &o.cs);
    return o;
}

outcome run_sh(const std::string &script, int flags = 0, int timeout = 0)
{
    return run("/bin/sh", {"sh", "-c", script}, flags, timeout);
}

TEST(DirectExec, WaitStatusOfTheCommand)
{
    const struct {
        const char *script;
        bool exited;
        int code; /* exit code or signal */
    } cases[] = {
        {"exit 0", true, 0},
        {"exit 7", true, 7},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -SEGV $$", false, SIGSEGV},
    };
    for (const auto &c : cases) {
        const outcome o = run_sh(c.script);
        EXPECT_EQ(o.rc, 0) << c.script;
        ASSERT_EQ(o.cs.type, CS_WAIT) << c.script;
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(o.cs.val)) << c.script;
            EXPECT_EQ(WEXITSTATUS(o.cs.val), c.code) << c.script;
        } else {
            ASSERT_TRUE(WIFSIGNALED(o.cs.val)) << c.script;
            EXPECT_EQ(WTERMSIG(o.cs.val), c.code) << c.script;
        }
    }
}

/* The child's report must win over its exit status 1, every time. */
TEST(DirectExec, ExecutionFailureIsAnErrnoNotAnExitStatus)
{
    const std::string dir = scratch_dir();
    const struct {
        std::string path;
        int closefrom;
        int err;
    } cases[] = {
        {dir + "/missing", -1, ENOENT},
        {dir, -1, EACCES},
        {dir + "/missing", 3, ENOENT}, /* the back channel survives closefrom */
        {dir + "/missing", 0, ENOENT},
    };
    for (const auto &c : cases) {
        // Repeated because the report and the child's exit reach the parent separately, and a
        // wrong order may show up only now and then.
        for (int i = 0; i < 25; i++) {
            const outcome o = run(c.path, {"x"}, 0, 0, c.closefrom);
            ASSERT_EQ(o.cs.type, CS_ERRNO) << c.path << " closefrom " << c.closefrom;
            EXPECT_EQ(o.cs.val, c.err) << c.path;
            EXPECT_EQ(o.rc, -1);
        }
    }
}

/*
 * The policy's descriptor is what runs, not the name beside it, and the
 * policy's closefrom keeps it; a descriptor that is gone runs nothing.
 */
TEST(DirectExec, TheDescriptorIsExecutedNotTheName)
{
    const std::string dir = scratch_dir();
    // The two scripts differ only in their exit code, so 5 proves that the descriptor was run and
    // 6 would mean the name was.
    write_file(dir + "/approved", "#!/bin/sh\nexit 5\n", 0755);
    write_file(dir + "/named", "#!/bin/sh\nexit 6\n", 0755);
    const int fd = open((dir + "/approved").c_str(), O_PATH | O_CLOEXEC);
    // Below 3 it would be a standard stream, and the limit of 3 used next would not cover it.
    ASSERT_GE(fd, 3);
    // No limit, a limit below the descriptor, and a limit exactly on it: in the last two cases it
    // survives only as an exception to the closing.
    for (const int closefrom : {-1, 3, fd}) {
        const outcome o = run(dir + "/named", {"named"}, 0, 0, closefrom, fd);
        ASSERT_EQ(o.cs.type, CS_WAIT) << closefrom;
        ASSERT_TRUE(WIFEXITED(o.cs.val));
        EXPECT_EQ(WEXITSTATUS(o.cs.val), 5) << closefrom;
    }
    close(fd);
    // The number is now closed while the named file is still executable, so EBADF shows that there
    // is no fallback to the name.
    const outcome gone = run(dir + "/named", {"named"}, 0, 0, 3, fd);
    ASSERT_EQ(gone.cs.type, CS_ERRNO);
    EXPECT_EQ(gone.cs.val, EBADF);
}

TEST(DirectExec, SetupFailureIsReportedWithItsErrno)
{
    stub_session_errno = EPERM;
    const outcome o = run_sh("exit 0");
    // Reset before the assertions, because a failing ASSERT returns at once and would leave the
    // stub failing for later tests.
    stub_session_errno = 0;
    ASSERT_EQ(o.cs.type, CS_ERRNO);
    EXPECT_EQ(o.cs.val, EPERM);
}

/* Sends signo to us once the command has created ready. */
pid_t signal_when_ready(const std::string &ready, int signo)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        struct stat st;
        for (int i = 0; i < 1000 && stat(ready.c_str(), &st) != 0; i++)
            usleep(10000);
        kill(parent, signo);
        _exit(0);
    }
    return pid;
}

TEST(DirectExec, SignalsToTheFrontEndReachTheCommand)
{
    for (const int signo : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT}) {
        const std::string dir = scratch_dir();
        const std::string ready = dir + "/ready";
        // The trap is set before the file is touched, so the signal cannot arrive too early. The
        // exit code names the signal, 115 for SIGTERM (15). The shell runs a trap only between
        // commands, hence many short sleeps; after 500 of them the script ends with 0, which fails
        // the test instead of hanging it.
        const std::string script = "trap 'exit " + std::to_string(100 + signo) + "' " +
                                   std::to_string(signo) + "; touch " + ready +
                                   "; i=0; while [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done";
        // Started first, because run_sh blocks until the command is over.
        const pid_t sender = signal_when_ready(ready, signo);
        const outcome o = run_sh(script);
        waitpid(sender, nullptr, 0);
        ASSERT_EQ(o.cs.type, CS_WAIT) << signo;
        ASSERT_TRUE(WIFEXITED(o.cs.val)) << signo;
        EXPECT_EQ(WEXITSTATUS(o.cs.val), 100 + signo) << signo;
    }
}

TEST(DirectExec, TimeoutTerminatesTheCommandOnlyWhenSet)
{
    // With exec the sleep replaces the shell, so the status shows the signal that ended the
    // command itself. The limit is one second, far below the sleep.
    const outcome o = run_sh("exec sleep 30", DETAIL_SET_TIMEOUT, 1);
    ASSERT_EQ(o.cs.type, CS_WAIT);
    ASSERT_TRUE(WIFSIGNALED(o.cs.val));
    EXPECT_EQ(WTERMSIG(o.cs.val), SIGHUP);

    /* A timeout value without the flag, or a zero timeout, arms nothing. */
    for (const int flags : {0, DETAIL_SET_TIMEOUT}) {
        // Flag 0 goes with a timeout of 1, the set flag with a timeout of 0. The sleep of 1.5
        // seconds outlasts the one-second limit, so a timer armed by mistake would end it.
        const outcome whole = run_sh("sleep 1.5", flags, flags != 0 ? 0 : 1);
        ASSERT_EQ(whole.cs.type, CS_WAIT) << flags;
        EXPECT_TRUE(WIFEXITED(whole.cs.val) && WEXITSTATUS(whole.cs.val) == 0) << flags;
    }
}

TEST(DirectExec, CommandStartsWithDefaultDispositionsAndEmptyMask)
{
    // Ignored signals and the blocked mask both pass through fork and exec, so without a reset the
    // command would inherit what is set here.
    signal(SIGINT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    /* SigIgn and SigBlk of the command itself, as the kernel sees them. */
    const outcome o = run_sh("grep -q '^SigIgn:[[:space:]]*0*$' /proc/self/status && "
                             "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status");
    // Undone before the assertions, so that a failure does not leave the signal blocked for the
    // rest of the run.
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    ASSERT_EQ(o.cs.type, CS_WAIT);
    EXPECT_EQ(WEXITSTATUS(o.cs.val), 0);
}

} // namespace
