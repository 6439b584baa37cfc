/*
 * Time stamps with real files, sessions and terminals: what a record is
 * bound to, how long it lasts, and what counts as no record at all.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "plugins/keloers/auth/timestamp.h"
#include "tests/unit/auth/support.h"

using namespace auth_test;

namespace
{

// Two arbitrary uids that must differ from each other and from root. The "foreign" case below
// spells out 4243 in its expected message, so the two have to change together.
constexpr uid_t caller = 4242, other = 4243;

/* f() in a forked child; its result as the exit status (-1 if it died). */
int in_child(const std::function<int()> &f)
{
    // The result travels as an exit status, so only its low eight bits arrive: an inner -1 comes
    // out of an outer in_child as 255, which still differs from 0.
    const pid_t pid = fork();
    // _exit ends the child without running atexit handlers, flushing inherited stdio buffers or
    // returning into the test body, whose fixture belongs to the parent.
    if (pid == 0) _exit(f());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A pseudo-terminal's master; the slave's path. */
struct pty {
    // Stays -1 when no terminal could be had; slave is then empty too, which is what the tests
    // check before using it.
    int master = -1;
    std::string slave;
    pty()
    {
        // O_NOCTTY keeps the terminal from becoming the test program's own controlling terminal,
        // which would change the binding the fixture works with.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    }
    ~pty()
    {
        // Closing the last copy of the master hangs up the slave, so the object has to outlive the
        // children that use the terminal.
        if (master >= 0) close(master);
    }
};

/* In a child: a new session whose controlling terminal is path. */
bool take_terminal(const std::string &path)
{
    // setsid fails for a process group leader, which a freshly forked child is not. The new
    // session starts without a controlling terminal, and TIOCSCTTY needs both that and a session
    // leader.
    if (setsid() == -1) return false;
    const int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && ioctl(fd, TIOCSCTTY, 0) == 0;
}

// Each test gets its own scratch directory with an opened store, and the binding of the test
// process itself in here. That binding may be of the terminal or the session kind, depending on
// how the tests were started, so tests that need a certain kind make it in a child.
class Timestamp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, so no test runs with a store that was never
        // opened.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        path = dir.sub("var/lib/ts");
        std::string why;
        ASSERT_TRUE(store.open(path, 0, &why)) << why;
        ASSERT_TRUE(ts_current_binding(true, &here));
    }

    /* Whether a record made here and now is honoured in a child doing f first. */
    bool honoured_here(double timeout = 5) const
    {
        // The binding is taken anew in the calling process, so a child that has changed its
        // session or terminal is judged by its own and not by the fixture's here.
        ts_binding b;
        return ts_current_binding(true, &b) && store.honoured("alice", caller, caller, b, timeout);
    }

    // The layout on disk is one directory per user and in it one file per key.
    std::string record_path(const ts_binding &b) const { return path + "/alice/" + ts_key(b); }

    /* A record of now with one change, written as it is. */
    void plant(const std::function<void(ts_record &)> &change, const ts_binding &b)
    {
        // ts_fill makes a record that would be honoured as it stands, and write_record stores it
        // after the change. The file name comes from b and not from the changed record, so the
        // altered record lies exactly where honoured looks for it.
        ts_record rec;
        ASSERT_TRUE(ts_fill(&rec, caller, caller, b));
        change(rec);
        ASSERT_TRUE(store.write_record("alice", ts_key(b), rec));
    }

    // Members are destroyed in reverse order, so the store goes before the scratch directory it
    // lives in.
    scratch_dir dir;
    std::string path;
    ts_store store;
    ts_binding here;
};

} // namespace

TEST_F(Timestamp, DirectoryIsCreatedForRootAlone)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of
    // those fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(store.update("alice", caller, caller, here));
    ASSERT_EQ(stat((path + "/alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(record_path(here).c_str(), &st), 0);
    // A file holds exactly one record, with no header and nothing after it.
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(ts_record)));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Timestamp, WhatItMakesBelongsToGroupRootWhateverTheCallersGroup)
{
    /* kelo runs with the caller's group as its effective group. */
    const std::string fresh = dir.sub("var/lib/fresh");
    // The group is changed in a child because it would otherwise stay changed for the tests that
    // follow.
    ASSERT_EQ(in_child([&] {
                  // A new file normally takes the creator's effective group, here 4242, so the
                  // zeros expected below show that the store sees to the group itself.
                  if (setegid(caller) != 0) return 2;
                  ts_store s;
                  std::string why;
                  if (!s.open(fresh, 0, &why) || !s.update("alice", caller, caller, here)) return 3;
                  s.set_lectured("alice");
                  return 0;
              }),
              0);
    for (const std::string &p : {fresh, fresh + "/alice", fresh + "/alice/" + ts_key(here)}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_gid, 0u) << p;
    }
}

