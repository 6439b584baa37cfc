/*
 * List walks: last match wins, negation, aliases (undefined, nested and
 * cyclic), "#uid" users, "%group" members of real groups, host names and
 * network addresses against a set interface list.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/keloers/lang/alias.h"
#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "tests/unit/policy_sem/hooks.h"
#include "plugins/keloers/lang/match.h"
#include "tests/unit/policy_sem/policy_fixture.h"
#include "plugins/keloers/lang/pwutil.h"

using namespace policy_test;

namespace
{

// Gives the result as text, so a failed EXPECT_STREQ prints ALLOW against NONE instead of two
// integers. A value outside the three constants becomes "?" and so can't pass for an expected
// verdict.
const char *verdict(int v)
{
    return v == MATCH_ALLOW ? "ALLOW" : v == MATCH_DENY ? "DENY" : v == MATCH_NONE ? "NONE" : "?";
}

// The matchers read the user, host and command of the request from the global kelo_user, and
// aliases and interfaces are global too. This fixture rebuilds that state around each test, so no
// test depends on which one ran before it.
class MatchTest : public ::testing::Test
{
  protected:
    // kelo_user is cleared before the two names are set, as the assignment would wipe them. The
    // casts are there because the fields are non-const; they point at string literals, which must
    // be neither written to nor freed.
    void SetUp() override
    {
        init_defaults();
        init_aliases();
        kelo_setpwent();
        kelo_setgrent();
        kelo_user = {};
        kelo_user.host = const_cast<char *>("web1.example.com");
        kelo_user.shost = const_cast<char *>("web1");
    }
    // Aliases and interfaces set by a test are dropped here so that they can't match in the next
    // one. kelo_user is cleared without freeing anything it points to, so a test that leaves an
    // allocation in it must free it first.
    void TearDown() override
    {
        init_aliases();
        free_interfaces();
        kelo_endpwent();
        kelo_endgrent();
        kelo_user = {};
    }
};

// Builds a record without touching the account database, which lets the table pair names and uids
// freely, such as "toor" with 0. The name is borrowed and must outlive the record. Fields not set
// here are zero or null, and the gid simply repeats the uid.
passwd record(const char *name, uid_t uid)
{
    passwd pw{};
    pw.pw_name = const_cast<char *>(name);
    pw.pw_uid = uid;
    pw.pw_gid = uid;
    return pw;
}

struct user_case {
    const char *what;
    std::vector<elem> elems;
    const char *user;
    uid_t uid;
    int expected;
};

TEST_F(MatchTest, UserListsLastMatchWins)
{
    // LOOP1 and LOOP2 refer to each other and SELF to itself. Looking up "x" through LOOP1 enters
    // LOOP2, meets LOOP1 again, treats it there as a plain name, then goes on to the member "x"
    // and allows it.
    define_alias("ADMINS", USERALIAS, {word("alice"), word("bob")});
    define_alias("NOTBOB", USERALIAS, {every(), word("bob", true)});
    define_alias("OUTER", USERALIAS, {aliasref("ADMINS"), word("dave")});
    define_alias("LOOP1", USERALIAS, {aliasref("LOOP2"), word("x")});
    define_alias("LOOP2", USERALIAS, {aliasref("LOOP1")});
    define_alias("SELF", USERALIAS, {aliasref("SELF"), word("y")});
    /* A user alias does not serve as a host or run-as alias of the same name. */
    define_alias("HOSTS", HOSTALIAS, {every()});

    // The large numbers probe 32-bit uids. 4294967296 is 2^32 and would become 0, root, if cut to
    // 32 bits; -2 stands for 2^32 - 2 = 4294967294; -1 would be 4294967295, the reserved "no id"
    // value, and must match nobody. For double negation, NOTBOB denies bob and the outer "!" turns
    // that into ALLOW, while a negated alias that doesn't match at all stays NONE.
    const user_case cases[] = {
        {"ALL then !bob denies bob", {every(), word("bob", true)}, "bob", 1001, MATCH_DENY},
        {"ALL then !bob allows others", {every(), word("bob", true)}, "alice", 1000, MATCH_ALLOW},
        {"!bob then ALL allows bob", {word("bob", true), every()}, "bob", 1001, MATCH_ALLOW},
        {"no member matches", {word("carol"), word("dave")}, "bob", 1001, MATCH_NONE},
        {"names are case-sensitive", {word("Bob")}, "bob", 1001, MATCH_NONE},
        {"!ALL", {every(true)}, "bob", 1001, MATCH_DENY},
        {"#0 is uid 0 whatever the name", {word("#0")}, "toor", 0, MATCH_ALLOW},
        {"#1000 is not uid 1001", {word("#1000")}, "bob", 1001, MATCH_NONE},
        {"#1001x is not a number", {word("#1001x")}, "bob", 1001, MATCH_NONE},
        {"a malformed number is still a name", {word("#1001x")}, "#1001x", 5, MATCH_ALLOW},
        {"# and no digits is no uid", {word("#abc")}, "root", 0, MATCH_NONE},
        {"a number past the uid range does not wrap to 0",
         {word("#4294967296")},
         "root",
         0,
         MATCH_NONE},
        {"nor does a negative one wrap", {word("#-4294967296")}, "root", 0, MATCH_NONE},
        {"a negative number counts down from the top",
         {word("#-2")},
         "nfsnobody",
         4294967294u,
         MATCH_ALLOW},
        {"#-1 is no uid", {word("#-1")}, "nouser", 4294967295u, MATCH_NONE},
        {"alias member", {aliasref("ADMINS")}, "alice", 1000, MATCH_ALLOW},
        {"negated alias member", {aliasref("ADMINS", true)}, "alice", 1000, MATCH_DENY},
        {"negated alias, outsider", {aliasref("ADMINS", true)}, "carol", 1002, MATCH_NONE},
        {"ALL but the alias", {every(), aliasref("ADMINS", true)}, "carol", 1002, MATCH_ALLOW},
        {"negation inside the alias", {aliasref("NOTBOB")}, "bob", 1001, MATCH_DENY},
        {"double negation", {aliasref("NOTBOB", true)}, "bob", 1001, MATCH_ALLOW},
        {"nested alias", {aliasref("OUTER")}, "bob", 1001, MATCH_ALLOW},
        {"undefined alias is a user name", {aliasref("BOB")}, "BOB", 1003, MATCH_ALLOW},
        {"undefined alias, other user", {aliasref("BOB")}, "bob", 1001, MATCH_NONE},
        {"an alias of another kind is not used", {aliasref("HOSTS")}, "bob", 1001, MATCH_NONE},
        {"cycle ends in a name", {aliasref("LOOP1")}, "LOOP1", 7, MATCH_ALLOW},
        {"cycle, member found", {aliasref("LOOP1")}, "x", 8, MATCH_ALLOW},
        {"cycle, nobody", {aliasref("LOOP1")}, "z", 9, MATCH_NONE},
        {"self reference", {aliasref("SELF")}, "y", 10, MATCH_ALLOW},
        {"self reference, nobody", {aliasref("SELF")}, "z", 9, MATCH_NONE},
        {"an alias met again in a pass is a name",
         {aliasref("ADMINS"), aliasref("ADMINS", true)},
         "ADMINS",
         11,
         MATCH_ALLOW},
    };
    for (const user_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The list is built from the row for each pass and lives until the end of the loop body,
        // so the pointer from get() stays valid during the match.
        list l(c.elems);
        passwd pw = record(c.user, c.uid);
        EXPECT_STREQ(verdict(userlist_matches(&pw, l.get())), verdict(c.expected));
    }
}

