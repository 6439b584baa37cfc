/*
 * The replica's keeper on a host: directory content that is sound alone
 * but would break the policy kelo reads (the host's main file with its
 * includes, the replica among them) is never installed; the last good
 * replica stays and the log says what, and which entry, was wrong. A
 * replica kelo would not trust where it lies is never installed either.
 *
 * The files are made below a directory that is root's alone, as kelo's
 * trust check requires, and read through keloers-sync's own hooks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/keloers/sync/conf.h"
#include "plugins/keloers/sync/entries.h"
#include "plugins/keloers/sync/keeper.h"
#include "tests/unit/support/trusted_dir.h"

namespace
{

using attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
using content = std::map<std::string, dir_entry>;

// Suffix of each DN that entry() builds. The log checks join it to a cn again, so "cn=web," + BASE
// is cn=web,ou=kelo,dc=test, the DN the keeper has to name.
const std::string BASE = "ou=kelo,dc=test";

// Makes one directory entry below BASE from a short attribute list. The names are folded to lower
// case before they become keys of e.attrs, so keloRule's attributes can be written here in their
// usual mixed case.
dir_entry entry(const std::string &cn, const attrs &a)
{
    dir_entry e;
    e.dn = "cn=" + cn + "," + BASE;
    // The cast to unsigned char below is needed because tolower() is undefined for a negative char
    // other than EOF.
    for (const auto &[name, values] : a) {
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // This assigns and does not append: if a name occurs twice in the list, even in another
        // case, the later values replace the earlier ones. Give all values of an attribute in one
        // vector.
        e.attrs[lower] = values;
    }
    return e;
}

// The smallest rule the tests need: one user, one command, any host, order 10. The command goes in
// unchecked as a single value, so a string such as "/bin/true, /bin/sh" is still one value holding
// two commands, which the last test uses to get content refused.
dir_entry rule(const std::string &cn, const std::string &user, const std::string &command)
{
    return entry(cn, {{"objectClass", {"keloRule"}},
                      {"keloOrder", {"10"}},
                      {"keloUser", {user}},
                      {"keloHost", {"ALL"}},
                      {"keloCommand", {command}}});
}

// An alias with a single member. Kind and name together give the form the log uses: kind "Cmnd"
// and name "WEB" are reported as "Cmnd_Alias WEB".
dir_entry alias(const std::string &cn, const std::string &kind, const std::string &name,
                const std::string &member)
{
    return entry(cn, {{"objectClass", {"keloAlias"}},
                      {"keloAliasKind", {kind}},
                      {"keloAliasName", {name}},
                      {"keloMember", {member}}});
}

// A Defaults entry with one option and no binding to a user or host. Its order 5 is below the 10
// of rule().
dir_entry defaults(const std::string &cn, const std::string &option)
{
    return entry(
        cn, {{"objectClass", {"keloDefaults"}}, {"keloOrder", {"5"}}, {"keloOption", {option}}});
}

/* The content as the synchronisation keeps it, keyed by a made-up entryUUID. */
content of(const std::vector<dir_entry> &entries)
{
    // The key depends on the DN alone, so an entry keeps its key from one apply to the next, and
    // two entries with the same cn in one list collapse into the later one.
    content c;
    for (const dir_entry &e : entries)
        c["uuid-" + e.dn] = e;
    return c;
}

// Writes or overwrites a file and gives it the owner and mode the trust check looks at. The chown
// to 0:0 needs root's privilege, and the same privilege lets a second call rewrite a file that is
// already 0440.
void write_root_file(const std::string &path, const std::string &text, mode_t mode = 0440)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its owner and mode change.
    std::ofstream(path) << text;
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Returns the whole file, or an empty string if it cannot be opened. A missing file therefore
// looks like an empty one, and a test that compares two reads must first make sure that the first
// one found something.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat() and not stat(), so a symbolic link counts as present even when its target is
// missing.
bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

/*
 * A host: its main policy and the include directory that holds the
 * replica, both root's, and the keeper configured for them.
 */
class Host : public ::testing::Test
{
  protected:
    // Sets up a host that passes: an include directory and a main policy whose only line reads it.
    // The paths in conf_ have to be set before write_policy(), which takes its target from
    // conf_.policy.
    Host() : root_("kelo-sync-keeper")
    {
        include_ = root_ / "keloers.d";
        // EXPECT and not ASSERT, because googletest's fatal assertions return from the function
        // and cannot be used in a constructor.
        EXPECT_EQ(mkdir(include_.c_str(), 0755), 0);
        conf_.policy = root_ / "keloers";
        conf_.replica = include_ + "/directory";
        write_policy("#includedir " + include_ + "\n");
    }