TEST_F(Timestamp, UnsafeDirectoriesAreRefused)
{
    struct unsafe {
        const char *what;
        std::function<void(const std::string &)> make;
        const char *message;
    };
    // Each case builds one unacceptable path and names the part of the message that must explain
    // it. An ASSERT inside a lambda leaves only that lambda, but still marks the test as failed.
    const unsafe cases[] = {
        {"link", [&](const std::string &p) { ASSERT_EQ(symlink(path.c_str(), p.c_str()), 0); },
         "is a symbolic link"},
        {"group-writable",
         [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0770), 0);
             // mkdir's mode is cut down by the umask: with 022, 0770 would become 0750 and the
             // case would test nothing. chmod is not affected by it.
             ASSERT_EQ(chmod(p.c_str(), 0770), 0);
         },
         "is writable by others"},
        {"world-writable",
         [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             // The sticky bit, as on /tmp, does not make a world-writable directory acceptable.
             ASSERT_EQ(chmod(p.c_str(), 01777), 0);
         },
         "is writable by others"},
        {"foreign",
         [](const std::string &p) {
             // With mode 0700 the owner is the only thing wrong here.
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(chown(p.c_str(), other, 0), 0);
         },
         "is owned by uid 4243, should be 0"},
        {"file", [](const std::string &p) { write_file(p, "x"); }, "is not a directory"},
    };
    for (const auto &c : cases) {
        // The case's name is also its directory's name; the check after the loop relies on that to
        // find "foreign" again.
        const std::string p = dir.sub(c.what);
        c.make(p);
        ts_store s;
        std::string why;
        EXPECT_FALSE(s.open(p, 0, &why)) << c.what;
        EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
        // A refused open leaves the store unusable, so a caller that ignores the result still gets
        // no record written.
        EXPECT_FALSE(s.usable());
        EXPECT_FALSE(s.update("alice", caller, caller, here)) << c.what;
    }
    /* The named owner may own it. */
    ts_store owned;
    std::string why;
    // The very directory refused above is accepted once the second argument names uid 4243 as the
    // expected owner.
    EXPECT_TRUE(owned.open(dir.sub("foreign"), other, &why)) << why;
}

TEST_F(Timestamp, RecordIsHonouredInItsSessionAndByItsHelpers)
{
    ASSERT_TRUE(store.update("alice", caller, caller, here));
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, 5));
    /* A helper the caller's shell starts runs in the same session. */
    EXPECT_EQ(in_child([&] { return honoured_here() ? 0 : 1; }), 0);
    // Two forks deep, the session and its terminal are still the inherited ones, so the grandchild
    // computes the same binding.
    EXPECT_EQ(in_child([&] { return in_child([&] { return honoured_here() ? 0 : 1; }); }), 0);
}

TEST_F(Timestamp, AnotherSessionMustAuthenticateAgain)
{
    ASSERT_TRUE(store.update("alice", caller, caller, here));
    EXPECT_EQ(in_child([&] {
                  // The exit codes tell the steps apart: 1 means the old record was wrongly
                  // honoured, 2 to 5 that some other step failed. Without a controlling terminal
                  // the new session must give a binding of the session kind.
                  if (setsid() == -1) return 2;
                  ts_binding b;
                  if (!ts_current_binding(true, &b) || b.kind != ts_kind::session) return 3;
                  if (store.honoured("alice", caller, caller, b, 5)) return 1;
                  /* Its own record then serves its own helpers. */
                  if (!store.update("alice", caller, caller, b)) return 4;
                  // The grandchild inherits the new session and so finds the record just written,
                  // not the one of the test process.
                  return in_child([&] { return honoured_here() ? 0 : 5; });
              }),
              0);
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, 5)) << "ours is still there";
}