TEST_F(MatchTest, GroupMembersOfUserLists)
{
    // Group membership can't be faked with a hand-made record, so this test creates a real group
    // and two real users, of whom the first alone is a member. The names come back from the helper
    // and must be used as returned.
    accounts acct;
    std::string kpg = acct.group("kpg");
    std::string alice = acct.user("kpa", "", {kpg});
    std::string bob = acct.user("kpb");
    gid_t gid = getgrnam(kpg.c_str())->gr_gid;
    // These records are held by reference and given back with pw_delref at the end of the test,
    // unlike the stack records made by record().
    struct passwd *a = kelo_getpwnam(alice.c_str());
    struct passwd *b = kelo_getpwnam(bob.c_str());

    // The strings are named variables so that the c_str() pointers given to the lists stay valid
    // to the end of the test. With a gid of 1500, pct_id would be "%#1500", which selects the
    // group by number instead of by name.
    const std::string pct = "%" + kpg, pct_id = "%#" + std::to_string(gid), plugin = "%:" + kpg;
    list group_list{{USERGROUP, pct.c_str()}};
    list by_id{{USERGROUP, pct_id.c_str()}};
    list all_but{{USERGROUP, pct.c_str(), true}, every()};
    list all_then_not{every(), {USERGROUP, pct.c_str(), true}};
    list by_plugin{{USERGROUP, plugin.c_str()}};

    EXPECT_EQ(userlist_matches(a, group_list.get()), MATCH_ALLOW);
    EXPECT_EQ(userlist_matches(b, group_list.get()), MATCH_NONE);
    EXPECT_EQ(userlist_matches(a, by_id.get()), MATCH_ALLOW);
    EXPECT_EQ(userlist_matches(b, by_id.get()), MATCH_NONE);
    EXPECT_EQ(userlist_matches(a, all_but.get()), MATCH_ALLOW);
    EXPECT_EQ(userlist_matches(a, all_then_not.get()), MATCH_DENY);
    EXPECT_EQ(userlist_matches(b, all_then_not.get()), MATCH_ALLOW);

    /* "%:" asks the group plugin, and only when one is configured. */
    group_plugin_answer = 1;
    // The stub would answer yes, yet the result is NONE because group_plugin has no value at this
    // point. This has to run before the set_default below.
    EXPECT_EQ(userlist_matches(b, by_plugin.get()), MATCH_NONE);
    ASSERT_EQ(set_default("group_plugin", "/usr/local/libexec/group.so", 1), 1);
    // Cleared so that the query checked below must come from the next match. The plugin is asked
    // with the bare group name: the "%:" prefix is gone from "user:group".
    group_plugin_last_query.clear();
    EXPECT_EQ(userlist_matches(b, by_plugin.get()), MATCH_ALLOW);
    EXPECT_EQ(group_plugin_last_query, bob + ":" + kpg);
    /* A plain "%group" that the database does not grant falls back to the plugin. */
    EXPECT_EQ(userlist_matches(b, group_list.get()), MATCH_ALLOW);
    // With the stub now answering no, the same list gives NONE again, which shows that the ALLOW
    // just before came from the plugin and not from the group database.
    group_plugin_answer = 0;
    EXPECT_EQ(userlist_matches(b, group_list.get()), MATCH_NONE);

    /* Without a record, usergr_matches looks the user up; unknown users never match. */
    EXPECT_EQ(usergr_matches(pct.c_str(), alice.c_str(), nullptr), 1);
    EXPECT_EQ(usergr_matches(pct.c_str(), "kpnosuchuser", nullptr), 0);
    // The user is a member, but the name lacks its leading "%", so it isn't read as a group and
    // the answer is 0.
    EXPECT_EQ(usergr_matches(kpg.c_str(), alice.c_str(), a), 0);
    pw_delref(a);
    pw_delref(b);
}

