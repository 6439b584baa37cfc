/*
 * command_info_to_details: every key, and the strict number parsing that
 * keeps a malformed policy answer from turning into a wrong id or limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/kelo.h"
#include "tests/unit/details/stubs.h"

namespace
{

/* Owns the strings the record points into. */
struct info_vector {
    // The characters live here and ptrs holds addresses into them, so entries must not grow or
    // change once the constructor has run. A copied info_vector would carry pointers into the
    // original's strings.
    std::vector<std::string> entries;
    std::vector<char *> ptrs;

    // The argument is moved into the member first and the addresses are taken from the member,
    // which lives as long as the record that will point into it.
    explicit info_vector(std::vector<std::string> e) : entries(std::move(e))
    {
        // By reference: a per-iteration copy would die at the end of its turn and leave a dangling
        // pointer in ptrs.
        for (auto &s : entries)
            ptrs.push_back(s.data());
        // The null entry marks the end of the vector. An empty list therefore still yields a valid
        // vector holding just the terminator.
        ptrs.push_back(nullptr);
    }
};

// Keeps the vector and the record made from it together, because the string fields of d point into
// info. A test must hold the converted object for as long as it reads those fields.
struct converted {
    info_vector info;
    command_details d{};
    explicit converted(std::vector<std::string> e) : info(std::move(e))
    {
        command_info_to_details(info.ptrs.data(), &d);
    }
};

// Lets a table row name a record field; get() turns that name into the value.
enum class field { uid, euid, gid, egid, umask, priority, timeout, closefrom, execfd };

// Widens to long long so that one expected-value column serves fields of different types. A uid of
// 4294967295 comes back as -1, since the field keeps the low 32 bits as a signed number.
long long get(const command_details &d, field f)
{
    switch (f) {
    case field::uid:
        return d.uid;
    case field::euid:
        return d.euid;
    case field::gid:
        return d.gid;
    case field::egid:
        return d.egid;
    case field::umask:
        return d.umask;
    case field::priority:
        return d.priority;
    case field::timeout:
        return d.timeout;
    case field::closefrom:
        return d.closefrom;
    case field::execfd:
        return d.execfd;
    }
    // The enumerators have all returned above; this serves a value outside the enum.
    return 0;
}

struct number_case {
    const char *entry;
    field f;
    int flag; /* flag the key sets when accepted; 0 for closefrom and execfd */
    bool accepted;
    // For a rejected entry this column holds the default instead: 0, or -1 for closefrom and
    // execfd. The test compares it in both cases.
    long long value; /* expected field value when accepted */
};

