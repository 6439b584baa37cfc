/*
 * Login records, written to a private utmp file of the test's own through
 * the same utmpx calls the front end uses on the system's file.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

#include "src/kelo.h"

namespace
{

// A utmpx text field that is completely full has no terminating null, so the length is bounded by
// the field size n.
std::string field(const char *f, size_t n)
{
    return std::string(f, strnlen(f, n));
}

class UtmpFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkstemp replaces the X characters in place and creates an empty file; only its name is
        // kept, because the utmpx calls open the file themselves.
        char tmpl[] = "/tmp/kelo-utmp-XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_NE(fd, -1);
        close(fd);
        path_ = tmpl;
        // This setting holds for the whole process, so the functions under test read and write the
        // private file too.
        ASSERT_EQ(utmpxname(path_.c_str()), 0);
        user_details.username = "invoker";
    }
    void TearDown() override
    {
        // Closes the database before its file is removed, so the next test does not carry on with
        // this one's open file.
        endutxent();
        unlink(path_.c_str());
    }

    /* A login entry as another program (a terminal emulator, sshd) would leave it. */
    void add_template(const char *line, const char *id, const char *host)
    {
        struct utmpx ut = {};
        ut.ut_type = USER_PROCESS;
        // Any pid other than the test's own will do; the stale entry test tells the two records
        // apart by it.
        ut.ut_pid = 1;
        strncpy(ut.ut_line, line, sizeof(ut.ut_line));
        strncpy(ut.ut_id, id, sizeof(ut.ut_id));
        strncpy(ut.ut_user, "someone", sizeof(ut.ut_user));
        strncpy(ut.ut_host, host, sizeof(ut.ut_host));
        ut.ut_session = 77;
        // Rewinds first, because pututxline looks for a record with the same id from the current
        // position and appends one when it finds none.
        setutxent();
        ASSERT_NE(pututxline(&ut), nullptr);
        endutxent();
    }

    std::vector<struct utmpx> entries()
    {
        // Records are copied out because getutxent may reuse the same storage on the next call.
        std::vector<struct utmpx> all;
        setutxent();
        while (struct utmpx *ut = getutxent())
            all.push_back(*ut);
        endutxent();
        return all;
    }

    // Returns the first record with this line. If there is none, the test is marked as failed but
    // goes on with a zeroed record.
    struct utmpx entry_for(const char *line)
    {
        for (const auto &ut : entries()) {
            if (field(ut.ut_line, sizeof(ut.ut_line)) == line) return ut;
        }
        ADD_FAILURE() << "no entry for " << line;
        return {};
    }

    std::string path_;
};

struct id_case {
    const char *from;      /* the invoking terminal, or null */
    const char *tmpl_line; /* its existing entry, or null for none */
    const char *tmpl_id;
    const char *to;
    const char *line;
    const char *id;
};

// UtmpFile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UtmpIds : public UtmpFile, public testing::WithParamInterface<id_case>
{
};

TEST_P(UtmpIds, LineAndIdFollowTheTerminalName)
{
    const id_case &c = GetParam();
    if (c.tmpl_line != nullptr) add_template(c.tmpl_line, c.tmpl_id, "example.org");

    ASSERT_TRUE(utmp_login(c.from, c.to, "target"));

    const struct utmpx ut = entry_for(c.line);
    EXPECT_EQ(field(ut.ut_id, sizeof(ut.ut_id)), c.id);
    EXPECT_EQ(ut.ut_type, USER_PROCESS);
    EXPECT_EQ(field(ut.ut_user, sizeof(ut.ut_user)), "target");
    EXPECT_EQ(ut.ut_pid, getpid());
    EXPECT_NE(ut.ut_tv.tv_sec, 0);
}

// The id is at most the last four characters of the line: "pts/12" gives "s/12". An invoking
// terminal whose id lacks the "tty" prefix, such as "co", makes the new id drop it as well, so
// "tty5" gives "5". With "tty1" as the template's id, or with no template, "tty5" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtmpIds,
    testing::Values(id_case{nullptr, nullptr, nullptr, "/dev/pts/3", "pts/3", "ts/3"},
                    id_case{"/dev/pts/0", nullptr, nullptr, "/dev/pts/12", "pts/12", "s/12"},
                    id_case{"/dev/pts/0", "pts/0", "ts/0", "pts/1", "pts/1", "ts/1"},
                    id_case{"/dev/ttyS0", "ttyS0", "co", "/dev/tty5", "tty5", "5"},
                    id_case{"/dev/tty1", "tty1", "tty1", "/dev/tty5", "tty5", "tty5"},
                    id_case{nullptr, nullptr, nullptr, "/dev/tty5", "tty5", "tty5"},
                    id_case{"/dev/ttyS0", "ttyS0", "co", "/dev/tty12345", "tty12345", "2345"}));

TEST_F(UtmpFile, NewEntryInheritsTheTemplatesHostAndSession)
{
    add_template("pts/0", "ts/0", "example.org");
    ASSERT_TRUE(utmp_login("/dev/pts/0", "/dev/pts/9", "target"));

    const struct utmpx ut = entry_for("pts/9");
    EXPECT_EQ(field(ut.ut_host, sizeof(ut.ut_host)), "example.org");
    EXPECT_EQ(ut.ut_session, 77);
    /* The invoking terminal's own entry is left alone. */
    EXPECT_EQ(field(entry_for("pts/0").ut_user, sizeof(ut.ut_user)), "someone");
}

