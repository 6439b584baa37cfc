/*
 * Run-as decisions against real accounts: the default user when a rule
 * names nobody, group-only requests, the primary-group rule, negation,
 * and Runas_Alias in both parts of a rule's run-as list.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
#include "tests/unit/policy_sem/policy_fixture.h"
#include "plugins/keloers/lang/pwutil.h"

using namespace policy_test;

namespace
{

const char *verdict(int v)
{
    return v == MATCH_ALLOW ? "ALLOW" : v == MATCH_DENY ? "DENY" : v == MATCH_NONE ? "NONE" : "?";
}

// Accounts are created once for the suite because they are real system entries, while the request
// in kelo_user is rebuilt for each test. alice is the invoking user throughout; the target user
// and group are chosen with target().
class RunasTest : public ::testing::Test
{
  protected:
    // The ops group has to exist before bob is made a member of it. KPX is in capitals so that its
    // name can be written like an alias reference, and tag is kept to build the name of bob's own
    // group later.
    static void SetUpTestSuite()
    {
        acct = std::make_unique<accounts>();
        ops = acct->group("kpops");
        tag = acct->tag();
        kpx = acct->group("KPX");
        alice = acct->user("kpa");
        bob = acct->user("kpb", "", {ops});
    }
    // Resetting here destroys the accounts object when the suite ends, not at some point during
    // static destruction.
    static void TearDownTestSuite() { acct.reset(); }

    // init_defaults also undoes a runas_default changed by an earlier test. kelo_user.name points
    // into the record in kelo_user.pw, so it's valid only while that reference is held.
    void SetUp() override
    {
        init_defaults();
        init_aliases();
        kelo_setpwent();
        kelo_setgrent();
        kelo_user = {};
        kelo_user.pw = kelo_getpwnam(alice.c_str());
        kelo_user.name = kelo_user.pw->pw_name;
    }
    // References are given back before kelo_user is cleared, which would lose the pointers, and
    // before the account databases are closed.
    void TearDown() override
    {
        release();
        pw_delref(kelo_user.pw);
        kelo_user = {};
        init_aliases();
        kelo_endpwent();
        kelo_endgrent();
    }

    // Setting both pointers to null after dropping the references makes a second call harmless;
    // target() and TearDown both rely on that.
    void release()
    {
        if (kelo_user._runas_pw != nullptr) pw_delref(kelo_user._runas_pw);
        if (kelo_user._runas_gr != nullptr) gr_delref(kelo_user._runas_gr);
        kelo_user._runas_pw = nullptr;
        kelo_user._runas_gr = nullptr;
    }

    /* "-u user -g group" as the front end resolves them; empty means not given. */
    void target(const std::string &user, const std::string &grp)
    {
        // Drops what the previous row resolved before the pointers are overwritten. It also
        // ensures that an empty argument leaves null, meaning not given, and not the last row's
        // target.
        release();
        if (!user.empty()) kelo_user._runas_pw = kelo_getpwnam(user.c_str());
        if (!grp.empty()) kelo_user._runas_gr = kelo_getgrnam(grp.c_str());
    }

    static std::unique_ptr<accounts> acct;
    static std::string ops, kpx, alice, bob, tag;
};

std::unique_ptr<accounts> RunasTest::acct;
std::string RunasTest::ops, RunasTest::kpx, RunasTest::alice, RunasTest::bob, RunasTest::tag;

// users and groups are the two parts of the rule's run-as list; user and group are the request.
// The request uses short labels because the real account names are known only at run time.
struct runas_case {
    const char *what;
    std::vector<elem> users, groups;
    const char *user, *group; /* "alice", "bob", "root", "ops", "bobg", "kpx", or "" */
    int expected;
};

