/*
 * Covers word to boolean parsing, the building of name=value strings, and the setting of
 * supplementary groups. The group tests need root and change process credentials, so each runs its
 * steps in a forked child and hands back a step number as the exit code, where 0 means success.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/alloc.h"
#include "common/kelo_util.h"

namespace
{

TEST(Util, Atobool)
{
    // Case does not matter but the whole word does: "10" and "yess" begin with valid words and
    // still give -1, as do the empty string and null.
    struct {
        const char *word;
        int want;
    } cases[] = {
        {"yes", 1},   {"TRUE", 1},  {"On", 1},  {"1", 1},   {"no", 0},
        {"False", 0}, {"OFF", 0},   {"0", 0},   {"10", -1}, {"yess", -1},
        {"", -1},     {" yes", -1}, {"01", -1}, {"of", -1}, {nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(atobool(c.word), c.want) << (c.word ? c.word : "(null)");
}

TEST(Util, FmtString)
{
    char *s = fmt_string("runas_user", "root");
    EXPECT_STREQ(s, "runas_user=root");
    efree(s);
    s = fmt_string("empty", "");
    EXPECT_STREQ(s, "empty=");
    efree(s);
}

/* Runs fn in a child so that the test process keeps its own groups; fn's result is the exit code.
 */
int in_child(int (*fn)())
{
    pid_t pid = fork();
    // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test process.
    if (pid == 0) _exit(fn());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal yields 100, which differs from the codes the callers return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Util, SetgroupsCutsAListBeyondTheKernelLimit)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = in_child([]() -> int {
        long max = sysconf(_SC_NGROUPS_MAX);
        // Ten more than the limit. The ids ascend, so the element by element comparison below also
        // holds if the kernel sorts them.
        std::vector<gid_t> gids(static_cast<size_t>(max) + 10);
        for (size_t i = 0; i < gids.size(); i++)
            gids[i] = static_cast<gid_t>(20000 + i);
        if (kelo_setgroups(static_cast<int>(gids.size()), gids.data()) != 0) return 1;
        std::vector<gid_t> now(gids.size());
        int n = getgroups(static_cast<int>(now.size()), now.data());
        if (n != max) return 2;
        for (int i = 0; i < n; i++) {
            if (now[static_cast<size_t>(i)] != gids[static_cast<size_t>(i)]) return 3;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Util, SetgroupsReportsOtherFailuresAsTheyAre)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = in_child([]() -> int {
        gid_t g[2] = {20000, 20001};
        // Succeeds while still root, so the later failure can only come from the lost privilege.
        if (kelo_setgroups(2, g) != 0) return 1;
        if (setuid(65534) != 0) return 2;
        if (kelo_setgroups(1, g) != -1 || errno != EPERM) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
