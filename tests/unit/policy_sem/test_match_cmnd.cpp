/*
 * Command rules against real files: exact paths, directories, glob and
 * fnmatch patterns, symbolic links, files of the same name elsewhere,
 * argument patterns and "keloedit".
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "plugins/keloers/lang/alias.h"
#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/find_path.h"
#include "plugins/keloers/lang/lookup.h"
#include "plugins/keloers/lang/match.h"
#include "tests/unit/policy_sem/policy_fixture.h"

using namespace policy_test;

namespace
{

class CommandTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        init_defaults();
        init_aliases();
        d = std::make_unique<scratch_dir>();
        tool = d->executable("bin/tool");
        other = d->executable("bin/other");
        sbin_tool = d->executable("sbin/tool");
        link = d->symlink("bin/link", tool);
        d->symlink("via", d->path() + "/bin");
        d->mkdir("bin/sub");
        kelo_user = {};
    }
    void TearDown() override
    {
        efree(kelo_user.cmnd_safe);
        kelo_user = {};
        init_aliases();
    }

    /* The request as the front end resolves it: base name and status of the file. */
    void request(const std::string &path, const char *args)
    {
        cmnd = path;
        base = path.substr(path.rfind('/') + 1);
        kelo_user.cmnd = cmnd.data();
        kelo_user.cmnd_base = base.data();
        kelo_user.cmnd_args = args != nullptr ? const_cast<char *>(args) : nullptr;
        kelo_user.cmnd_stat = stat(cmnd.c_str(), &sb) == 0 ? &sb : nullptr;
        efree(kelo_user.cmnd_safe);
        kelo_user.cmnd_safe = nullptr;
    }

    std::string p(const std::string &rel) const { return d->path() + "/" + rel; }

    std::unique_ptr<scratch_dir> d;
    std::string tool, other, sbin_tool, link, cmnd, base;
    struct stat sb {
    };
};

struct cmnd_case {
    const char *rule;      /* relative to the scratch directory unless absolute or "keloedit" */
    const char *rule_args; /* null: the rule gave none */
    const char *user_cmnd; /* likewise relative */
    const char *user_args; /* null: no arguments */
    int expected;
    const char *safe; /* cmnd_safe after a match, relative; null: unchanged */
};

