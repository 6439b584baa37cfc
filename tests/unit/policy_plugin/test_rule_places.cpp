/*
 * Which rule decided, as the plugin lists and logs it: the caller's rules
 * sit in the main file, in an included file and in the files of an include
 * directory, between rules of other users that the plugin drops while it
 * parses. Every listing (-l, -ll, -l command, for the caller and for
 * another user with -U), every decision and every log line must name each
 * rule's own file and line. Under the address sanitizer these are the
 * paths that decide, list and log, with the parse tree's records apart.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/unit/policy_plugin/plugin_session.h"

using plugin_test::plugin_session;

namespace
{

/* A rule of another user, larger than the caller's that follow it. */
const std::string big = "b ALL = (root) /usr/bin/a-rather-long-command-name --with many "
                        "arguments, /usr/bin/another-long-command --and more, (bin) /bin/x y";

std::string lines(const std::vector<std::string> &each)
{
    std::string text;
    for (const std::string &line : each)
        text += line + "\n";
    return text;
}

class RulePlaces : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        main = s.policy_path();
        inc = s.dir() + "/inc";
        one = s.dir() + "/inc.d/one";
        two = s.dir() + "/inc.d/two";
        /* One line each, numbered from 1 in the order written. */
        s.write("inc.d/one", lines({"b ALL = ALL", "root ALL = (ALL) /bin/echo", big,
                                    "root ALL = (ALL) !/bin/sleep", big, big}));
        s.write("inc.d/two", lines({"Defaults:b !lecture", "daemon ALL = /bin/date", big,
                                    "root ALL = (ALL) /bin/cat", big}));
        s.write("inc", lines({"b ALL = ALL", "root ALL = (ALL) /bin/false", big,
                              "root ALL = (ALL) /bin/ls", big, "#includedir " + s.dir() + "/inc.d",
                              big, "root ALL = (ALL) /bin/pwd", big}));
        s.write(
            "keloers",
            lines({"Defaults !syslog, !lecture, loglinelen=0, logfile=" + s.log_path(),
                   "b ALL = ALL", "root ALL = (ALL) /bin/true", big, "root ALL = (ALL) /bin/sleep",
                   "#include " + inc, big, "root ALL = (ALL) /bin/id", big}));
        ASSERT_EQ(s.open(), 1) << s.take_output();
    }

    /* The places of "Keloers entry:" in a long listing, in order. */
    static std::vector<std::string> entries(const std::string &listing)
    {
        std::vector<std::string> out;
        static const std::regex entry("Keloers entry: (.*)");
        for (std::sregex_iterator it(listing.begin(), listing.end(), entry), end; it != end; ++it)
            out.push_back((*it)[1]);
        return out;
    }

    plugin_session s;
    std::string main, inc, one, two;
};

TEST_F(RulePlaces, TheLongListingNamesEveryRulesFileAndLine)
{
    ASSERT_EQ(s.list({}, 1), 1);
    const std::vector<std::string> want = {main + ":3", main + ":5", inc + ":2",
                                           inc + ":4",  one + ":2",  one + ":4",
                                           two + ":4",  inc + ":8",  main + ":8"};
    EXPECT_EQ(entries(s.take_output()), want);

    ASSERT_EQ(s.list({}, 0), 1);
    std::string shortlist = s.take_output();
    for (const char *cmnd : {"/bin/true", "/bin/false", "/bin/echo", "/bin/cat", "/bin/id"})
        EXPECT_NE(shortlist.find(std::string("(ALL) ") + cmnd + "\n"), std::string::npos)
            << cmnd << " in\n"
            << shortlist;
}