TEST_F(RunasTest, Table)
{
    // Ids are read from the system because the accounts get theirs when they are created. A uid of
    // 1500 would give "#1500".
    const std::string hash_bob = "#" + std::to_string(getpwnam(bob.c_str())->pw_uid);
    const std::string hash_ops = "#" + std::to_string(getgrnam(ops.c_str())->gr_gid);
    const std::string pct_ops = "%" + ops;
    // NAMES holds user names on purpose: used in the group part, it must not match just because
    // the target user is listed in it. R1 and R2 form a cycle.
    define_alias("OPS", RUNASALIAS, {word(bob.c_str())});
    define_alias("GRPS", RUNASALIAS, {word(ops.c_str())});
    define_alias("NAMES", RUNASALIAS, {word("root"), word(bob.c_str())});
    define_alias("R1", RUNASALIAS, {aliasref("R2")});
    define_alias("R2", RUNASALIAS, {aliasref("R1")});

    // With both lists empty, a request outside the default is DENY, whereas a list that merely
    // names someone else gives NONE. bob belongs to ops, yet {bob} without a group list refuses
    // group ops, since just his primary group is implied. In a group-only request alice needs no
    // entry in the user list, but a negated entry for her still denies. 4294967296 is 2^32 and
    // would become gid 0 if cut to 32 bits.
    const runas_case cases[] = {
        {"nobody named: the default user", {}, {}, "root", "", MATCH_ALLOW},
        {"nobody named: not another user", {}, {}, "bob", "", MATCH_DENY},
        {"nobody named: no group either", {}, {}, "root", "ops", MATCH_DENY},
        {"nobody named: the user's own group", {}, {}, "root", "root", MATCH_ALLOW},
        {"ALL", {every()}, {}, "bob", "", MATCH_ALLOW},
        {"ALL but bob", {every(), word(bob.c_str(), true)}, {}, "bob", "", MATCH_DENY},
        {"!bob then ALL", {word(bob.c_str(), true), every()}, {}, "bob", "", MATCH_ALLOW},
        {"another user", {word("root")}, {}, "bob", "", MATCH_NONE},
        {"by uid", {word(hash_bob.c_str())}, {}, "bob", "", MATCH_ALLOW},
        {"by the target's group", {{USERGROUP, pct_ops.c_str()}}, {}, "bob", "", MATCH_ALLOW},
        {"user and group named",
         {word(bob.c_str())},
         {word(ops.c_str())},
         "bob",
         "ops",
         MATCH_ALLOW},
        {"group by number",
         {word(bob.c_str())},
         {word(hash_ops.c_str())},
         "bob",
         "ops",
         MATCH_ALLOW},
        {"group not listed", {word(bob.c_str())}, {word("root")}, "bob", "ops", MATCH_NONE},
        {"group negated",
         {word(bob.c_str())},
         {every(), word(ops.c_str(), true)},
         "bob",
         "ops",
         MATCH_DENY},
        {"no group list: only the primary group",
         {word(bob.c_str())},
         {},
         "bob",
         "bobg",
         MATCH_ALLOW},
        {"no group list: not another group", {word(bob.c_str())}, {}, "bob", "ops", MATCH_NONE},
        {"group only, as oneself",
         {word("root")},
         {word(ops.c_str())},
         "alice",
         "ops",
         MATCH_ALLOW},
        {"group only, no target user", {word("root")}, {word(ops.c_str())}, "", "ops", MATCH_ALLOW},
        {"group only, group not listed", {word("root")}, {word("root")}, "", "ops", MATCH_NONE},
        {"group only, but as another user",
         {word("root")},
         {word(ops.c_str())},
         "bob",
         "ops",
         MATCH_NONE},
        {"group only, self denied",
         {word(alice.c_str(), true)},
         {every()},
         "alice",
         "ops",
         MATCH_DENY},
        /* A Runas_Alias in the user part stands for its users. */
        {"user alias", {aliasref("OPS")}, {}, "bob", "", MATCH_ALLOW},
        {"user alias with a group",
         {aliasref("OPS")},
         {word(ops.c_str())},
         "bob",
         "ops",
         MATCH_ALLOW},
        {"negated user alias", {every(), aliasref("OPS", true)}, {}, "bob", "", MATCH_DENY},
        {"undefined user alias is a name", {aliasref("ROOT")}, {}, "root", "", MATCH_NONE},
        {"alias cycle ends", {aliasref("R1")}, {}, "bob", "", MATCH_NONE},
        /* In the group part it stands for groups, compared with the target group only. */
        {"group alias", {word("root")}, {aliasref("GRPS")}, "root", "ops", MATCH_ALLOW},
        {"negated group alias",
         {word("root")},
         {every(), aliasref("GRPS", true)},
         "root",
         "ops",
         MATCH_DENY},
        {"alias of user names is no group",
         {word("root")},
         {aliasref("NAMES")},
         "root",
         "ops",
         MATCH_NONE},
        {"alias of user names, target user in it",
         {word(bob.c_str())},
         {aliasref("NAMES")},
         "bob",
         "ops",
         MATCH_NONE},
        {"undefined group alias is a group name",
         {word("root")},
         {aliasref(kpx.c_str())},
         "root",
         "kpx",
         MATCH_ALLOW},
        {"group alias cycle ends", {word("root")}, {aliasref("R1")}, "root", "ops", MATCH_NONE},
        {"a gid past the range does not wrap to 0",
         {word("root")},
         {word("#4294967296")},
         "",
         "root",
         MATCH_NONE},
    };

    for (const runas_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Labels that aren't known pass through unchanged, so "root" stays a real name and ""
        // still means not given.
        auto user_of = [this](const std::string &s) {
            return s == "alice" ? alice : s == "bob" ? bob : s;
        };
        // bob's primary group is named from his base name, "g" and the run's tag, so "bobg" has to
        // be assembled here.
        auto group_of = [this](const std::string &s) {
            return s == "ops"    ? ops
                   : s == "bobg" ? std::string("kpbg") + tag
                   : s == "kpx"  ? kpx
                                 : s;
        };
        // Resolves the row's request into kelo_user, where runaslist_matches finds it; the lists
        // passed below carry just the rule.
        target(user_of(c.user), group_of(c.group));
        list users(c.users), groups(c.groups);
        EXPECT_STREQ(verdict(runaslist_matches(users.get(), groups.get())), verdict(c.expected));
    }
}

TEST_F(RunasTest, NullListsAreEmptyAndDefaultCanChange)
{
    // Null lists behave like the empty ones in the table. Once runas_default is bob, the same root
    // request turns from ALLOW to DENY and bob's becomes ALLOW, so the default is read at match
    // time.
    target("root", "");
    EXPECT_EQ(runaslist_matches(nullptr, nullptr), MATCH_ALLOW);
    ASSERT_EQ(set_default("runas_default", bob.c_str(), 1), 1);
    EXPECT_EQ(runaslist_matches(nullptr, nullptr), MATCH_DENY);
    target(bob, "");
    EXPECT_EQ(runaslist_matches(nullptr, nullptr), MATCH_ALLOW);
}

} // namespace