const cmnd_case cases[] = {
    /* exact paths: name, then device and inode */
    {"bin/tool", nullptr, "bin/tool", "-x y", 1, "bin/tool"},
    {"bin/tool", nullptr, "bin/tool", nullptr, 1, "bin/tool"},
    {"bin/tool", nullptr, "sbin/tool", nullptr, 0, nullptr},
    {"sbin/tool", nullptr, "bin/tool", nullptr, 0, nullptr},
    {"bin/tool", nullptr, "bin/missing", nullptr, 0, nullptr},
    {"bin/missing", nullptr, "bin/missing", nullptr, 0, nullptr}, /* the rule's file must exist */
    /* symbolic links: the names must agree, the files behind them too */
    {"bin/link", nullptr, "bin/link", nullptr, 1, "bin/link"},
    {"bin/link", nullptr, "bin/tool", nullptr, 0, nullptr},
    {"bin/tool", nullptr, "bin/link", nullptr, 0, nullptr},
    /* directories: any command of that name in it, with any arguments */
    {"bin/", nullptr, "bin/tool", "anything at all", 1, "bin/tool"},
    {"bin/", "--never", "bin/other", "-y", 1, "bin/other"},
    {"bin/", nullptr, "bin/link", nullptr, 1, "bin/link"},
    {"bin/", nullptr, "bin/sub", nullptr, 1, "bin/sub"}, /* an entry that is a directory */
    {"bin/", nullptr, "sbin/tool", nullptr, 0, nullptr},
    {"bin/", nullptr, "bin/missing", nullptr, 0, nullptr},
    {"sbin/", nullptr, "sbin/tool", nullptr, 1, "sbin/tool"},
    {"nodir/", nullptr, "bin/tool", nullptr, 0, nullptr},
    /* glob patterns, expanded against the file system */
    {"bin/*", nullptr, "bin/tool", nullptr, 1, "bin/tool"},
    {"*/tool", nullptr, "sbin/tool", nullptr, 1, "sbin/tool"},
    {"bin/t?ol", nullptr, "bin/tool", nullptr, 1, "bin/tool"},
    {"bin/{tool,oth?r}", nullptr, "bin/other", nullptr, 1, "bin/other"},
    {"bin/{tool,other}", nullptr, "bin/other", nullptr, 0,
     nullptr}, /* braces alone are no pattern */
    {"bin/[a-m]*", nullptr, "bin/tool", nullptr, 0, nullptr},
    {"bin/[a-z]ool", nullptr, "sbin/tool", nullptr, 0, nullptr},
    {"*/other", nullptr, "bin/tool", nullptr, 0, nullptr},
    {"*/", nullptr, "sbin/tool", nullptr, 1, "sbin/tool"}, /* directories found by the pattern */
    {"bin/*", nullptr, "bin/ghost", nullptr, 0, nullptr},
    /* named through a caller's link to the directory: the rule's own path is what is named */
    {"bin/*", nullptr, "via/tool", nullptr, 1, "bin/tool"},
    {"bin/t?ol", nullptr, "via/tool", nullptr, 1, "bin/tool"},
    {"bin/", nullptr, "via/tool", nullptr, 1, "bin/tool"},
    {"bin/tool", nullptr, "via/tool", nullptr, 1, "bin/tool"},
    {"bin/*", "-l *", "bin/tool", "-l foo", 1, "bin/tool"},
    {"bin/*", "-l *", "bin/tool", "-x", 0, nullptr},
    /* arguments */
    {"bin/tool", "\"\"", "bin/tool", nullptr, 1, "bin/tool"},
    {"bin/tool", "\"\"", "bin/tool", "-l", 0, nullptr},
    {"bin/tool", "-l", "bin/tool", "-l", 1, "bin/tool"},
    {"bin/tool", "-l", "bin/tool", "-l -a", 0, nullptr},
    {"bin/tool", "-l", "bin/tool", nullptr, 0, nullptr},
    {"bin/tool", "*", "bin/tool", nullptr, 1, "bin/tool"},
    {"bin/tool", "-[lv] *", "bin/tool", "-v /etc/a/b", 1, "bin/tool"}, /* "*" crosses "/" here */
    /* keloedit: only "keloedit" itself, and file patterns stop at "/" */
    {"keloedit", nullptr, "keloedit", "/etc/hosts", 1, "keloedit"},
    {"keloedit", "/etc/*", "keloedit", "/etc/hosts", 1, "keloedit"},
    {"keloedit", "/etc/*", "keloedit", "/etc/ssh/sshd_config", 0, nullptr},
    {"keloedit", "/etc/*", "keloedit", nullptr, 0, nullptr},
    {"keloedit", nullptr, "bin/tool", nullptr, 0, nullptr},
    {"bin/tool", nullptr, "keloedit", nullptr, 0, nullptr},
    {"tool", nullptr, "bin/tool", nullptr, 0, nullptr}, /* other relative names never match */
};

TEST_F(CommandTest, Table)
{
    for (const cmnd_case &c : cases) {
        auto resolve = [this](const char *s) {
            return std::string(s) == "keloedit" || strchr(s, '/') == nullptr ? std::string(s)
                                                                             : p(s);
        };
        std::string rule = resolve(c.rule);
        SCOPED_TRACE(std::string(c.rule) + (c.rule_args ? std::string(" ") + c.rule_args : "") +
                     " for " + c.user_cmnd + (c.user_args ? std::string(" ") + c.user_args : ""));
        request(resolve(c.user_cmnd), c.user_args);
        EXPECT_EQ(command_matches(rule.c_str(), c.rule_args), c.expected);
        if (c.safe != nullptr) {
            ASSERT_NE(kelo_user.cmnd_safe, nullptr);
            EXPECT_EQ(kelo_user.cmnd_safe, resolve(c.safe));
        } else {
            EXPECT_EQ(kelo_user.cmnd_safe, nullptr);
        }
    }
}

/*
 * A directory rule reads the directory. One that may be searched but not
 * read grants nothing, although the command in it could be reached by
 * name; the same command in a readable directory matches. Checked as an
 * unprivileged account, for which the permission bits count.
 */