    // Replaces the whole main policy, so each caller has to repeat the #includedir line if the
    // replica is still to be read.
    void write_policy(const std::string &text) { write_root_file(conf_.policy, text); }

    /* Applies the content; *log gets what the keeper said. */
    bool apply(replica_keeper &k, const std::vector<dir_entry> &entries, std::string *log)
    {
        ::testing::internal::CaptureStderr();
        // The time is fixed, and the retry checks count from this same 1700000000. The capture has
        // to be ended on each path out of this function, since googletest allows only one capture
        // of stderr at a time.
        bool ok = k.apply(of(entries), 1700000000);
        *log = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    // Reads from the path conf_ holds at the time of the call, and gives an empty string while no
    // replica is installed.
    std::string replica() { return read_file(conf_.replica); }

    // Declared first so that it is constructed before the members whose paths lie below it and
    // destroyed after them.
    kelo_unit::trusted_dir root_;
    std::string include_;
    // The tests change paths and probe_interval here before they construct a replica_keeper from
    // it.
    sync_conf conf_;
};

// Two applies through one keeper: the first installs the replica that must survive, the second
// brings an alias named like one in the main policy.
TEST_F(Host, AnAliasTheHostDefinesTooKeepsTheLastGoodReplica)
{
    // The host's WEB stands before the include, so it is already defined when the replica's own
    // WEB would be read.
    write_policy("Cmnd_Alias WEB = /usr/sbin/apachectl\n"
                 "%web ALL = WEB\n"
                 "#includedir " +
                 include_ + "\n");
    replica_keeper k(conf_);
    k.set_source("ldapi:/// " + BASE);
    std::string log;
    ASSERT_TRUE(apply(k, {rule("grant", "alice", "/bin/true")}, &log)) << log;
    const std::string good = replica();
    // Without this check the comparison after the refusal could pass with two empty strings, as
    // read_file() returns one for a missing file.
    ASSERT_NE(good.find("cn=grant"), std::string::npos) << good;

    /* Valid alone; with the host's policy, kelo would refuse every request. */
    EXPECT_FALSE(apply(k,
                       {rule("grant", "alice", "/bin/true"),
                        alias("web", "Cmnd", "WEB", "/bin/cat"), rule("cat", "bob", "WEB")},
                       &log));
    // The text must be the same to the byte, although the refused content also contained the
    // unchanged grant rule: content is taken whole or not at all.
    EXPECT_EQ(replica(), good);
    EXPECT_NE(log.find("keeping the last good replica"), std::string::npos) << log;
    EXPECT_NE(log.find("WEB"), std::string::npos) << log;
    // Both sides of the clash are to be named: the directory entry by its DN here, the host's file
    // by its path below.
    EXPECT_NE(log.find("cn=web," + BASE), std::string::npos) << log;
    EXPECT_NE(log.find(conf_.policy), std::string::npos) << log;
}

// The content and the policy are both sound here and only the place is wrong, so a refusal can
// come only from the check of the directories above the replica.
TEST_F(Host, AReplicaKeloWouldNotTrustWhereItLiesIsNeverInstalled)
{
    /* Root's directory, in a directory others may write: anyone could swap it. */
    const std::string open = root_ / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir() applies the umask, so with 022 the 0777 asked for above becomes 0755. chmod() is not
    // subject to it and really opens the directory.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string dir = open + "/keloers.d";
    // The directory that holds the replica is itself 0755, which leaves its parent as the one at
    // fault.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The replica path and the policy's include line have to move together, and before the keeper
    // is constructed.
    conf_.replica = dir + "/directory";
    write_policy("#includedir " + dir + "\n");
    replica_keeper k(conf_);
    std::string log;
    EXPECT_FALSE(apply(k, {rule("grant", "alice", "/bin/true")}, &log));
    EXPECT_FALSE(exists(conf_.replica));
    EXPECT_NE(log.find(open), std::string::npos) << log;
    EXPECT_NE(log.find("writable by group or others"), std::string::npos) << log;
}

/* "@ROOT@" and "@INC@" in s: the host's directory and its include directory. */
std::string placed(std::string s, const std::string &root, const std::string &inc)
{
    // Each mark is replaced until none is left, so "@INC@/local" becomes the case's own include
    // path followed by /local. A value that contained its own mark would make the inner loop
    // endless; the values passed in are real paths.
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@ROOT@", root},
                                      std::pair<std::string, std::string>{"@INC@", inc}})
        for (size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), value);
    return s;
}

