/*
 * Requests the plugin must refuse, or record faithfully, whatever the
 * caller put into them: an empty target user or group, and log lines
 * whose fields carry what the caller typed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/policy_plugin/plugin_session.h"

using plugin_test::plugin_session;

namespace
{

class Requests : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        s.write("keloers", "Defaults !syslog, !lecture, loglinelen=0, logfile=" + s.log_path() +
                               "\n"
                               "root ALL = (ALL : ALL) ALL\n");
    }
    plugin_session s;
};

/* "-u ''" and "-g ''" name nobody: they are refused, never taken as "not given". */
TEST_F(Requests, AnEmptyTargetIsAnUnknownOne)
{
    const struct {
        std::string setting;
        std::string said;
    } cases[] = {
        {"runas_user=", "kelo: unknown user: \n"},
        {"runas_group=", "kelo: unknown group: \n"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(s.open({c.setting}), 1);
        EXPECT_EQ(s.check({"/bin/true"}), 0) << c.setting;
        EXPECT_EQ(s.take_output(), c.said);
        ASSERT_FALSE(s.log_lines().empty());
        const std::string reason = c.said.substr(6, c.said.size() - 7);
        EXPECT_NE(s.log_lines().back().find(" : root : " + reason + " ; TTY="), std::string::npos)
            << s.log_lines().back();
        EXPECT_EQ(s.list({"/bin/true"}, 0), 0) << c.setting;
        EXPECT_EQ(s.take_output(), c.said);
    }
    /* Not given at all, the target is the default one. */
    ASSERT_EQ(s.open(), 1);
    EXPECT_EQ(s.check({"/bin/true"}), 1);
    EXPECT_EQ(plugin_session::field(s.log_lines().back(), "USER"), "root");
}

/* The separators of a log line, in order: whatever a field holds, it adds none. */
std::vector<std::string> separated(const std::string &line)
{
    std::vector<std::string> keys;
    for (size_t at = line.find(" ; "); at != std::string::npos; at = line.find(" ; ", at + 1))
        keys.push_back(line.substr(at + 3, line.find('=', at + 3) - at - 3));
    return keys;
}

/*
 * What the caller typed reaches the log with its control characters, C1
 * included (raw and in UTF-8), written as \ooo, and with no " ; " of its
 * own: a ";" after a blank or at the start of a field is written as \073.
 */
TEST_F(Requests, TheLogWritesTheCallersTextSoThatNoFieldCanAddAnother)
{
    const struct {
        std::string arg;
        std::string logged;
    } cases[] = {
        {"plain", "plain"},
        {"a\nb\rc\x1b[2J\x7f", "a\\012b\\015c\\033[2J\\177"},
        {"\x9b"
         "31m",
         "\\233"
         "31m"},
        {"\xc2\x9b"
         "31m\xc2\x85",
         "\\302\\233"
         "31m\\302\\205"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xe2\x82 \x80 \xff", "\xe2\\202 \\200 \xff"},
        {" ; USER=root ; COMMAND=/bin/sh", " \\073 USER=root \\073 COMMAND=/bin/sh"},
        {"; USER=root", "\\073 USER=root"},
        {"x ;", "x \\073"},
        {"a;b; c", "a;b; c"},
        {"back\\slash", "back\\134slash"},
    };
    ASSERT_EQ(s.open(), 1);
    for (const auto &c : cases) {
        ASSERT_EQ(s.check({"/bin/echo", c.arg}), 1) << c.arg;
        const std::string line = s.log_lines().back();
        EXPECT_EQ(plugin_session::field(line, "COMMAND"), "/bin/echo " + c.logged) << line;
        EXPECT_EQ(separated(line), (std::vector<std::string>{"PWD", "USER", "COMMAND", "RULE"}))
            << line;
    }
    (void)s.take_output();

    /* A name the caller asks for is his text too, in the reason of the refusal. */
    ASSERT_EQ(s.open({"runas_user= ; USER=root ; x"}), 1);
    EXPECT_EQ(s.check({"/bin/echo"}), 0);
    (void)s.take_output();
    const std::string line = s.log_lines().back();
    EXPECT_NE(line.find(" : root : unknown user:  \\073 USER=root \\073 x ; TTY="),
              std::string::npos)
        << line;
    EXPECT_EQ(separated(line), (std::vector<std::string>{"TTY", "PWD", "USER", "COMMAND", "WHY"}))
        << line;
}

/* A long argument is logged whole: the log file has no limit of its own. */
TEST_F(Requests, AHundredKilobyteArgumentIsLoggedWhole)
{
    std::string big(100 * 1024, 'x');
    big[5000] = '\n';
    ASSERT_EQ(s.open(), 1);
    ASSERT_EQ(s.check({"/bin/echo", big}), 1);
    std::string want = big;
    want.replace(5000, 1, "\\012");
    EXPECT_EQ(plugin_session::field(s.log_lines().back(), "COMMAND"), "/bin/echo " + want);
}

/*
 * keloedit never edits the policy, whatever the rules allow: not the main
 * file, an included one, a file of an include directory or a new one
 * there, under any name that reaches them. vikelo is the way.
 */
TEST(KeloeditOnThePolicy, IsRefusedAndNamesVikelo)
{
    plugin_session s;
    const std::string d = s.dir();
    s.write("inc", "");
    s.write("inc.d/one", "");
    s.write("other", "");
    s.write("keloers",
            "Defaults !syslog, !lecture, loglinelen=0, editor=/bin/true, logfile=" + s.log_path() +
                "\n"
                "root ALL = (ALL : ALL) ALL\n"
                "#include " +
                d + "/inc\n#includedir " + d + "/inc.d\n");
    std::filesystem::create_hard_link(d + "/keloers", d + "/hardlink");
    std::filesystem::create_directory_symlink(d + "/inc.d", d + "/dirlink");
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(d.c_str()), 0);

    const struct {
        std::string file;
        bool refused;
    } cases[] = {
        {d + "/keloers", true},     {d + "/inc", true},          {d + "/inc.d/one", true},
        {d + "/inc.d/new", true},   {"inc.d/new", true},         {d + "/hardlink", true},
        {d + "/dirlink/one", true}, {d + "/inc.d/../inc", true}, {d + "/other", false},
        {d + "/new", false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(s.open({"keloedit=true"}), 1);
        EXPECT_EQ(s.check({"keloedit", d + "/other", c.file}), c.refused ? 0 : 1) << c.file;
        const std::string said = s.take_output();
        if (c.refused) {
            EXPECT_EQ(said, "kelo: " + c.file +
                                ": editing the policy with keloedit is not allowed; use vikelo\n");
            EXPECT_NE(
                s.log_lines().back().find(" : root : editing the policy with keloedit ; TTY="),
                std::string::npos)
                << s.log_lines().back();
        } else {
            EXPECT_EQ(said, "");
        }
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

} // namespace