TEST_F(CommandTest, UnreadableDirectoryGrantsNothing)
{
    accounts acct;
    const std::string who = acct.user("kpd");
    const struct passwd *pw = getpwnam(who.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    std::string locked = d->executable("locked/tool");
    std::string readable = d->executable("open/tool");
    ASSERT_EQ(chmod(d->path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(p("locked").c_str(), 0311), 0);
    ASSERT_EQ(chmod(p("open").c_str(), 0755), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        request(locked, nullptr);
        if (kelo_user.cmnd_stat == nullptr) _exit(98); /* the file itself is reachable */
        int in_locked = command_matches(p("locked/").c_str(), nullptr);
        request(readable, nullptr);
        int in_open = command_matches(p("open/").c_str(), nullptr);
        _exit(in_open * 2 + in_locked);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "2: only the readable directory matches";
}

TEST_F(CommandTest, FastGlobNeverTouchesTheFileSystem)
{
    ASSERT_EQ(set_default("fast_glob", nullptr, 1), 1);
    request(p("bin/ghost"), nullptr);
    EXPECT_EQ(command_matches(p("bin/*").c_str(), nullptr), 1); /* the file need not exist */
    EXPECT_EQ(kelo_user.cmnd_safe, p("bin/ghost"));
    request(p("bin/tool"), nullptr);
    EXPECT_EQ(command_matches(p("*").c_str(), nullptr), 0); /* "*" does not cross "/" */
    EXPECT_EQ(command_matches(p("*/tool").c_str(), nullptr), 1);
    EXPECT_EQ(command_matches(p("bin/t*").c_str(), "-x"), 0);
    request(p("bin/tool"), "-x");
    EXPECT_EQ(command_matches(p("bin/t*").c_str(), "-x"), 1);

    /* Without it the same "*" finds the directories, and a command in one. */
    ASSERT_EQ(set_default("fast_glob", nullptr, 0), 1);
    request(p("bin/tool"), nullptr);
    EXPECT_EQ(command_matches(p("*").c_str(), nullptr), 1);
}

/*
 * The request carries the status of the file the command was opened on,
 * and every kind of rule compares with that: a name re-pointed after the
 * look-up (here to a file of the same name the rules do not allow) does
 * not make its new target match, nor the opened file stop matching.
 */
TEST_F(CommandTest, RulesCompareTheOpenedFileNotWhatTheNameNowNames)
{
    d->mkdir("caller");
    const std::string name = d->symlink("caller/tool", tool);
    struct stat opened;
    const unique_fd fd = kelo_goodfd(name.c_str(), &opened);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(::symlink(sbin_tool.c_str(), name.c_str()), 0);

    request_command(name, {}, &opened);
    const struct {
        std::string rule;
        int matched;
    } rules[] = {
        {tool, 1},       {sbin_tool, 0},      {p("bin/"), 1},
        {p("sbin/"), 0}, {p("*bin/tool"), 1}, {p("sbin/t*"), 0},
    };
    for (const auto &r : rules)
        EXPECT_EQ(command_matches(r.rule.c_str(), nullptr), r.matched) << r.rule;

    /* An exact rule certifies its own path: the file that runs is named by it. */
    ASSERT_EQ(command_matches(tool.c_str(), nullptr), 1);
    EXPECT_EQ(kelo_user.cmnd_safe, tool);
    request_reset();
}

TEST_F(CommandTest, ListsOfCommands)
{
    std::string t = p("bin/tool"), o = p("bin/other");
    define_alias("TOOLS", CMNDALIAS, {policy_test::cmnd(t.c_str()), policy_test::cmnd(o.c_str())});
    list all_but_tool{every(), policy_test::cmnd(t.c_str(), nullptr, true)};
    list tools_but_quiet{aliasref("TOOLS"), policy_test::cmnd(t.c_str(), "-q", true)};

    request(t, nullptr);
    EXPECT_EQ(cmndlist_matches(all_but_tool.get()), MATCH_DENY);
    EXPECT_EQ(cmndlist_matches(tools_but_quiet.get()), MATCH_ALLOW);
    request(t, "-q");
    EXPECT_EQ(cmndlist_matches(tools_but_quiet.get()), MATCH_DENY);
    request(o, nullptr);
    EXPECT_EQ(cmndlist_matches(all_but_tool.get()), MATCH_ALLOW);
    request(p("sbin/tool"), nullptr);
    EXPECT_EQ(cmndlist_matches(tools_but_quiet.get()), MATCH_NONE);
}

} // namespace
