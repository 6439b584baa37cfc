/*
 * Entries that apply to the caller but are not in force: those of a
 * replica of the directory that has not been confirmed current for longer
 * than "replica_max_age", and those outside their time window. The
 * decision, the listing of a command, the right to list another user and
 * the password a listing asks for all judge them alike: a stale replica's
 * refusals stand, but it allows nothing alone, and an entry outside its
 * window counts for nothing.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <string>

#include "plugins/keloers/lang/replica_header.h"
#include "tests/unit/policy_plugin/plugin_session.h"

using plugin_test::plugin_session;

namespace
{

class RulesInForce : public ::testing::Test
{
  protected:
    /* The replica's rules, last confirmed current age_seconds ago. */
    void replica(const std::string &rules, time_t age_seconds)
    {
        const std::string path =
            s.write("replica", REPLICA_MARK "\n" REPLICA_SOURCE "ldap://directory.test\n" + rules);
        const struct timeval when[2] = {{time(nullptr) - age_seconds, 0},
                                        {time(nullptr) - age_seconds, 0}};
        ASSERT_EQ(utimes(path.c_str(), when), 0);
    }
    std::string head() const
    {
        return "Defaults !syslog, !lecture, !mailerpath, loglinelen=0, logfile=" + s.log_path() +
               ", replica_max_age=1\n";
    }
    /* daemon, who exists on every system and has no password PAM would take. */
    int open_as_daemon() { return s.open({}, {"user=daemon", "uid=1", "gid=1", "egid=1"}); }

    plugin_session s;
};