// Ids, timeouts and descriptors follow the C prefixes: 010 is 8, 0x3e8 is 1000, and 08 fails
// because 8 is no octal digit. The umask is octal without a prefix, so 777 is 7*64 + 7*8 + 7 = 511
// and 0x12 is refused. Limits differ by key: nice and closefrom exclude both ends of the int
// range, timeout takes 0 to 2147483647, and execfd takes 3 to 2147483646. The execfd value
// 4294967299 is 2^32 + 3, which would pass as 3 if it were narrowed before the range check.
const number_case number_cases[] = {
    {"runas_uid=1000", field::uid, DETAIL_SET_UID, true, 1000},
    {"runas_uid=0x3e8", field::uid, DETAIL_SET_UID, true, 1000},
    {"runas_uid=010", field::uid, DETAIL_SET_UID, true, 8},
    {"runas_uid=0", field::uid, DETAIL_SET_UID, true, 0},
    {"runas_uid=12abc", field::uid, DETAIL_SET_UID, false, 0},
    {"runas_uid=", field::uid, DETAIL_SET_UID, false, 0},
    {"runas_uid=08", field::uid, DETAIL_SET_UID, false, 0},
    {"runas_uid=0x", field::uid, DETAIL_SET_UID, false, 0},
    {"runas_uid=4294967295", field::uid, DETAIL_SET_UID, true, -1},
    {"runas_uid=4294967296", field::uid, DETAIL_SET_UID, true, 0}, /* low 32 bits */
    {"runas_uid=18446744073709551616", field::uid, DETAIL_SET_UID, false, 0},
    {"runas_euid=5", field::euid, DETAIL_SET_EUID, true, 5},
    {"runas_euid=x", field::euid, DETAIL_SET_EUID, false, 0},
    {"runas_gid=0x10", field::gid, DETAIL_SET_GID, true, 16},
    {"runas_gid=7 ", field::gid, DETAIL_SET_GID, false, 0},
    {"runas_egid=42", field::egid, DETAIL_SET_EGID, true, 42},
    {"runas_egid=-", field::egid, DETAIL_SET_EGID, false, 0},
    {"umask=022", field::umask, DETAIL_SET_UMASK, true, 18},
    {"umask=777", field::umask, DETAIL_SET_UMASK, true, 511},
    {"umask=9", field::umask, DETAIL_SET_UMASK, false, 0},
    {"umask=0x12", field::umask, DETAIL_SET_UMASK, false, 0},
    {"umask=", field::umask, DETAIL_SET_UMASK, false, 0},
    {"nice=-20", field::priority, DETAIL_SET_PRIORITY, true, -20},
    {"nice=19", field::priority, DETAIL_SET_PRIORITY, true, 19},
    {"nice=2147483646", field::priority, DETAIL_SET_PRIORITY, true, 2147483646},
    {"nice=2147483647", field::priority, DETAIL_SET_PRIORITY, false, 0},
    {"nice=-2147483647", field::priority, DETAIL_SET_PRIORITY, true, -2147483647},
    {"nice=-2147483648", field::priority, DETAIL_SET_PRIORITY, false, 0},
    {"nice=5x", field::priority, DETAIL_SET_PRIORITY, false, 0},
    {"nice=", field::priority, DETAIL_SET_PRIORITY, false, 0},
    {"timeout=0", field::timeout, DETAIL_SET_TIMEOUT, true, 0},
    {"timeout=30", field::timeout, DETAIL_SET_TIMEOUT, true, 30},
    {"timeout=0x1e", field::timeout, DETAIL_SET_TIMEOUT, true, 30},
    {"timeout=2147483647", field::timeout, DETAIL_SET_TIMEOUT, true, 2147483647},
    {"timeout=2147483648", field::timeout, DETAIL_SET_TIMEOUT, false, 0},
    {"timeout=-5", field::timeout, DETAIL_SET_TIMEOUT, false, 0},
    {"timeout=9223372036854775808", field::timeout, DETAIL_SET_TIMEOUT, false, 0},
    {"closefrom=3", field::closefrom, 0, true, 3},
    {"closefrom=010", field::closefrom, 0, true, 8},
    {"closefrom=-2147483647", field::closefrom, 0, true, -2147483647},
    {"closefrom=-2147483648", field::closefrom, 0, false, -1},
    {"closefrom=2147483647", field::closefrom, 0, false, -1},
    {"closefrom=9223372036854775807", field::closefrom, 0, false, -1},
    {"closefrom=-9223372036854775809", field::closefrom, 0, false, -1},
    {"closefrom=three", field::closefrom, 0, false, -1},
    {"closefrom=", field::closefrom, 0, false, -1},
    {"execfd=3", field::execfd, 0, true, 3},
    {"execfd=017", field::execfd, 0, true, 15},
    {"execfd=2147483646", field::execfd, 0, true, 2147483646},
    /* The caller's own descriptors are never the policy's file. */
    {"execfd=2", field::execfd, 0, false, -1},
    {"execfd=0", field::execfd, 0, false, -1},
    {"execfd=-1", field::execfd, 0, false, -1},
    {"execfd=-5", field::execfd, 0, false, -1},
    {"execfd=2147483647", field::execfd, 0, false, -1},
    {"execfd=4294967299", field::execfd, 0, false, -1},
    {"execfd=7x", field::execfd, 0, false, -1},
    {"execfd=", field::execfd, 0, false, -1},
};

TEST(CommandInfoToDetails, NumbersAreTakenOnlyWhenWhollyValidAndInRange)
{
    for (const auto &c : number_cases) {
        SCOPED_TRACE(c.entry);
        // A fresh record for each entry, so that an earlier row cannot supply the flag or value
        // being checked.
        converted r({c.entry});
        // closefrom and execfd have no flag, so for them acceptance shows only in the value: the
        // number given, or -1.
        if (c.flag != 0) {
            EXPECT_EQ(c.accepted, (r.d.flags & c.flag) != 0);
        }
        /* A rejected value leaves the field at its default. */
        EXPECT_EQ(c.value, get(r.d, c.f));
        /* No other flag is touched by a number. */
        EXPECT_EQ(0, r.d.flags & ~(c.flag));
    }
}

// expected is the run of good values before the first bad one, in the order given.
struct groups_case {
    const char *value;
    std::vector<gid_t> expected;
};

