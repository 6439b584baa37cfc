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

const std::string BASE = "ou=kelo,dc=test";

dir_entry entry(const std::string &cn, const attrs &a)
{
    dir_entry e;
    e.dn = "cn=" + cn + "," + BASE;
    for (const auto &[name, values] : a) {
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        e.attrs[lower] = values;
    }
    return e;
}

dir_entry rule(const std::string &cn, const std::string &user, const std::string &command)
{
    return entry(cn, {{"objectClass", {"keloRule"}},
                      {"keloOrder", {"10"}},
                      {"keloUser", {user}},
                      {"keloHost", {"ALL"}},
                      {"keloCommand", {command}}});
}

dir_entry alias(const std::string &cn, const std::string &kind, const std::string &name,
                const std::string &member)
{
    return entry(cn, {{"objectClass", {"keloAlias"}},
                      {"keloAliasKind", {kind}},
                      {"keloAliasName", {name}},
                      {"keloMember", {member}}});
}

/* The content as the synchronisation keeps it, keyed by a made-up entryUUID. */
content of(const std::vector<dir_entry> &entries)
{
    content c;
    for (const dir_entry &e : entries)
        c["uuid-" + e.dn] = e;
    return c;
}

void write_root_file(const std::string &path, const std::string &text, mode_t mode = 0440)
{
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    Host() : root_("kelo-sync-keeper")
    {
        include_ = root_ / "keloers.d";
        EXPECT_EQ(mkdir(include_.c_str(), 0755), 0);
        conf_.policy = root_ / "keloers";
        conf_.replica = include_ + "/directory";
        write_policy("#includedir " + include_ + "\n");
    }

    void write_policy(const std::string &text) { write_root_file(conf_.policy, text); }

    /* Applies the content; *log gets what the keeper said. */
    bool apply(replica_keeper &k, const std::vector<dir_entry> &entries, std::string *log)
    {
        ::testing::internal::CaptureStderr();
        bool ok = k.apply(of(entries), 1700000000);
        *log = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    std::string replica() { return read_file(conf_.replica); }

    kelo_unit::trusted_dir root_;
    std::string include_;
    sync_conf conf_;
};

TEST_F(Host, AnAliasTheHostDefinesTooKeepsTheLastGoodReplica)
{
    write_policy("Cmnd_Alias WEB = /usr/sbin/apachectl\n"
                 "%web ALL = WEB\n"
                 "#includedir " +
                 include_ + "\n");
    replica_keeper k(conf_);
    k.set_source("ldapi:/// " + BASE);
    std::string log;
    ASSERT_TRUE(apply(k, {rule("grant", "alice", "/bin/true")}, &log)) << log;
    const std::string good = replica();
    ASSERT_NE(good.find("cn=grant"), std::string::npos) << good;

    /* Valid alone; with the host's policy, kelo would refuse every request. */
    EXPECT_FALSE(apply(k,
                       {rule("grant", "alice", "/bin/true"),
                        alias("web", "Cmnd", "WEB", "/bin/cat"), rule("cat", "bob", "WEB")},
                       &log));
    EXPECT_EQ(replica(), good);
    EXPECT_NE(log.find("keeping the last good replica"), std::string::npos) << log;
    EXPECT_NE(log.find("WEB"), std::string::npos) << log;
    EXPECT_NE(log.find("cn=web," + BASE), std::string::npos) << log;
    EXPECT_NE(log.find(conf_.policy), std::string::npos) << log;
}

TEST_F(Host, AReplicaKeloWouldNotTrustWhereItLiesIsNeverInstalled)
{
    /* Root's directory, in a directory others may write: anyone could swap it. */
    const std::string open = root_ / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string dir = open + "/keloers.d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    conf_.replica = dir + "/directory";
    write_policy("#includedir " + dir + "\n");
    replica_keeper k(conf_);
    std::string log;
    EXPECT_FALSE(apply(k, {rule("grant", "alice", "/bin/true")}, &log));
    EXPECT_FALSE(exists(conf_.replica));
    EXPECT_NE(log.find(open), std::string::npos) << log;
    EXPECT_NE(log.find("writable by group or others"), std::string::npos) << log;
}

} // namespace
