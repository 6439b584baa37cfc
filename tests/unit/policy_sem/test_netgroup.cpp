/*
 * Netgroup members against a real /etc/netgroup served by the files
 * source. The fixture points the netgroup line of nsswitch.conf at files
 * and puts the test's netgroup file in place for the life of the binary,
 * and puts both back afterwards, also when a test fails or crashes: the
 * tests run in a child process while the parent holds the originals.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
#include "tests/unit/policy_sem/policy_fixture.h"

using namespace policy_test;

namespace
{

const char nsswitch[] = "/etc/nsswitch.conf";
const char netgroup[] = "/etc/netgroup";

// Returns nullopt for a file that can't be opened and an empty string for an empty one.
// file_restorer needs the difference to choose between removing the file and writing it back.
std::optional<std::string> slurp(const char *path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary file sits beside the target so that rename stays on one filesystem and replaces it
// in one step. The inner block closes the stream first, so the text is written out before the
// swap.
void spit(const char *path, const std::string &text)
{
    std::string tmp = std::string(path) + ".policy_sem";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), path) != 0)
        throw std::runtime_error(std::string("cannot replace ") + path);
}

/* Puts a file back the way it was (or removes it) when destroyed. */
class file_restorer
{
  public:
    // The contents are read on construction, so the object must exist before the file is first
    // overwritten.
    explicit file_restorer(const char *path) : path_(path), saved_(slurp(path)) {}
    ~file_restorer()
    {
        if (saved_)
            spit(path_, *saved_);
        else
            unlink(path_);
    }
    const std::optional<std::string> &saved() const { return saved_; }

  private:
    const char *path_;
    std::optional<std::string> saved_;
};

// A null host or user means that field isn't part of the question.
struct netgr_case {
    const char *netgr, *lhost, *shost, *user;
    int expected;
};

TEST(Netgroup, Lookups)
{
    // An empty field in a triple matches anything: (solo,,) accepts any user. For kpshort, which
    // lists db1, the long name db1.example.com misses and the short name then hits. carol is found
    // in kpnested through the nested kpusers, dave in its own triple.
    const netgr_case cases[] = {
        {"+kpweb", "web1.example.com", "web1", nullptr, 1},
        {"+kpweb", "web2.example.com", "web2", nullptr, 0},
        {"+kpweb", "solo", "solo", nullptr, 1},
        {"+kpshort", "db1.example.com", "db1", nullptr, 1}, /* found by the short name */
        {"+kpshort", "db1.example.com", "db1.example.com", nullptr, 0},
        {"+kpusers", nullptr, nullptr, "bob", 1},
        {"+kpusers", nullptr, nullptr, "mallory", 0},
        {"+kpnested", nullptr, nullptr, "carol", 1},
        {"+kpnested", nullptr, nullptr, "dave", 1},
        {"+kpweb", nullptr, nullptr, "alice", 1},
        {"+kpnosuch", "web1.example.com", "web1", "alice", 0},
        {"kpweb", "web1.example.com", "web1", nullptr, 0}, /* not written as a netgroup */
    };
    for (const netgr_case &c : cases) {
        // A null pointer can't be turned into a std::string, so missing fields are shown as "-".
        SCOPED_TRACE(std::string(c.netgr) + " " + (c.lhost ? c.lhost : "-") + " " +
                     (c.user ? c.user : "-"));
        EXPECT_EQ(netgr_matches(c.netgr, c.lhost, c.shost, c.user), c.expected);
    }
}

TEST(Netgroup, InUserAndHostLists)
{
    init_defaults();
    init_aliases();
    kelo_user = {};
    kelo_user.host = const_cast<char *>("db1.example.com");
    kelo_user.shost = const_cast<char *>("db1");

    list users{{NETGROUP, "+kpusers"}};
    list not_users{every(), {NETGROUP, "+kpusers", true}};
    list hosts{{NETGROUP, "+kpshort"}};
    list web{{NETGROUP, "+kpweb"}};
    // Zeroed records with a name are enough here, because netgroups are matched by user name.
    passwd bob{}, mallory{};
    bob.pw_name = const_cast<char *>("bob");
    mallory.pw_name = const_cast<char *>("mallory");

    EXPECT_EQ(userlist_matches(&bob, users.get()), MATCH_ALLOW);
    EXPECT_EQ(userlist_matches(&mallory, users.get()), MATCH_NONE);
    EXPECT_EQ(userlist_matches(&bob, not_users.get()), MATCH_DENY);
    EXPECT_EQ(userlist_matches(&mallory, not_users.get()), MATCH_ALLOW);
    EXPECT_EQ(hostlist_matches(hosts.get()), MATCH_ALLOW);
    EXPECT_EQ(hostlist_matches(web.get()), MATCH_NONE);
    kelo_user = {};
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Failure is the starting value, so a failed fork or waitpid is reported as such.
    int status = 1;
    {
        // Both originals are saved before either file is replaced. The enclosing block ends before
        // the return, so they are put back while main is still running.
        file_restorer ns(nsswitch), ng(netgroup);
        std::string out;
        std::istringstream in(ns.saved().value_or(""));
        // Drops existing netgroup lines and keeps the rest, so the line added below is the one in
        // force.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("netgroup:", 0) != 0) out += line + "\n";
        spit(nsswitch, out + "netgroup:       files\n");
        spit(netgroup, "# written by the policy tests\n"
                       "kpweb (web1.example.com,alice,) (solo,,)\n"
                       "kpshort (db1,,)\n"
                       "kpusers (,bob,) (,carol,)\n"
                       "kpnested kpusers (,dave,)\n");
        // Empties the stdio buffers before the fork; otherwise parent and child could both write
        // the same pending text.
        fflush(nullptr);
        pid_t pid = fork();
        // _exit skips the child's destructors, leaving the files in place until the parent
        // restores them.
        if (pid == 0) _exit(RUN_ALL_TESTS());
        int wstatus;
        // A child ended by a signal has no exit code and counts as 1.
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
            status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
    }
    return status;
}