// A bad item ends the list but keeps what came before it: "1,,2" stops at the empty item and
// yields {1}. "7 ,8" yields nothing, as the space spoils the first item. Items follow the C
// prefixes, so "0x10,010,9" is 16, 8, 9. 4294967296 is 2^32 and keeps its low 32 bits, giving 0,
// while a number too long for 64 bits counts as bad.
const groups_case groups_cases[] = {
    {"10,20,x,30", {10, 20}},
    {"5", {5}},
    {"0x10,010,9", {16, 8, 9}},
    {"1,,2", {1}},
    {"10,20,", {10, 20}},
    {",10", {}},
    {"7 ,8", {}},
    {"1,99999999999999999999999,3", {1}},
    {"4294967295,4294967296", {4294967295U, 0}},
};

TEST(CommandInfoToDetails, GroupListsStopAtTheFirstBadValue)
{
    for (const auto &c : groups_cases) {
        SCOPED_TRACE(c.value);
        converted r({std::string("runas_groups=") + c.value});
        // An ASSERT, because the loop below indexes groups by the expected count and would run
        // past a shorter array.
        ASSERT_EQ(static_cast<int>(c.expected.size()), r.d.ngroups);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(c.expected[i], r.d.groups[i]);
    }
}

TEST(CommandInfoToDetails, EmptyGroupListLeavesNoGroups)
{
    converted r({"runas_groups="});
    EXPECT_EQ(0, r.d.ngroups);
    // An empty list leaves the pointer null as well, so code reading groups has to go by ngroups.
    EXPECT_EQ(nullptr, r.d.groups);
}

TEST(CommandInfoToDetails, StringsPointIntoTheVectorAndEmptyOnesAreSkipped)
{
    converted r({"chroot=/srv/jail", "command=/bin/ls", "cwd=/tmp", "login_class=staff",
                 "selinux_role=r", "selinux_type=t", "utmp_user=alice"});
    EXPECT_STREQ("/srv/jail", r.d.chroot);
    // Compares addresses, not text: "command=" is eight characters, so the value starts at offset
    // 8 of the second entry. The record borrows the string and must not outlive the vector.
    EXPECT_EQ(r.info.ptrs[1] + 8, r.d.command);
    EXPECT_STREQ("/tmp", r.d.cwd);
    EXPECT_STREQ("staff", r.d.login_class);
    EXPECT_STREQ("r", r.d.selinux_role);
    EXPECT_STREQ("t", r.d.selinux_type);
    EXPECT_STREQ("alice", r.d.utmp_user);

    // An empty value leaves the field null, the same as a key that was not given, so readers of
    // these fields need to test for null alone.
    converted empty({"chroot=", "command=", "cwd=", "login_class=", "selinux_role=",
                     "selinux_type=", "utmp_user="});
    EXPECT_EQ(nullptr, empty.d.chroot);
    EXPECT_EQ(nullptr, empty.d.command);
    EXPECT_EQ(nullptr, empty.d.cwd);
    EXPECT_EQ(nullptr, empty.d.login_class);
    EXPECT_EQ(nullptr, empty.d.selinux_role);
    EXPECT_EQ(nullptr, empty.d.selinux_type);
    EXPECT_EQ(nullptr, empty.d.utmp_user);
}

struct flag_case {
    const char *entry;
    int flags;
};

// The whole word counts, in either case: On and TRUE set the flag, while 10 does not although it
// begins with 1. An unknown or empty word leaves the flag clear instead of being an error.
const flag_case flag_cases[] = {
    {"noexec=yes", DETAIL_NOEXEC},
    {"noexec=maybe", 0},
    {"noexec=no", 0},
    {"preserve_groups=true", DETAIL_PRESERVE_GROUPS},
    {"preserve_groups=", 0},
    {"use_pty=On", DETAIL_USE_PTY},
    {"set_utmp=1", DETAIL_SET_UTMP},
    {"set_utmp=10", 0},
    {"keloedit=TRUE", DETAIL_EDIT},
    {"keloedit=0", 0},
};

TEST(CommandInfoToDetails, BooleansSetTheirFlagOnlyWhenTrue)
{
    for (const auto &c : flag_cases) {
        SCOPED_TRACE(c.entry);
        converted r({c.entry});
        // Compares the full flag word, so a stray extra bit fails as well as a missing one.
        EXPECT_EQ(c.flags, r.d.flags);
    }
}