TEST_F(UtmpFile, WithoutTemplateTheEntryStartsFromZerosAndTheInvoker)
{
    // The file is still empty, so /dev/pts/0 has no entry to copy from, and the null user selects
    // the name set in SetUp.
    ASSERT_TRUE(utmp_login("/dev/pts/0", "/dev/pts/9", nullptr));

    const struct utmpx ut = entry_for("pts/9");
    EXPECT_EQ(field(ut.ut_host, sizeof(ut.ut_host)), "");
    EXPECT_EQ(ut.ut_session, 0);
    EXPECT_EQ(field(ut.ut_user, sizeof(ut.ut_user)), "invoker");
}

TEST_F(UtmpFile, LongNamesFillTheirFieldsWithoutOverflow)
{
    // Forty characters exceed the 32 bytes of the user and line fields. The comparisons below
    // cover each whole field, since a full one has no terminator; the id takes the last four
    // characters of the line.
    const std::string user(40, 'u');
    const std::string line = "/dev/" + std::string(40, 'p');
    ASSERT_TRUE(utmp_login(nullptr, line.c_str(), user.c_str()));

    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::string(all[0].ut_user, sizeof(all[0].ut_user)), std::string(32, 'u'));
    EXPECT_EQ(std::string(all[0].ut_line, sizeof(all[0].ut_line)), std::string(32, 'p'));
    EXPECT_EQ(std::string(all[0].ut_id, sizeof(all[0].ut_id)), "pppp");
}

// Both logins derive the id "ts/4", so the second one overwrites the first record instead of
// adding another.
TEST_F(UtmpFile, LoginTwiceReplacesTheEntry)
{
    ASSERT_TRUE(utmp_login(nullptr, "/dev/pts/4", "first"));
    ASSERT_TRUE(utmp_login(nullptr, "/dev/pts/4", "second"));

    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(field(all[0].ut_user, sizeof(all[0].ut_user)), "second");
}

struct logout_case {
    int status;
    short e_exit;
    short e_termination;
};

class UtmpLogout : public UtmpFile, public testing::WithParamInterface<logout_case>
{
};

TEST_P(UtmpLogout, MarksTheEntryDeadWithTheStatus)
{
    const logout_case &c = GetParam();
    ASSERT_TRUE(utmp_login(nullptr, "/dev/pts/5", "target"));
    ASSERT_TRUE(utmp_logout("/dev/pts/5", c.status));

    const struct utmpx ut = entry_for("pts/5");
    EXPECT_EQ(ut.ut_type, DEAD_PROCESS);
    EXPECT_EQ(ut.ut_exit.e_exit, c.e_exit);
    EXPECT_EQ(ut.ut_exit.e_termination, c.e_termination);
    // Compares every byte of the field, since field() would stop at the first null and miss
    // leftovers of the old name behind it.
    EXPECT_EQ(std::string(ut.ut_user, sizeof(ut.ut_user)), std::string(sizeof(ut.ut_user), '\0'));
    EXPECT_EQ(field(ut.ut_id, sizeof(ut.ut_id)), "ts/5");
}

// Statuses are in the form wait returns: the exit code sits in the second byte, so 3 << 8 is exit
// code 3, and a signal number sits in the low bits, with 0x80 marking a core dump. Death by a
// signal is expected to record zeros.
INSTANTIATE_TEST_SUITE_P(Statuses, UtmpLogout,
                         testing::Values(logout_case{3 << 8, 3, 3}, logout_case{0, 0, 0},
                                         logout_case{SIGTERM, 0, 0},
                                         logout_case{SIGSEGV | 0x80, 0, 0},
                                         logout_case{255 << 8, 255, 255}));

TEST_F(UtmpFile, LogoutEndsOurEntryNotAStaleOneForTheSameLine)
{
    /* A session on this line that ended without cleaning up after itself. */
    add_template("pts/5", "p5", "stale.example.org");
    // The new id is "ts/5" while the stale record has "p5", so the login adds a second record for
    // the same line.
    ASSERT_TRUE(utmp_login(nullptr, "/dev/pts/5", "target"));
    ASSERT_TRUE(utmp_logout("/dev/pts/5", 0));

    int ours = 0, stale = 0;
    for (const auto &ut : entries()) {
        if (field(ut.ut_line, sizeof(ut.ut_line)) != "pts/5") continue;
        if (ut.ut_pid == getpid()) {
            ours++;
            EXPECT_EQ(ut.ut_type, DEAD_PROCESS);
        } else {
            stale++;
            EXPECT_EQ(ut.ut_type, USER_PROCESS);
        }
    }
    // The counts also catch a record that was overwritten or duplicated, which the checks inside
    // the loop would not notice.
    EXPECT_EQ(ours, 1);
    EXPECT_EQ(stale, 1);
}

TEST_F(UtmpFile, LogoutWithoutEntryFails)
{
    // The order matters: the file is empty for the first call, and the last one finds only the
    // record already marked dead. The logout between them also shows that the line is accepted
    // without "/dev/".
    EXPECT_FALSE(utmp_logout("/dev/pts/6", 0));
    ASSERT_TRUE(utmp_login(nullptr, "/dev/pts/6", "target"));
    ASSERT_TRUE(utmp_logout("pts/6", 0));
    /* A dead entry is no longer a login to end. */
    EXPECT_FALSE(utmp_logout("/dev/pts/6", 0));
}

} // namespace