TEST_F(Timestamp, SessionWhoseLeaderIsGoneHasNoBinding)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The leader starts a session, shows that it has a binding while it lives, forks a process
    // that stays behind and exits. in_child reaps it, which is what lets the process left behind
    // go on.
    const int leader = in_child([&] {
        if (setsid() == -1) return 2;
        ts_binding b;
        if (!ts_current_binding(true, &b) || !store.update("alice", caller, caller, b)) return 3;
        // Taken before the fork, since getpid in the new process would give its own id. An exited
        // but unreaped leader still answers kill with 0, so the loop ends only after the waitpid
        // in in_child.
        const pid_t self = getpid();
        if (fork() == 0) {
            /* Outlive the leader (until it has been reaped), then ask. */
            while (kill(self, 0) == 0)
                usleep(1000);
            ts_binding mine;
            // One byte is the answer: 'B' for a binding, 'n' for none.
            const char verdict = ts_current_binding(true, &mine) ? 'B' : 'n';
            (void)!write(report[1], &verdict, 1);
            _exit(0);
        }
        return 0;
    });
    // With the parent's copy of the write end closed, a process that dies without answering causes
    // an end of file: poll returns, read gives 0 and the test fails instead of waiting.
    close(report[1]);
    EXPECT_EQ(leader, 0);
    char verdict = '?';
    struct pollfd p = {report[0], POLLIN, 0};
    // At most ten seconds, so an answer that never comes cannot hang the test run.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(report[0], &verdict, 1), 1);
    close(report[0]);
    EXPECT_EQ(verdict, 'n');
}

TEST_F(Timestamp, TerminalRecordsAreBoundToTerminalAndSession)
{
    pty one, two;
    ASSERT_FALSE(one.slave.empty());
    ASSERT_FALSE(two.slave.empty());
    ts_binding first;
    // The child's binding exists only in the child's memory, so its bytes come back through this
    // pipe. Both ends run the same program, so the layout agrees.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(in_child([&] {
                  ts_binding b;
                  if (!take_terminal(one.slave) || !ts_current_binding(true, &b)) return 2;
                  // A session with a controlling terminal must give the tty kind.
                  if (b.kind != ts_kind::tty || !store.update("alice", caller, caller, b)) return 3;
                  (void)!write(out[1], &b, sizeof(b));
                  /* A subshell on the same terminal. */
                  return in_child([&] { return honoured_here() ? 0 : 1; });
              }),
              0);
    ASSERT_EQ(read(out[0], &first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));
    close(out[0]);
    close(out[1]);
    // honoured judges the binding it is given, not the process that asks, so the parent can check
    // the record from outside that terminal. This also shows that the refusals below are not due
    // to a missing file.
    EXPECT_TRUE(store.honoured("alice", caller, caller, first, 5)) << "the record exists";

    /* Another terminal: a second window. */
    EXPECT_EQ(in_child([&] {
                  // From here on the children return 1 when the record is honoured, since that is
                  // the failure.
                  if (!take_terminal(two.slave)) return 2;
                  return honoured_here() ? 1 : 0;
              }),
              0);
    /* The same terminal in a new login: same device, new session leader. */
    EXPECT_EQ(in_child([&] {
                  ts_binding b;
                  if (!take_terminal(one.slave) || !ts_current_binding(true, &b)) return 2;
                  // The key of a terminal binding is the same in both logins, so the same file is
                  // found. The refusal must therefore come from the session data stored in the
                  // record, not from a missing file.
                  if (b.tty != first.tty || ts_key(b) != ts_key(first)) return 3;
                  return store.honoured("alice", caller, caller, b, 5) ? 1 : 0;
              }),
              0);
}

TEST_F(Timestamp, WithoutTtyTicketsOneRecordServesEverySession)
{
    ts_binding global;
    // false asks for a binding that ignores terminal and session; its key is the fixed word
    // "global".
    ASSERT_TRUE(ts_current_binding(false, &global));
    EXPECT_EQ(ts_key(global), "global");
    EXPECT_EQ(in_child([&] {
                  ts_binding b;
                  return setsid() != -1 && ts_current_binding(false, &b) &&
                                 store.update("alice", caller, caller, b)
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_TRUE(store.honoured("alice", caller, caller, global, 5));
    // Nothing was written under the key of here, and the global record must not stand in for it.
    EXPECT_FALSE(store.honoured("alice", caller, caller, here, 5)) << "not a session record";
}

TEST_F(Timestamp, AgeIsMeasuredAgainstTheTimeout)
{
    /*
     * Ten minutes old, or half as old as the boot-time clock when the
     * machine is younger than twenty: a record dated before the boot is
     * no record at all.
     */
    struct timespec boot;
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    // Up for 3600 s: min(600, 1800) gives 600 s or 10 minutes, refused at a timeout of 5 and
    // honoured at 15. Up for 400 s: the age is 200 s, refused at about 1.7 minutes and honoured at
    // 5.
    const int64_t age = std::min<int64_t>(600, boot.tv_sec / 2);
    // An uptime below two seconds halves to 0, and a record of no age would prove nothing.
    ASSERT_GT(age, 0);
    const double minutes = static_cast<double>(age) / 60;
    plant([age](ts_record &r) { r.sec -= age; }, here);
    EXPECT_FALSE(store.honoured("alice", caller, caller, here, minutes / 2));
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, minutes * 1.5));
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, -1)) << "negative: no expiry";
    EXPECT_FALSE(store.honoured("alice", caller, caller, here, 0)) << "0: always ask";
}

