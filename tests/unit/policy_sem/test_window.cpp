/*
 * Time windows of command entries: the times they are written with, and
 * that an entry outside its window matches nothing, at the second.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/timewin.h"
#include "tests/tools/keloers_match.h"
#include "tests/unit/policy_sem/policy_fixture.h"

using namespace policy_test;

namespace
{

// Turns a policy-form time into the clock value that decide() hands to the matcher. A text that is
// refused is recorded as a failure with the text shown, but the test runs on.
time_t at(const char *text)
{
    time_t t = TIME_UNSET;
    EXPECT_TRUE(policy_time_parse(text, &t)) << text;
    return t;
}

TEST(WindowTime, PolicyForm)
{
    // Seconds since the epoch in UTC. The value -1 is free to mean refusal because accepted times
    // start at 0: 19691231235959Z, which would itself be -1, is among the refused.
    const struct {
        const char *text;
        long long want; /* -1: refused */
    } cases[] = {
        {"19700101000000Z", 0},          {"20250301090000Z", 1740819600},
        {"20240229235959Z", 1709251199}, {"99991231235959Z", 253402300799},
        {"20230229000000Z", -1}, /* not a leap year */
        {"20251301000000Z", -1},         {"20250100000000Z", -1},
        {"20250101240000Z", -1},         {"20250101006000Z", -1},
        {"20250101000060Z", -1}, /* no leap second in the policy */
        {"19691231235959Z", -1},         {"2025010100000Z", -1},
        {"20250101000000", -1},          {"20250101000000+0100", -1},
        {"2025010100000aZ", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        time_t t = TIME_UNSET;
        bool ok = policy_time_parse(c.text, &t);
        EXPECT_EQ(ok, c.want != -1);
        if (ok) {
            EXPECT_EQ(static_cast<long long>(t), c.want);
            // Formatting must give back the very text that was parsed, so each accepted row checks
            // both directions.
            EXPECT_EQ(policy_time_format(t), c.text);
        }
    }
}

TEST(WindowTime, GeneralizedTime)
{
    // An offset is taken off to reach UTC: 09:00 at +0100 is 08:00Z, and at -0130 it is 10:30Z. A
    // fraction belongs to the last unit written, so 09.5 is 09:30:00 and 0930.25 is 09:30:15. Part
    // of a second is dropped, or with round_up carried to the next second if it is not zero,
    // however small.
    const struct {
        const char *text;
        bool round_up;
        const char *want; /* policy form, or null: refused */
    } cases[] = {
        {"20250301090000Z", false, "20250301090000Z"},
        {"2025030109Z", false, "20250301090000Z"},
        {"202503010930Z", false, "20250301093000Z"},
        {"20250301090000+0100", false, "20250301080000Z"},
        {"20250301090000-0130", false, "20250301103000Z"},
        {"20250301090000+01", false, "20250301080000Z"},
        {"20250301090000.5Z", false, "20250301090000Z"},
        {"20250301090000.5Z", true, "20250301090001Z"},
        {"20250301090000,000Z", true, "20250301090000Z"},
        {"2025030109.5Z", false, "20250301093000Z"},
        {"202503010930.25Z", false, "20250301093015Z"},
        {"20250301090000.0000000001Z", true, "20250301090001Z"},
        {"20250301090000.0000000000Z", true, "20250301090000Z"},
        {"20251231235960Z", false, "20260101000000Z"}, /* a leap second */
        {"19700101000000+0100", false, nullptr},       /* before the epoch in UTC */
        {"99991231235959-0100", false, nullptr},
        {"20250301090000", false, nullptr},
        {"20250301090000.Z", false, nullptr},
        {"20250301090000+2400", false, nullptr},
        {"20250301090000+01000", false, nullptr},
        {"20250301090000Zx", false, nullptr},
        {"2025030109000Z", false, nullptr},
        {"20250230090000Z", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        time_t t = TIME_UNSET;
        bool ok = generalized_time_parse(c.text, c.round_up, &t);
        EXPECT_EQ(ok, c.want != nullptr);
        // A text accepted against expectation has a null want; the test for null keeps it out of
        // the comparison.
        if (ok && c.want != nullptr) {
            EXPECT_EQ(policy_time_format(t), c.want);
        }
    }
}

// Runs the matcher on a policy written for each call, at a time that the test picks. The account
// and the two commands are made once and shared by the suite, while decide() overwrites the one
// policy file, so no rule carries over from call to call.
class WindowMatch : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        acct = std::make_unique<accounts>();
        dir = std::make_unique<scratch_dir>();
        alice = acct->user("kwa");
        dir->executable("bin/a");
        dir->executable("bin/b");
    }
    static void TearDownTestSuite()
    {
        // Comes first, while the account and files that the requests named still exist.
        match_release();
        acct.reset();
        dir.reset();
    }

    static match_outcome decide(const std::string &text, const char *when, const char *cmnd)
    {
        std::string path = dir->path() + "/policy";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before match_policy() opens it.
        std::ofstream(path, std::ios::trunc) << text;
        match_request req;
        req.user = alice;
        req.host = "h1";
        req.now = at(when);
        req.argv = {dir->path() + "/bin/" + cmnd};
        return match_policy(path.c_str(), req);
    }

    static std::unique_ptr<accounts> acct;
    static std::unique_ptr<scratch_dir> dir;
    static std::string alice;
};