struct host_case {
    const char *host, *shost, *pattern;
    int expected;
};

TEST_F(MatchTest, HostNames)
{
    // A pattern has to cover a whole name, short or full: "web1.example" and "example.com" are
    // mere parts of one and give 0. Letter case is ignored for plain names and for globs alike. A
    // host without a domain isn't given one, so "*.*" misses "solo".
    const host_case cases[] = {
        {"web1.example.com", "web1", "web1", 1},
        {"web1.example.com", "web1", "WEB1", 1},
        {"web1.example.com", "web1", "web1.example.com", 1},
        {"web1.example.com", "web1", "Web1.Example.COM", 1},
        {"web1.example.com", "web1", "web1.example", 0},
        {"web1.example.com", "web1", "example.com", 0},
        {"web1.example.com", "web1", "web*", 1},
        {"web1.example.com", "web1", "WEB?", 1},
        {"web1.example.com", "web1", "*.example.com", 1},
        {"web1.example.com", "web1", "*.EXAMPLE.com", 1},
        {"web1.example.com", "web1", "web1.*", 1},
        {"web1.example.com", "web1", "*.other.com", 0},
        {"web1.example.com", "web1", "db[0-9]", 0},
        {"web1.example.com", "web1", "web[0-9]", 1},
        {"solo", "solo", "solo", 1},
        {"solo", "solo", "solo.example.com", 0},
        {"solo", "solo", "s*", 1},
        {"solo", "solo", "*.*", 0},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " ~ " + c.pattern);
        EXPECT_EQ(hostname_matches(c.shost, c.host, c.pattern), c.expected);
    }

    // hostlist_matches takes the host from kelo_user, here web1.example.com as set in SetUp. In
    // the alias "db*" misses and "web*" hits; in not_here, ALL allows first and the later negated
    // domain pattern overrides it.
    define_alias("WEBHOSTS", HOSTALIAS, {word("db*"), word("web*")});
    list by_alias{aliasref("WEBHOSTS")};
    list undefined{aliasref("WEB1")};
    list not_here{every(), word("*.example.com", true)};
    EXPECT_EQ(hostlist_matches(by_alias.get()), MATCH_ALLOW);
    EXPECT_EQ(hostlist_matches(undefined.get()), MATCH_ALLOW); /* taken as the name WEB1 */
    EXPECT_EQ(hostlist_matches(not_here.get()), MATCH_DENY);
}