TEST_F(Timestamp, DamagedOrForeignRecordsCountAsNone)
{
    struct damage {
        const char *what;
        std::function<void(ts_record &)> change;
    };
    // Each change spoils one property of an otherwise good record. The kind is set to global
    // because here may be a terminal or a session binding, and global differs from both;
    // 1000000000 is one more than the largest valid nanosecond count.
    const damage cases[] = {
        {"future-dated", [](ts_record &r) { r.sec += 120; }},
        {"another boot", [](ts_record &r) { r.boot_id[3] ^= 0x40; }},
        {"another version", [](ts_record &r) { r.version = 2; }},
        {"another size", [](ts_record &r) { r.size = 64; }},
        {"disabled", [](ts_record &r) { r.flags |= ts_disabled; }},
        {"another kind", [](ts_record &r) { r.kind = static_cast<uint16_t>(ts_kind::global); }},
        {"another caller", [](ts_record &r) { r.uid = other; }},
        {"another password", [](ts_record &r) { r.auth_uid = 0; }},
        {"another session", [](ts_record &r) { r.sid += 1; }},
        {"another leader start", [](ts_record &r) { r.sid_start += 1; }},
        {"another terminal", [](ts_record &r) { r.tty += 1; }},
        {"bad nanoseconds", [](ts_record &r) { r.nsec = 1000000000; }},
        {"before boot", [](ts_record &r) { r.sec = -5; }},
    };
    for (const auto &c : cases) {
        // Every case writes a complete new record over the last one, so the changes do not add up.
        plant(c.change, here);
        // A timeout of -1 turns expiry off, so age cannot be the reason for the refusal.
        EXPECT_FALSE(store.honoured("alice", caller, caller, here, -1)) << c.what;
    }
    // The same route without a change is honoured, which ties the refusals above to the changes
    // and not to plant.
    plant([](ts_record &) {}, here);
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, -1)) << "the unchanged record";
}

TEST_F(Timestamp, PlantedFilesCountAsNone)
{
    ASSERT_TRUE(store.update("alice", caller, caller, here));
    const std::string rec = record_path(here);
    // Kept to restore the file before each case, and to give the overlong file and the link's
    // target contents that are valid in themselves.
    const std::string good = read_file(rec);
    struct plant_case {
        const char *what;
        std::function<void()> make;
    };
    const plant_case cases[] = {
        {"truncated", [&] { ASSERT_EQ(truncate(rec.c_str(), 40), 0); }},
        {"too long", [&] { write_file(rec, good + "x", 0600); }},
        {"empty", [&] { write_file(rec, "", 0600); }},
        {"owned by the caller", [&] { ASSERT_EQ(chown(rec.c_str(), caller, 0), 0); }},
        {"writable by others", [&] { ASSERT_EQ(chmod(rec.c_str(), 0622), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(rec.c_str(), (rec + "-2").c_str()), 0); }},
        {"symbolic link",
         [&] {
             // The target is a good record with the right mode, so being reached through a link is
             // the only fault.
             write_file(rec + "-real", good, 0600);
             ASSERT_EQ(unlink(rec.c_str()), 0);
             ASSERT_EQ(symlink((rec + "-real").c_str(), rec.c_str()), 0);
         }},
        {"fifo",
         [&] {
             ASSERT_EQ(unlink(rec.c_str()), 0);
             ASSERT_EQ(mkfifo(rec.c_str(), 0600), 0);
         }},
        {"directory",
         [&] {
             ASSERT_EQ(unlink(rec.c_str()), 0);
             ASSERT_EQ(mkdir(rec.c_str(), 0700), 0);
         }},
    };
    for (const auto &c : cases) {
        // Clears whatever the last case left. The second name must go or the link count would stay
        // at 2; rmdir removes only a directory and unlink only the other kinds, so the call that
        // does not fit just fails.
        unlink((rec + "-2").c_str());
        rmdir(rec.c_str());
        unlink(rec.c_str());
        write_file(rec, good, 0600);
        // Proves that the restored file is good, so that the refusal after make is due to this
        // case alone.
        ASSERT_TRUE(store.honoured("alice", caller, caller, here, 5))
            << "restored before " << c.what;
        c.make();
        // A plain read-only open of a FIFO waits for a writer, so a lookup that opened the file
        // that way would hang here.
        EXPECT_FALSE(store.honoured("alice", caller, caller, here, 5)) << c.what;
    }
    /* A later success replaces what was planted. */
    rmdir(rec.c_str());
    unlink(rec.c_str());
    // update has to replace the FIFO with a regular file; writing into it would leave no record to
    // honour.
    ASSERT_EQ(mkfifo(rec.c_str(), 0600), 0);
    EXPECT_TRUE(store.update("alice", caller, caller, here));
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, 5));
}

