/*
 * Executing the command, by name or by the policy's descriptor, with the
 * shell fallback for files without #!, under the execution ban too.
 */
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
        // Comes back only on failure; the errno then goes through the pipe and status 99 marks the
        // case. _exit skips the atexit handlers copied by fork, among them the one that would
        // delete the parent's scratch directories.
        my_execve(path.c_str(), argv.data(), envp);
        dprintf(STDOUT_FILENO, "errno=%d", errno);
        _exit(99);
    }
    // The parent's copy of the write end must go, or the read loop would never see end of file.
    // Reading to the end before waitpid keeps a child with more output than the pipe holds from
    // blocking for good.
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
    // $0 is expected to be the script's path, not ignored-name, so the path takes the place of
    // argv[0]. The spaces in the path and in two words show that nothing is split again; $# counts
    // 2.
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
    // argv holds just the null entry here, so there is no argv[0] to replace and no argument to
    // pass on.
    const std::string out = run_child(script, {}, &status);
    EXPECT_EQ(out, "[" + script + "] [0]\n");
}

TEST(MyExecve, FailuresReportTheExecutionErrno)
{
    const std::string dir = scratch_dir();
    // Without any execute bit even root is refused, so the expected EACCES does not depend on who
    // runs the test.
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

/*
 * In the child, after the ban's filter: the execs no command may make, a
 * raw execve of a path and a raw execveat of a descriptor of its own
 * (what fexecve does), each of which the filter must refuse.
 */
void try_other_execs()
{
    char *const args[] = {const_cast<char *>("true"), nullptr};
    syscall(SYS_execve, "/bin/true", args, args + 1);
    const int execve_errno = errno;
    const int other = open("/bin/true", O_PATH | O_CLOEXEC);
    syscall(SYS_execveat, other, "", args, args + 1, AT_EMPTY_PATH);
    dprintf(STDOUT_FILENO, "raw=%d fd=%d\n", execve_errno, errno);
    close(other);
}

void install_or_die(bool by_descriptor)
{
    if (!install_exec_filter(by_descriptor)) {
        dprintf(STDOUT_FILENO, "filter errno=%d", errno);
        _exit(98);
    }
    try_other_execs();
}

/* The ban for a command executed by name, and for one executed by descriptor. */
void ban()
{
    install_or_die(false);
}
void ban_by_descriptor()
{
    install_or_die(true);
}

const std::string refused =
    "raw=" + std::to_string(EACCES) + " fd=" + std::to_string(EACCES) + "\n";

TEST(MyExecve, UnderTheBanTheCommandStartsButNothingAfterIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "the filter is installed with root's rights";
    int status = 0;
    std::string out =
        run_child("/bin/sh", {"sh", "-c", "/bin/true 2>/dev/null; echo rc=$?"}, &status, ban);
    EXPECT_EQ(out, refused + "rc=126\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    /* The shell that runs a file without #! is let through as well. */
    const std::string script = scratch_dir() + "/plain";
    write_file(script, "echo fallback; /bin/true 2>/dev/null || echo refused\n", 0755);
    out = run_child(script, {"plain"}, &status, ban);
    EXPECT_EQ(out, refused + "fallback\nrefused\n");
}

/*
 * Runs fd_execve in a child on path opened as the policy opens it (O_PATH,
 * close-on-exec), after `before` when given; the descriptor's number goes
 * to *fd and replaces "@FD@" in the arguments. Returns the child's
 * standard output and exit status.
 */
std::string run_fd_child(const std::string &path, std::vector<std::string> args, int *status,
                         int *fd = nullptr, void (*before)() = nullptr)
{
    const int file = open(path.c_str(), O_PATH | O_CLOEXEC);
    EXPECT_GE(file, 0) << path;
    if (fd != nullptr) *fd = file;
    for (auto &a : args) {
        if (const size_t at = a.find("@FD@"); at != std::string::npos)
            a.replace(at, 4, std::to_string(file));
    }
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
        fd_execve(file, argv.data(), envp);
        dprintf(STDOUT_FILENO, "errno=%d", errno);
        _exit(99);
    }
    close(out[1]);
    close(file);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, status, 0);
    return text;
}

std::string dev_fd(int fd)
{
    return "/dev/fd/" + std::to_string(fd);
}

TEST(FdExecve, AProgramRunsWithItsVectorAndWithoutTheDescriptor)
{
    int status = 0, fd = -1;
    std::string out = run_fd_child("/bin/cat", {"as typed", "/proc/self/cmdline"}, &status, &fd);
    EXPECT_EQ(out, std::string("as typed\0/proc/self/cmdline\0", 28));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    /* A program reads nothing through it: the descriptor closes on the exec. */
    out = run_fd_child("/bin/sh", {"sh", "-c", "[ -e /dev/fd/@FD@ ] && echo open || echo closed"},
                       &status, &fd);
    EXPECT_EQ(out, "closed\n");
}