std::unique_ptr<accounts> WindowMatch::acct;
std::unique_ptr<scratch_dir> WindowMatch::dir;
std::string WindowMatch::alice;

TEST_F(WindowMatch, BoundsAreStartInclusiveEndExclusive)
{
    std::string rule =
        alice + " ALL = START=20250301090000Z: END=20250301170000Z: " + dir->path() + "/bin/a\n";
    // One second on either side of each bound: 16:59:59 is the last second that matches, and
    // 17:00:00 is already outside.
    const struct {
        const char *when;
        int verdict;
    } cases[] = {
        {"20250301085959Z", MATCH_NONE},
        {"20250301090000Z", MATCH_ALLOW},
        {"20250301165959Z", MATCH_ALLOW},
        {"20250301170000Z", MATCH_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        match_outcome out = decide(rule, c.when, "a");
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.verdict, c.verdict);
    }
}

TEST_F(WindowMatch, OutsideItsWindowAnEntryLeavesTheDecisionToEarlierOnes)
{
    /* An expired refusal no longer refuses; an expired grant falls back to the rule before. */
    std::string d = dir->path();
    // The first entry grants a and b, the second refuses a until 1 March, and the third grants b
    // without a password from 1 April.
    std::string text = alice + " ALL = (root) " + d + "/bin/a, " + d + "/bin/b\n" + alice +
                       " ALL = (root) END=20250301000000Z: !" + d + "/bin/a\n" + alice +
                       " ALL = (root) START=20250401000000Z: NOPASSWD: " + d + "/bin/b\n";
    // In February both the first and the second entry fit a, and the later one decides.
    match_outcome out = decide(text, "20250201000000Z", "a");
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.verdict, MATCH_DENY);
    // At the exact END the refusal is gone, so the decision falls to entry 1; userspec counts from
    // 1.
    out = decide(text, "20250301000000Z", "a");
    EXPECT_EQ(out.verdict, MATCH_ALLOW);
    EXPECT_EQ(out.userspec, 1);

    out = decide(text, "20250331235959Z", "b");
    EXPECT_EQ(out.verdict, MATCH_ALLOW);
    EXPECT_EQ(out.userspec, 1);
    // The tag of an entry whose window has not opened must not leak into the result.
    EXPECT_EQ(out.tags.nopasswd, TAG_UNSET);
    out = decide(text, "20250401000000Z", "b");
    EXPECT_EQ(out.userspec, 3);
    EXPECT_EQ(out.tags.nopasswd, 1);
}

TEST_F(WindowMatch, BoundsAreInheritedAlongTheCommandList)
{
    std::string d = dir->path();
    // END is written before a and carries on to b; START is written at b and does not reach back
    // to a.
    std::string text = alice + " ALL = END=20250301000000Z: " + d +
                       "/bin/a, START=20250201000000Z: " + d + "/bin/b\n";
    /* b has its own start and a's end. */
    EXPECT_EQ(decide(text, "20250101000000Z", "b").verdict, MATCH_NONE);
    EXPECT_EQ(decide(text, "20250201000000Z", "b").verdict, MATCH_ALLOW);
    // Without the inherited END, b would still be allowed here.
    EXPECT_EQ(decide(text, "20250301000000Z", "b").verdict, MATCH_NONE);
    EXPECT_EQ(decide(text, "20250101000000Z", "a").verdict, MATCH_ALLOW);
}

TEST_F(WindowMatch, MalformedOrEmptyWindowsAreParseErrors)
{
    std::string d = dir->path();
    // Equal bounds are empty because END is exclusive. The others are an END before its START, 30
    // February, a time one digit short, a missing Z, and blanks around the equals sign.
    for (const char *tags :
         {"START=20250301000000Z: END=20250301000000Z: ",
          "END=20250201000000Z: START=20250301000000Z: ", "START=20250230000000Z: ",
          "START=2025030100000Z: ", "START=20250301000000: ", "START = 20250301000000Z: "}) {
        SCOPED_TRACE(tags);
        match_outcome out =
            decide(alice + " ALL = " + std::string(tags) + d + "/bin/a\n", "20250101000000Z", "a");
        EXPECT_FALSE(out.ok);
    }
    /* An inherited bound that closes the window before it opens is as empty. */
    match_outcome out = decide(alice + " ALL = END=20250201000000Z: " + d +
                                   "/bin/a, START=20250301000000Z: " + d + "/bin/b\n",
                               "20250101000000Z", "a");
    // The request is for a, whose own window is open, yet b's window, from 1 March to the
    // inherited 1 February, makes the whole policy fail.
    EXPECT_FALSE(out.ok);
}

} // namespace
