/* Executing the command, with the shell fallback for files without #!. */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "src/exec_child.h"
#include "src/exec_ban.h"
#include "src/kelo.h"
#include "tests/unit/exec/stubs.h"

namespace
{

/*
 * Runs my_execve in a child, after `before` when given; returns its
 * standard output and exit status.
 */
std::string run_child(const std::string &path, std::vector<std::string> args, int *status,
                      void (*before)() = nullptr)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (before != nullptr) before();
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char env0[] = "PATH=/usr/bin:/bin";
        char *envp[] = {env0, nullptr};
        my_execve(path.c_str(), argv.data(), envp);
        dprintf(STDOUT_FILENO, "errno=%d", errno);
        _exit(99);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, status, 0);
    return text;
}

TEST(MyExecve, ScriptWithoutInterpreterLineRunsThroughTheShell)
{
    const std::string dir = scratch_dir();
    const std::string script = dir + "/plain script";
    write_file(script, "echo \"[$0] [$1] [$2] [$#]\"\nexit 3\n", 0755);
    int status = 0;
    const std::string out = run_child(script, {"ignored-name", "one", "two words"}, &status);
    EXPECT_EQ(out, "[" + script + "] [one] [two words] [2]\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(MyExecve, ScriptWithEmptyArgumentVector)
{
    const std::string dir = scratch_dir();
    const std::string script = dir + "/noargs";
    write_file(script, "echo \"[$0] [$#]\"\n", 0755);
    int status = 0;
    const std::string out = run_child(script, {}, &status);
    EXPECT_EQ(out, "[" + script + "] [0]\n");
}

TEST(MyExecve, FailuresReportTheExecutionErrno)
{
    const std::string dir = scratch_dir();
    write_file(dir + "/notexec", "echo hi\n", 0644);
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {dir + "/missing", ENOENT},
        {dir + "/notexec", EACCES},
        {dir, EACCES},
    };
    for (const auto &c : cases) {
        int status = 0;
        const std::string out = run_child(c.path, {"x"}, &status);
        EXPECT_EQ(out, "errno=" + std::to_string(c.err)) << c.path;
        EXPECT_EQ(WEXITSTATUS(status), 99) << c.path;
    }
}

/* In the child: the ban's filter, then a raw execve that it must refuse. */
void ban()
{
    if (!install_exec_filter(false)) {
        dprintf(STDOUT_FILENO, "filter errno=%d", errno);
        _exit(98);
    }
    char *const args[] = {const_cast<char *>("true"), nullptr};
    syscall(SYS_execve, "/bin/true", args, args + 1);
    dprintf(STDOUT_FILENO, "raw=%d\n", errno);
}

TEST(MyExecve, UnderTheBanTheCommandStartsButNothingAfterIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "the filter is installed with root's rights";
    int status = 0;
    std::string out =
        run_child("/bin/sh", {"sh", "-c", "/bin/true 2>/dev/null; echo rc=$?"}, &status, ban);
    EXPECT_EQ(out, "raw=" + std::to_string(EACCES) + "\nrc=126\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    /* The shell that runs a file without #! is let through as well. */
    const std::string script = scratch_dir() + "/plain";
    write_file(script, "echo fallback; /bin/true 2>/dev/null || echo refused\n", 0755);
    out = run_child(script, {"plain"}, &status, ban);
    EXPECT_EQ(out, "raw=" + std::to_string(EACCES) + "\nfallback\nrefused\n");
}

} // namespace

namespace
{

/* The descriptors of 3 to 19 and 40 still open after closefrom_except in a child. */
std::string open_after(int lowfd, int keep)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDERR_FILENO);
        for (int fd = 3; fd < 20; fd++)
            dup2(STDERR_FILENO, fd);
        dup2(STDERR_FILENO, 40);
        closefrom_except(lowfd, keep);
        std::string open;
        for (int fd = 3; fd <= 40; fd++) {
            if (fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
        }
        if (write(STDERR_FILENO, open.data(), open.size()) < 0) _exit(2);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

TEST(ClosefromExcept, KeepsOnlyTheReportChannelAboveTheLimit)
{
    const struct {
        int lowfd, keep;
        const char *open;
    } cases[] = {
        {10, 5, "3 4 5 6 7 8 9 "},
        {10, 10, "3 4 5 6 7 8 9 10 "},
        {10, 14, "3 4 5 6 7 8 9 14 "},
        {3, 19, "19 "},
        {3, 40, "40 "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(open_after(c.lowfd, c.keep), c.open) << c.lowfd << " " << c.keep;
}

} // namespace