// The host's name up to the first dot, to match what %h stands for in an include path: "db1.lan"
// gives "db1". Without a dot, find() returns npos and substr() keeps the whole name.
std::string short_hostname()
{
    char host[256] = "";
    // One byte less than the array is offered, so the zero it was filled with still ends the
    // string if the name is cut off.
    gethostname(host, sizeof(host) - 1);
    std::string s = host;
    return s.substr(0, s.find('.'));
}

/*
 * Content that is sound alone, against the host's policy: installed where
 * the whole policy passes, else kept out with the fault named, by its
 * entry where it is the directory's. Paths may hold @ROOT@ (the host's
 * directory) and @INC@ (the include directory, which holds the replica).
 */
TEST_F(Host, ContentIsTakenOnlyWhereTheWholePolicyPasses)
{
    // WEB's definition and its user are separate entries, so a case can pass one without the
    // other. grant depends on no alias, and since the loop looks for "cn=grant" in the replica,
    // each case that expects an install has to include it.
    const auto web = alias("web", "Cmnd", "WEB", "/bin/cat");
    const auto uses_web = rule("cat", "bob", "WEB");
    const auto grant = rule("grant", "alice", "/bin/true");
    // Cases are initialised by position, so one that sets modes has to spell out the replica path
    // before it. A file whose text starts with "-> " is made as a symbolic link to the rest. The
    // strings in says are looked for in the log after their marks are replaced.
    const struct {
        const char *what;
        std::string policy;
        std::vector<std::pair<std::string, std::string>> files; /* path, text (root's, 0440) */
        std::vector<dir_entry> before;                          /* installed first */
        std::vector<dir_entry> entries;
        bool installed;
        std::vector<std::string> says;
        std::string replica = "@INC@/directory";
        std::vector<std::pair<std::string, mode_t>> modes = {}; /* set once the files are there */
    } cases[] = {
        {"the host defines the alias after the replica is read",
         "#includedir @INC@\nCmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n",
         {},
         {},
         {grant, web, uses_web},
         false,
         {"may not redefine", "Cmnd_Alias WEB", "@ROOT@/keloers near line 2",
          "(the entry cn=web," + BASE + ")"}},
        {"another include of the host's defines it",
         "#includedir @INC@\n",
         {{"@INC@/local", "Host_Alias WEBHOSTS = www1\n"}},
         {},
         {grant, alias("hosts", "Host", "WEBHOSTS", "www2")},
         false,
         {"Host_Alias WEBHOSTS", "@INC@/local near line 1", "cn=hosts," + BASE}},
        {"a replica there already, with aliases of its own, is read once",
         "#includedir @INC@\n",
         {},
         {grant, web, uses_web},
         {grant, web, uses_web, rule("more", "carol", "WEB")},
         true,
         {"installed"}},
        {"the same name for another kind is no clash",
         "Cmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n#includedir @INC@\n",
         {},
         {},
         {grant, alias("webu", "User", "WEB", "alice"), rule("u", "WEB", "/bin/true")},
         true,
         {}},
        {"the policy reads the replica twice: its aliases clash with themselves",
         "#includedir @INC@\n#include @INC@/directory\n",
         {},
         {},
         {grant, web, uses_web},
         false,
         {"Cmnd_Alias WEB would be defined twice: the policy reads the replica more than once"}},
        {"the same without aliases",
         "#includedir @INC@\n#include @INC@/directory\n",
         {},
         {},
         {grant},
         true,
         {}},
        {"a host rule names an alias the directory no longer defines",
         "%ops ALL = FLEET\n#includedir @INC@\n",
         {},
         {grant, alias("fleet", "Cmnd", "FLEET", "/bin/true")},
         {grant},
         false,
         {"Cmnd_Alias `FLEET' referenced but not defined", "@ROOT@/keloers near line 1"}},
        {"a directory rule names an alias only the host defines",
         "Cmnd_Alias WEB = /bin/ls\n#includedir @INC@\n",
         {},
         {},
         {grant, uses_web},
         false,
         {"cn=cat," + BASE, "Cmnd_Alias `WEB' referenced but not defined",
          "may name only the directory's aliases"}},
        {"a Defaults value kelo rejects",
         "#includedir @INC@\n",
         {},
         {},
         {grant, defaults("tries", "passwd_tries=many")},
         false,
         {"Defaults passwd_tries is not a setting kelo accepts", "cn=tries," + BASE}},
        {"the directory sets the bound on its own age",
         "Defaults replica_max_age=60\n#includedir @INC@\n",
         {},
         {},
         {grant, defaults("age", "replica_max_age=0")},
         false,
         {"may not set replica_max_age", "cn=age," + BASE}},
        {"a Defaults name kelo does not know",
         "#includedir @INC@\n",
         {},
         {},
         {grant, defaults("unknown", "frobnicate")},
         false,
         {"Defaults frobnicate", "cn=unknown," + BASE}},
        {"a file of the host's own that does not parse",
         "#includedir @INC@\n",
         {{"@INC@/local", "alice ALL = (root\n"}},
         {},
         {grant},
         false,
         {"the policy would not parse", "@INC@/local near line 1"}},
        {"another include directory kelo would refuse",
         "#includedir @ROOT@/other.d\n#includedir @INC@\n",
         {{"@ROOT@/other.d/x", "bob ALL = /bin/ls\n"}},
         {},
         {grant},
         false,
         {"kelo would refuse the policy", "@ROOT@/other.d: writable by group or others"},
         "@INC@/directory",
         {{"@ROOT@/other.d", 0777}}},
        {"a host include others may write",
         "#include @ROOT@/local\n#includedir @INC@\n",
         {{"@ROOT@/local", "bob ALL = /bin/ls\n"}},
         {},
         {grant},
         false,
         {"@ROOT@/local: writable by group or others"},
         "@INC@/directory",
         {{"@ROOT@/local", 0666}}},
        {"no main policy", "", {}, {}, {grant}, false, {"@ROOT@/nothing", "No such file"}},
        {"the replica included by its name before there is one",
         "#include @INC@/directory\nCmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n",
         {},
         {},
         {grant, web, uses_web},
         false,
         {"may not redefine", "@INC@/directory near line"}},
        {"the same, sound", "#include @INC@/directory\n", {}, {}, {grant}, true, {}},
        {"the include directory through a link",
         "#includedir @ROOT@/link.d\nCmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n",
         {{"@ROOT@/link.d", "-> @INC@"}},
         {},
         {grant, web, uses_web},
         false,
         {"may not redefine", "@ROOT@/link.d/directory near line"}},
        {"the include directory named by the host's name (%h)",
         "#includedir @ROOT@/%h.d\nCmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n",
         {{"@ROOT@/" + short_hostname() + ".d/.keep", ""}},
         {},
         {grant, web, uses_web},
         false,
         {"may not redefine", "@ROOT@/" + short_hostname() + ".d/directory near line"},
         "@ROOT@/" + short_hostname() + ".d/directory"},
        {"a first replica in a directory not made yet",
         "#includedir @ROOT@/new.d\nCmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n",
         {},
         {},
         {grant, web, uses_web},
         false,
         {"may not redefine", "@ROOT@/new.d/directory near line"},
         "@ROOT@/new.d/directory"},
        {"a policy that does not read the replica",
         "Cmnd_Alias WEB = /bin/ls\n%web ALL = WEB\n",
         {},
         {},
         {grant, web, uses_web},
         true,
         {"does not read @INC@/directory: the directory's rules decide nothing on this host"}},
    };
    // Numbers the directories case0, case1 and so on, so that no file or replica of one case is
    // seen by the next.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* Each case on a host of its own. */
        const std::string root = root_ / ("case" + std::to_string(n++));
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        const std::string inc = root + "/keloers.d";
        ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
        auto at = [&](const std::string &s) { return placed(s, root, inc); };
        for (const auto &[path, text] : c.files) {
            // Makes one missing level only, such as @ROOT@/other.d for @ROOT@/other.d/x. The
            // result is ignored because the directory mostly exists already, as @INC@ does; a real
            // failure shows up when the file is written.
            const std::string file = at(path), dir = file.substr(0, file.rfind('/'));
            (void)mkdir(dir.c_str(), 0755);
            // rfind() from position 0 is a test for the prefix. For "-> @INC@", substr(3) leaves
            // "@INC@", which at() turns into the link's target.
            if (text.rfind("-> ", 0) == 0)
                ASSERT_EQ(symlink(at(text.substr(3)).c_str(), file.c_str()), 0) << file;
            else
                write_root_file(file, text);
        }
        // Runs after the loop above because write_root_file() sets 0440 itself and would undo a
        // mode given earlier, as for @ROOT@/local with 0666.
        for (const auto &[path, mode] : c.modes)
            ASSERT_EQ(chmod(at(path).c_str(), mode), 0) << at(path);
        // A copy, so the paths of this case do not stay in the fixture's conf_.
        sync_conf conf = conf_;
        // A case without policy text points at a name that no case creates, which is how the
        // keeper comes to meet a missing main policy.
        conf.policy = at(c.policy.empty() ? "@ROOT@/nothing" : "@ROOT@/keloers");
        if (!c.policy.empty()) write_root_file(conf.policy, at(c.policy));
        conf.replica = at(c.replica);
        replica_keeper k(conf);
        k.set_source("ldapi:/// " + BASE);
        std::string log, good;
        // The same keeper installs the earlier content first, under the same policy. That content
        // must pass, or there is no last good replica to compare with.
        if (!c.before.empty()) {
            ASSERT_TRUE(apply(k, c.before, &log)) << log;
            good = read_file(conf.replica);
        }
        // apply() overwrites log, so the checks below see only what was said about this second
        // content and not about the one installed before.
        EXPECT_EQ(apply(k, c.entries, &log), c.installed) << log;
        if (c.installed) {
            EXPECT_NE(read_file(conf.replica).find("cn=grant"), std::string::npos);
        } else {
            EXPECT_NE(log.find("keeping the last good replica"), std::string::npos) << log;
            // With nothing installed before, a refusal must leave no file at all; otherwise the
            // earlier text must still be there.
            if (c.before.empty())
                EXPECT_FALSE(exists(conf.replica)) << read_file(conf.replica);
            else
                EXPECT_EQ(read_file(conf.replica), good);
        }
        for (const std::string &want : c.says)
            EXPECT_NE(log.find(at(want)), std::string::npos) << at(want) << "\n" << log;
    }
}