TEST_F(RulesInForce, AStaleReplicaRefusesButAllowsNothingAlone)
{
    s.write("keloers", head() + "root ALL = (ALL) /bin/ls\n#include " + s.dir() + "/replica\n");
    /* Lines 3 and 4 of the replica. */
    replica("root ALL = (ALL) /bin/cat, /bin/ls\nroot ALL = (ALL) !/bin/echo\n", 3600);
    const std::string main = s.policy_path(), rep = s.dir() + "/replica";
    const struct {
        const char *cmnd;
        int allowed;
        std::string listed, logged;
    } cases[] = {
        {"/bin/cat", 0, "refused: only directory rules older than replica_max_age allow it",
         "directory replica too old"},
        {"/bin/ls", 1, "allowed by " + main + ":2: (ALL) /bin/ls", "RULE=" + main + ":2"},
        {"/bin/echo", 0, "refused by the negated entry (ALL) !/bin/echo at " + rep + ":4",
         "WHY=negated entry (ALL) !/bin/echo at " + rep + ":4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmnd);
        ASSERT_EQ(s.open(), 1) << s.take_output();
        EXPECT_EQ(s.list({c.cmnd}, 0), c.allowed);
        const std::string out = s.take_output();
        EXPECT_NE(out.find(c.listed + "\n"), std::string::npos) << out;
        EXPECT_EQ(s.check({c.cmnd}), c.allowed);
        (void)s.take_output();
        ASSERT_FALSE(s.log_lines().empty());
        EXPECT_NE(s.log_lines().back().find(c.logged), std::string::npos) << s.log_lines().back();
    }

    /* Confirmed current again, it allows what it says. */
    replica("root ALL = (ALL) /bin/cat, /bin/ls\nroot ALL = (ALL) !/bin/echo\n", 0);
    ASSERT_EQ(s.open(), 1);
    EXPECT_EQ(s.list({"/bin/cat"}, 0), 1);
    EXPECT_NE(s.take_output().find("allowed by " + rep + ":3: (ALL) /bin/cat\n"),
              std::string::npos);
    EXPECT_EQ(s.check({"/bin/cat"}), 1);
}

/*
 * Behind a stale allow the replica's earlier entries are passed over too:
 * the refusal is the stale one, and the entry it records is the main
 * file's, in force, not the replica's own.
 */
TEST_F(RulesInForce, AStaleReplicasEarlierEntriesDoNotDecideInItsPlace)
{
    s.write("keloers", head() + "root ALL = (ALL) !/bin/cat\n#include " + s.dir() + "/replica\n" +
                           "root ALL = (ALL) /bin/true\n");
    replica("root ALL = (ALL) !/bin/cat\nroot ALL = (ALL) /bin/cat\n", 3600);
    ASSERT_EQ(s.open(), 1);
    EXPECT_EQ(s.list({"/bin/cat"}, 0), 0);
    EXPECT_NE(s.take_output().find("refused: only directory rules older than replica_max_age"),
              std::string::npos);
    EXPECT_EQ(s.check({"/bin/cat"}), 0);
    EXPECT_NE(s.take_output().find("older than replica_max_age allows"), std::string::npos);
    ASSERT_FALSE(s.log_lines().empty());
    EXPECT_NE(s.log_lines().back().find("directory replica too old ; "), std::string::npos);
    EXPECT_NE(
        s.log_lines().back().find("WHY=negated entry (ALL) !/bin/cat at " + s.policy_path() + ":2"),
        std::string::npos)
        << s.log_lines().back();
}

/*
 * "listpw=any" waives the password for an entry with NOPASSWD that is in
 * force: not for one of a stale replica, nor for one whose window closed.
 * The PAM service of these tests takes no password, so a listing that asks
 * for one fails.
 */
TEST_F(RulesInForce, OnlyAnEntryInForceWaivesTheListingsPassword)
{
    const struct {
        const char *what;
        std::string main_rules, replica_rules;
        time_t replica_age;
        int listed;
    } cases[] = {
        {"a NOPASSWD entry of a current replica", "", "daemon ALL = (ALL) NOPASSWD: /bin/ls\n", 0,
         1},
        {"of a stale replica", "", "daemon ALL = (ALL) NOPASSWD: /bin/ls\n", 3600, 0},
        {"whose window closed", "daemon ALL = (ALL) END=20000101000000Z: NOPASSWD: /bin/ls\n", "",
         0, 0},
        {"whose window opened", "daemon ALL = (ALL) START=20000101000000Z: NOPASSWD: /bin/ls\n", "",
         0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s.write("keloers", head() + "Defaults listpw=any\ndaemon ALL = (ALL) /bin/cat\n" +
                               c.main_rules + "#include " + s.dir() + "/replica\n");
        replica(c.replica_rules, c.replica_age);
        ASSERT_EQ(open_as_daemon(), 1) << s.take_output();
        EXPECT_EQ(s.list({}, 0), c.listed) << s.take_output();
        (void)s.take_output();
    }
}

/* Only a caller whom the policy lets run ALL now may list another user. */
TEST_F(RulesInForce, OnlyAnAllInForceLetsTheCallerListOthers)
{
    const struct {
        const char *what;
        std::string main_rules, replica_rules;
        time_t replica_age;
        bool may;
    } cases[] = {
        {"ALL from a current replica", "", "daemon ALL = (ALL) NOPASSWD: ALL\n", 0, true},
        {"from a stale replica", "", "daemon ALL = (ALL) NOPASSWD: ALL\n", 3600, false},
        {"outside its window", "daemon ALL = (ALL) END=20000101000000Z: NOPASSWD: ALL\n", "", 0,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s.write("keloers", head() + "Defaults listpw=never\nbin ALL = /bin/date\n" + c.main_rules +
                               "#include " + s.dir() + "/replica\n");
        replica(c.replica_rules, c.replica_age);
        ASSERT_EQ(open_as_daemon(), 1) << s.take_output();
        EXPECT_EQ(s.list({}, 0, "bin"), c.may ? 1 : 0);
        const std::string out = s.take_output();
        EXPECT_EQ(out.find("sorry, you may not list the privileges of bin") == std::string::npos,
                  c.may)
            << out;
    }
}

} // namespace