struct addr_case {
    const char *pattern;
    int expected;
};

TEST_F(MatchTest, NetworkAddressesAgainstInterfaces)
{
    // The mask may be a prefix length or written out as an address, for either family; the last
    // entry's mask equals /64. The return value is the number of interfaces taken in, so a
    // rejected entry stops the test here.
    ASSERT_EQ(
        set_interfaces("10.1.2.3/255.255.0.0 fe80::1:2:3/64 2001:db8:0:1::5/ffff:ffff:ffff:ffff::"),
        3);
    const addr_case cases[] = {
        {"10.1.2.3", 1},
        {"10.1.0.0", 1}, /* the interface's network */
        {"10.0.0.0", 0},
        {"10.1.2.4", 0},
        {"10.0.0.0/8", 1},
        {"10.1.2.3/8", 0}, /* the given address is not masked */
        {"10.1.0.0/16", 1},
        {"10.1.0.0/255.255.0.0", 1},
        {"10.1.2.0/24", 1},
        {"10.1.3.0/24", 0},
        {"10.1.2.2/31", 1},
        {"10.1.2.3/32", 1},
        {"10.1.2.3/255.255.255.255", 1},
        {"0.0.0.0/0", 1},
        {"10.1.2.3/33", 0},
        {"10.1.2.3/", 0},
        {"10.1.2.3/8x", 0},
        {"10.1.2.3/255.255", 0},
        {"192.168.0.1", 0},
        {"not-an-address", 0},
        {"fe80::1:2:3", 1},
        {"FE80::1:2:3", 1},
        {"fe80::", 1},
        {"fe80::/64", 1},
        {"fe80::/10", 1},
        {"fe80::1:2:3/64", 0},
        {"fe80::1:2:3/128", 1},
        {"2001:db8:0:1::/64", 1},
        {"2001:db8:0:1::/60", 0},
        {"2001:db8::/32", 1},
        {"2001:db8::/63", 1}, /* a prefix that ends inside a byte */
        {"2001:db8:0:1::/63", 0},
        {"2001:db8:0:2::/64", 0},
        {"2001:db8::/ffff:ffff::", 1},
        {"2001:db8:0:1::/129", 0},
        {"::/0", 1},
        {"::1", 0},
    };
    for (const addr_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(addr_matches(c.pattern), c.expected);
    }

    list in_host_list{{NTWKADDR, "10.1.0.0/16"}};
    list elsewhere{{NTWKADDR, "10.2.0.0/16"}};
    EXPECT_EQ(hostlist_matches(in_host_list.get()), MATCH_ALLOW);
    EXPECT_EQ(hostlist_matches(elsewhere.get()), MATCH_NONE);

    /* The editor's situation: no interfaces, no address ever matches. */
    free_interfaces();
    EXPECT_EQ(addr_matches("10.1.2.3"), 0);
    EXPECT_EQ(addr_matches("0.0.0.0/0"), 0);
}