/* The host's files may change; content refused for them is tried again, not before a probe. */
TEST_F(Host, ContentRefusedForTheHostsPolicyIsTriedAgain)
{
    write_policy("Cmnd_Alias WEB = /usr/sbin/apachectl\n#includedir " + include_ + "\n");
    // Set before the keeper is constructed. With 30 seconds, the refusal at 1700000000 is not due
    // again at +29 and is due at +30.
    conf_.probe_interval = 30;
    replica_keeper k(conf_);
    std::string log;
    EXPECT_FALSE(
        apply(k, {rule("grant", "alice", "/bin/true"), alias("web", "Cmnd", "WEB", "/x")}, &log));
    EXPECT_FALSE(k.retry_due(1700000000 + 29));
    EXPECT_TRUE(k.retry_due(1700000000 + 30));
    // The host drops its WEB, and the very content refused above now passes.
    write_policy("#includedir " + include_ + "\n");
    EXPECT_TRUE(
        apply(k, {rule("grant", "alice", "/bin/true"), alias("web", "Cmnd", "WEB", "/x")}, &log))
        << log;
    // Ten intervals later nothing is due, since a successful install leaves no refused content
    // waiting.
    EXPECT_FALSE(k.retry_due(1700000000 + 300));
    /* Content refused alone is the same whatever the host has: no reason to try it again. */
    write_policy("Cmnd_Alias WEB = /usr/sbin/apachectl\n#includedir " + include_ + "\n");
    // The member is now /y, so this content differs from the installed one, and the host's WEB is
    // back to clash with it.
    EXPECT_FALSE(
        apply(k, {rule("grant", "alice", "/bin/true"), alias("web", "Cmnd", "WEB", "/y")}, &log));
    EXPECT_TRUE(k.retry_due(1700000000 + 30));
    // One value with two commands is refused on its own account. This also ends the retry that was
    // due a line earlier: the latest refusal decides.
    EXPECT_FALSE(apply(k, {rule("bad", "alice", "/bin/true, /bin/sh")}, &log));
    EXPECT_FALSE(k.retry_due(1700000000 + 300));
}

} // namespace