TEST_F(Timestamp, ForeignUserDirectoryIsNotUsed)
{
    ASSERT_TRUE(store.update("alice", caller, caller, here));
    // Only the user's directory changes hands; the record in it and the store above it are still
    // root's. Neither lookup nor update accepts it, and update does not take the directory back.
    ASSERT_EQ(chown((path + "/alice").c_str(), caller, 0), 0);
    EXPECT_FALSE(store.honoured("alice", caller, caller, here, 5));
    EXPECT_FALSE(store.update("alice", caller, caller, here));
}

TEST_F(Timestamp, InvalidateDisablesAndRemoveDeletes)
{
    // Alice gets records under two keys, so the checks can show that invalidate covers all of a
    // user's records and not just that of the current session.
    ts_binding global;
    ASSERT_TRUE(ts_current_binding(false, &global));
    ASSERT_TRUE(store.update("alice", caller, caller, here));
    ASSERT_TRUE(store.update("alice", caller, caller, global));
    ASSERT_TRUE(store.update("bob", other, other, here));
    store.set_lectured("alice");

    // false disables the records in place, true deletes them.
    store.invalidate("alice", false);
    EXPECT_FALSE(store.honoured("alice", caller, caller, here, 5));
    EXPECT_FALSE(store.honoured("alice", caller, caller, global, 5));
    EXPECT_EQ(access(record_path(here).c_str(), F_OK), 0) << "-k keeps the file";
    EXPECT_TRUE(store.honoured("bob", other, other, here, 5)) << "only alice's";

    ASSERT_TRUE(store.update("alice", caller, caller, here));
    EXPECT_TRUE(store.honoured("alice", caller, caller, here, 5)) << "a new success counts";
    store.invalidate("alice", true);
    EXPECT_NE(access(record_path(here).c_str(), F_OK), 0) << "-K removes it";
    EXPECT_FALSE(store.honoured("alice", caller, caller, here, 5));
    EXPECT_TRUE(store.lectured("alice")) << "the lecture is remembered apart";
}

TEST_F(Timestamp, NamesThatCannotBeDirectoriesGetNoRecords)
{
    // Names that are empty, start with a dot or contain a slash are refused; "../alice" would
    // otherwise lead out of the store's directory.
    for (const char *name : {"", ".", "..", "../alice", "a/b", ".hidden"}) {
        EXPECT_FALSE(ts_user_ok(name)) << name;
        // The store is open and working, so the name alone causes the refusal, and update and
        // honoured refuse it without the caller asking ts_user_ok first.
        EXPECT_FALSE(store.update(name, caller, caller, here)) << name;
        EXPECT_FALSE(store.honoured(name, caller, caller, here, 5)) << name;
    }
    EXPECT_TRUE(ts_user_ok("alice"));
}

// Needs no store and no root, hence a plain TEST without the fixture.
TEST(TimestampBinding, BootIdentityIsStable)
{
    uint8_t a[16], b[16];
    ASSERT_TRUE(ts_boot_id(a));
    ASSERT_TRUE(ts_boot_id(b));
    EXPECT_EQ(memcmp(a, b, 16), 0);
    uint8_t zero[16] = {};
    // An identity of all zeros would be equal both times too, yet could not tell one boot from
    // another.
    EXPECT_NE(memcmp(a, zero, 16), 0);
}