TEST_F(MatchTest, CommandAliases)
{
    // SELFISH contains itself after /bin/sh, so a command other than /bin/sh reaches the self
    // reference, which must end the walk without a match. DENIED carries a negation inside the
    // alias.
    define_alias("SELFISH", CMNDALIAS, {cmnd("/bin/sh"), aliasref("SELFISH")});
    define_alias("DENIED", CMNDALIAS, {every(), cmnd("/bin/sh", nullptr, true)});
    // The command is set by hand as a full path plus its last component. Both must be changed
    // together, as is done again below for /bin/sh.
    kelo_user.cmnd = const_cast<char *>("/bin/true");
    kelo_user.cmnd_base = const_cast<char *>("true");

    list self{aliasref("SELFISH")};
    list undefined{aliasref("TRUE")};
    list denied{aliasref("DENIED")};
    list negated_alias{every(), aliasref("SELFISH", true)};
    EXPECT_EQ(cmndlist_matches(self.get()), MATCH_NONE);
    EXPECT_EQ(cmndlist_matches(undefined.get()), MATCH_NONE);
    EXPECT_EQ(cmndlist_matches(denied.get()), MATCH_ALLOW);
    // SELFISH doesn't match /bin/true, so its negation has no effect and the ALLOW from ALL
    // stands.
    EXPECT_EQ(cmndlist_matches(negated_alias.get()), MATCH_ALLOW);

    kelo_user.cmnd = const_cast<char *>("/bin/sh");
    kelo_user.cmnd_base = const_cast<char *>("sh");
    // Cleared along with the change of path, so that nothing recorded for the earlier command is
    // carried over.
    kelo_user.cmnd_stat = nullptr;
    EXPECT_EQ(cmndlist_matches(self.get()), MATCH_ALLOW);
    EXPECT_EQ(cmndlist_matches(denied.get()), MATCH_DENY);
    EXPECT_EQ(cmndlist_matches(negated_alias.get()), MATCH_DENY);
    // Asking about the single alias member gives the verdict reached inside the alias: ALL allows,
    // then the negated /bin/sh denies.
    EXPECT_EQ(cmnd_matches(denied.get()->first), MATCH_DENY);
    // Matching can leave an allocated path in cmnd_safe. It has to be freed here, because TearDown
    // clears kelo_user and would lose the pointer.
    efree(kelo_user.cmnd_safe);
}

} // namespace

namespace
{

/* Each address of this host, written out, names one of its interfaces. */
TEST_F(MatchTest, HostInterfacesMatchTheirOwnAddresses)
{
    // A negative result means the interfaces could not be read. Zero is accepted, since a host may
    // have none to report, and then the loop does nothing.
    int n = load_interfaces();
    ASSERT_GE(n, 0);
    int seen = 0;
    for (const struct interface *ifp = interfaces; ifp != nullptr; ifp = ifp->next, seen++) {
        // The IPv6 text length is the larger of the two, so one buffer serves both families.
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(ifp->family, &ifp->addr, text, sizeof(text)), nullptr);
        SCOPED_TRACE(text);
        EXPECT_EQ(addr_matches(text), 1);
        // A full-length mask keeps all bits, so the address must still equal itself: /32 for IPv4
        // and /128 for IPv6.
        EXPECT_EQ(
            addr_matches((std::string(text) + (ifp->family == AF_INET ? "/32" : "/128")).c_str()),
            1);
    }
    // The count returned by load_interfaces must agree with the length of the linked list.
    EXPECT_EQ(seen, n);
}

} // namespace