TEST(CommandInfoToDetails, NoexecFileIsTakenEvenWhenEmpty)
{
    const char *configured = noexec_path;
    converted r({"noexec_file=/opt/lib/ban.so"});
    EXPECT_STREQ("/opt/lib/ban.so", r.d.noexec_file);
    // Unlike the other string keys, an empty value is kept as "" and stays distinct from null.
    // noexec_library depends on the difference: null falls back to the configuration, "" to the
    // installed library.
    converted e({"noexec_file="});
    EXPECT_STREQ("", e.d.noexec_file);
    converted none({});
    EXPECT_EQ(nullptr, none.d.noexec_file);
    /* The configured library is the configuration's alone. */
    EXPECT_EQ(configured, noexec_path);
}

TEST(CommandInfoToDetails, DefaultsAndTheEffectiveUidFallback)
{
    converted none({});
    EXPECT_EQ(-1, none.d.closefrom);
    EXPECT_EQ(-1, none.d.execfd); /* no descriptor: the command is executed by name */
    EXPECT_EQ(0, none.d.flags);
    EXPECT_EQ(0, none.d.ngroups);

    // A lone runas_uid also fills euid, but the flags still record just the uid. The group ids
    // stay at 0.
    converted only_uid({"runas_uid=5"});
    EXPECT_EQ(5, only_uid.d.uid);
    EXPECT_EQ(5, only_uid.d.euid);
    EXPECT_EQ(0, only_uid.d.gid);
    EXPECT_EQ(0, only_uid.d.egid);
    EXPECT_EQ(DETAIL_SET_UID, only_uid.d.flags);

    // The effective id comes first here, so a later runas_uid must not overwrite it: the fallback
    // applies only where no runas_euid was given.
    converted both({"runas_euid=7", "runas_uid=5"});
    EXPECT_EQ(5, both.d.uid);
    EXPECT_EQ(7, both.d.euid);
}

TEST(CommandInfoToDetails, LaterEntriesWinAndLookalikeKeysAreIgnored)
{
    // "cwd" has no equals sign, "Runas_uid" differs in case, and "commandx" and "execfdx" merely
    // begin with a known key; none may match. The bad runas_uid and the too low execfd must leave
    // 1 and 5 standing.
    converted r({"command=/bin/a", "command=/bin/b", "runas_uid=1", "runas_uid=bad",
                 "commandx=/bin/sh", "cwd", "Runas_uid=9", "bogus=1", "=x", "", "execfd=5",
                 "execfd=1", "execfdx=9"});
    EXPECT_STREQ("/bin/b", r.d.command);
    EXPECT_EQ(5, r.d.execfd); /* a bad later value leaves the earlier one */
    EXPECT_EQ(1, r.d.uid);
    EXPECT_EQ(nullptr, r.d.cwd);
    EXPECT_EQ(DETAIL_SET_UID, r.d.flags);

    // A second list replaces the first instead of extending it, so the result is {3} and not {1,
    // 2, 3}.
    converted groups({"runas_groups=1,2", "runas_groups=3"});
    ASSERT_EQ(1, groups.d.ngroups);
    EXPECT_EQ(3u, groups.d.groups[0]);
}

TEST(CommandInfoToDetails, EveryEntryIsTracedAtLevelNine)
{
    // The log is shared by the whole test program and grows with each conversion, so it is emptied
    // just before the one being checked.
    stub_debug_lines.clear();
    // The unknown key must be traced too, which puts the trace ahead of, or apart from, the key
    // matching.
    converted r({"command=/bin/ls", "bogus=1"});
    EXPECT_EQ(
        (std::vector<std::string>{"9:command info: command=/bin/ls", "9:command info: bogus=1"}),
        stub_debug_lines);
}

TEST(CommandInfoToDetails, RecordIsResetBeforeFilling)
{
    // Filled with stale values, so that a field which the conversion fails to reset shows up even
    // though the vector holds no entries.
    command_details d{};
    d.flags = DETAIL_NOEXEC;
    d.command = "/stale";
    d.timeout = 99;
    d.execfd = 7;
    char *info[] = {nullptr};
    command_info_to_details(info, &d);
    EXPECT_EQ(0, d.flags);
    EXPECT_EQ(nullptr, d.command);
    EXPECT_EQ(0, d.timeout);
    // The reset cannot be plain zeroing: closefrom and execfd use -1 for "not given", because 0 is
    // a real descriptor number.
    EXPECT_EQ(-1, d.closefrom);
    EXPECT_EQ(-1, d.execfd);
}

} // namespace
