/*
 * Runs an account tool directly, without a shell, again and again while its exit status reports a
 * lock, and makes up names for test accounts.
 */
#include "tests/unit/support/accounts.h"

#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <random>

extern char **environ;

namespace kelo_unit
{

namespace
{

int run_once(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error instead of setting errno. The -1 is not a status that
    // account_tool tries again.
    if (rc != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Monotonic, so that setting the system's clock cannot stretch or cut the deadline.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int account_tool(const std::vector<std::string> &argv)
{
    const double deadline = now() + 10;
    for (;;) {
        const int rc = run_once(argv);
        // Tested after the run, so the tool runs at least once and its last status is what the
        // caller gets.
        if ((rc != 1 && rc != 10) || now() > deadline) return rc;
        usleep(50 * 1000);
    }
}

std::string unique_name(const std::string &stem)
{
    std::random_device rd;
    // Adds ten characters at most to the stem: five digits, the x and four digits.
    return stem + std::to_string(getpid() % 100000) + "x" + std::to_string(rd() % 10000);
}

} // namespace kelo_unit
