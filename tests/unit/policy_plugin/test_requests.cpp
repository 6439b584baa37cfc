/*
 * Requests the plugin must refuse, or record faithfully, whatever the
 * caller put into them: an empty target user or group, and log lines
 * whose fields carry what the caller typed.
 */
#include <gtest/gtest.h>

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

} // namespace