TEST(FdExecve, AScriptRunsThroughTheDescriptorAndSeesItsArguments)
{
    const std::string script = scratch_dir() + "/with interpreter";
    write_file(script, "#!/bin/sh\necho \"[$0] [$1] [$2] [$#]\"\nexit 4\n", 0755);
    int status = 0, fd = -1;
    const std::string out = run_fd_child(script, {"ignored", "one", "two words"}, &status, &fd);
    /* The interpreter reads the approved file itself, by its descriptor. */
    EXPECT_EQ(out, "[" + dev_fd(fd) + "] [one] [two words] [2]\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(FdExecve, AFileWithoutInterpreterLineRunsAsTheShellOnTheDescriptor)
{
    const std::string script = scratch_dir() + "/plain";
    write_file(script, "echo \"[$0] [$1] [$#]\"\nexit 3\n", 0755);
    int status = 0, fd = -1;
    std::string out = run_fd_child(script, {"ignored", "one"}, &status, &fd);
    EXPECT_EQ(out, "[" + dev_fd(fd) + "] [one] [1]\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    out = run_fd_child(script, {}, &status, &fd);
    EXPECT_EQ(out, "[" + dev_fd(fd) + "] [] [0]\n");
}

TEST(FdExecve, FailuresReportTheExecutionErrno)
{
    const std::string dir = scratch_dir();
    write_file(dir + "/lost", "#!/no/such/interpreter\necho ran\n", 0755);
    write_file(dir + "/notexec", "echo ran\n", 0644);
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {dir + "/lost", ENOENT}, /* the interpreter's, after the descriptor was kept */
        {dir + "/notexec", EACCES},
        {dir, EACCES},
    };
    for (const auto &c : cases) {
        int status = 0;
        const std::string out = run_fd_child(c.path, {"x"}, &status);
        EXPECT_EQ(out, "errno=" + std::to_string(c.err)) << c.path;
        EXPECT_EQ(WEXITSTATUS(status), 99) << c.path;
    }

    /* A descriptor that is not open is not executed by any other means. */
    char arg[] = "x";
    char *argv[] = {arg, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        fd_execve(1000, argv, argv + 1);
        _exit(errno == EBADF ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FdExecve, UnderTheBanTheDescriptorIsTheOneExecLetThrough)
{
    if (geteuid() != 0) GTEST_SKIP() << "the filter is installed with root's rights";
    int status = 0, fd = -1;
    std::string out = run_fd_child("/bin/sh", {"sh", "-c", "/bin/true 2>/dev/null; echo rc=$?"},
                                   &status, &fd, ban_by_descriptor);
    EXPECT_EQ(out, refused + "rc=126\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    /* A script (tried twice, the second time with the descriptor kept), and the shell fallback. */
    const std::string dir = scratch_dir();
    write_file(dir + "/script", "#!/bin/sh\necho script $1; /bin/true 2>/dev/null || echo no\n",
               0755);
    write_file(dir + "/plain", "echo plain $1; /bin/true 2>/dev/null || echo no\n", 0755);
    out = run_fd_child(dir + "/script", {"script", "arg"}, &status, &fd, ban_by_descriptor);
    EXPECT_EQ(out, refused + "script arg\nno\n");
    out = run_fd_child(dir + "/plain", {"plain", "arg"}, &status, &fd, ban_by_descriptor);
    EXPECT_EQ(out, refused + "plain arg\nno\n");

    /* The ban for a command executed by name lets no descriptor through. */
    out = run_fd_child("/bin/sh", {"sh", "-c", "echo ran"}, &status, &fd, ban);
    EXPECT_EQ(out, refused + "errno=" + std::to_string(EACCES));
}

} // namespace

namespace
{

/* The descriptors of 3 to 19 and 40 still open after closefrom_except in a child. */
std::string open_after(int lowfd, int keep, int also = -1)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDERR_FILENO);
        for (int fd = 3; fd < 20; fd++)
            dup2(STDERR_FILENO, fd);
        dup2(STDERR_FILENO, 40);
        closefrom_except(lowfd, keep, also);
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

TEST(ClosefromExcept, KeepsOnlyTheReportChannelAndTheCommandAboveTheLimit)
{
    const struct {
        int lowfd, keep, also;
        const char *open;
    } cases[] = {
        {10, 5, -1, "3 4 5 6 7 8 9 "},
        {10, 10, -1, "3 4 5 6 7 8 9 10 "},
        {10, 14, -1, "3 4 5 6 7 8 9 14 "},
        {3, 19, -1, "19 "},
        {3, 40, -1, "40 "},
        /* The command's descriptor too, on either side of the report channel. */
        {3, 5, 12, "5 12 "},
        {3, 12, 5, "5 12 "},
        {3, 3, 4, "3 4 "},
        {3, 4, 3, "3 4 "},
        {3, 7, 7, "7 "},
        {3, 19, 40, "19 40 "},
        {10, 5, 14, "3 4 5 6 7 8 9 14 "},
        {10, 14, 0, "3 4 5 6 7 8 9 14 "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(open_after(c.lowfd, c.keep, c.also), c.open)
            << c.lowfd << " " << c.keep << " " << c.also;
}

} // namespace