TEST_F(RulePlaces, ListingACommandAndRunningItNameTheDecidingRule)
{
    const struct {
        const char *cmnd;
        std::string why;
        std::string logged;
    } cases[] = {
        {"/bin/true", "allowed by " + main + ":3: (ALL) /bin/true", "RULE=" + main + ":3"},
        {"/bin/false", "allowed by " + inc + ":2: (ALL) /bin/false", "RULE=" + inc + ":2"},
        {"/bin/echo", "allowed by " + one + ":2: (ALL) /bin/echo", "RULE=" + one + ":2"},
        {"/bin/cat", "allowed by " + two + ":4: (ALL) /bin/cat", "RULE=" + two + ":4"},
        {"/bin/pwd", "allowed by " + inc + ":8: (ALL) /bin/pwd", "RULE=" + inc + ":8"},
        {"/bin/id", "allowed by " + main + ":8: (ALL) /bin/id", "RULE=" + main + ":8"},
        /* The rule in the main file comes first; the negated one in the directory decides. */
        {"/bin/sleep", "refused by the negated entry (ALL) !/bin/sleep at " + one + ":4",
         "WHY=negated entry (ALL) !/bin/sleep at " + one + ":4"},
        {"/bin/date", "refused: no rule allows it", "WHY=no rule matched"},
    };
    for (const auto &c : cases) {
        const bool allowed = c.why.starts_with("allowed");
        EXPECT_EQ(s.list({c.cmnd}, 0), allowed ? 1 : 0) << c.cmnd;
        std::string out = s.take_output();
        EXPECT_NE(out.find(c.why + "\n"), std::string::npos) << c.cmnd << ":\n" << out;

        size_t before = s.log_lines().size();
        EXPECT_EQ(s.check({c.cmnd}), allowed ? 1 : 0) << c.cmnd;
        (void)s.take_output();
        std::vector<std::string> log = s.log_lines();
        ASSERT_EQ(log.size(), before + 1) << c.cmnd;
        const std::string key = c.logged.substr(0, c.logged.find('=') + 1);
        EXPECT_EQ(key + plugin_session::field(log.back(), key.substr(0, key.size() - 1)), c.logged)
            << log.back();
    }
}

/* Root may look at another user's rules: the file is read again for that user. */
TEST_F(RulePlaces, ListingAnotherUserReadsTheFileAgainForThatUser)
{
    ASSERT_EQ(s.list({}, 1, "daemon"), 1);
    EXPECT_EQ(entries(s.take_output()), std::vector<std::string>{two + ":2"});
    /* By number, as -u names a user. */
    ASSERT_EQ(s.list({}, 1, "#1"), 1);
    EXPECT_EQ(entries(s.take_output()), std::vector<std::string>{two + ":2"});
    EXPECT_EQ(s.list({}, 1, "#1x"), 0);
    EXPECT_EQ(s.take_output(), "kelo: unknown user: #1x\n");
    ASSERT_EQ(s.list({"/bin/date"}, 0, "daemon"), 1);
    std::string out = s.take_output();
    EXPECT_NE(out.find("allowed by " + two + ":2: (root) /bin/date\n"), std::string::npos) << out;

    /* And the caller's own rules are the caller's again after it. */
    ASSERT_EQ(s.open(), 1);
    ASSERT_EQ(s.list({"/bin/cat"}, 0), 1);
    out = s.take_output();
    EXPECT_NE(out.find("allowed by " + two + ":4: (ALL) /bin/cat\n"), std::string::npos) << out;
}

} // namespace

/*
 * A caller who may list others proves who he is by his own rules and
 * password, not by those of the user he lists: the file is read again for
 * that user only after the caller has authenticated.
 */
TEST(ListOther, TheCallerAuthenticatesAsHimselfBeforeTheOtherUsersRulesAreRead)
{
    plugin_session s;
    s.write("keloers", "Defaults !syslog, !lecture, loglinelen=0, logfile=" + s.log_path() +
                           "\n"
                           "daemon ALL = (ALL) ALL\n"
                           "bin ALL = NOPASSWD: ALL\n");
    ASSERT_EQ(s.open({}, {"user=daemon", "uid=1", "euid=0", "gid=1", "egid=1"}), 1)
        << s.take_output();
    EXPECT_EQ(s.list({}, 0, "bin"), 0);
    std::string out = s.take_output();
    EXPECT_EQ(out.find("User bin may run"), std::string::npos) << out;
}
