/*
 * The decision tool and the plugin decide alike: for policies whose
 * outcome hangs on the order of their entries (negations before and after
 * an allow, aliases with negated members, a refusal after an allow that
 * holds on another host, run-as lists, rules of other users between the
 * caller's, windows that closed), keloers_match, with and without
 * dropping the rules of other users while parsing, names the same verdict
 * and the same rule as the plugin's own listing of the command, and the
 * plugin's check allows exactly what its listing allows.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/policy_plugin/plugin_session.h"
#include "tests/unit/support/accounts.h"

using plugin_test::plugin_session;

namespace
{

/* Real users for the rules to name: alice and bob in the group ops, carol outside it. */
class people
{
  public:
    people()
    {
        ops = kelo_unit::unique_name("kro");
        if (kelo_unit::account_tool({"groupadd", ops}) != 0) throw std::runtime_error("groupadd");
        groups.push_back(ops);
        alice = add("kra", true);
        bob = add("krb", true);
        carol = add("krc", false);
    }
    ~people()
    {
        for (const std::string &u : users)
            kelo_unit::account_tool({"userdel", u});
        for (const std::string &g : groups)
            kelo_unit::account_tool({"groupdel", "-f", g});
    }
    people(const people &) = delete;
    people &operator=(const people &) = delete;

    std::string ops, alice, bob, carol;

  private:
    std::string add(const std::string &stem, bool in_ops)
    {
        std::string name = kelo_unit::unique_name(stem);
        std::vector<std::string> argv = {"useradd", "--badname",    "-M", "-U",
                                         "-d",      "/nonexistent", "-s", "/bin/sh"};
        if (in_ops) argv.insert(argv.end(), {"-G", ops});
        argv.push_back(name);
        if (kelo_unit::account_tool(argv) != 0) throw std::runtime_error("useradd " + name);
        users.push_back(name);
        groups.push_back(name);
        return name;
    }
    std::vector<std::string> users, groups;
};

/* One request and what must decide it: the verdict and the line of the deciding rule (0: none). */
struct ask {
    const char *user, *host, *runas_user, *runas_group, *cmnd;
    const char *verdict;
    int line;
};

struct order_case {
    const char *what;
    const char *rules; /* from line 2 of the policy on */
    std::vector<ask> asks;
};

const std::vector<order_case> &cases()
{
    static const std::vector<order_case> table = {
        {"a negation after the allow refuses; one before it does not",
         "@alice@ ALL = (root) /bin/ls, !/bin/ls\n"
         "@bob@ ALL = (root) !/bin/ls, /bin/ls\n",
         {{"alice", "localhost", "", "", "/bin/ls", "DENY", 2},
          {"bob", "localhost", "", "", "/bin/ls", "ALLOW", 3},
          {"carol", "localhost", "", "", "/bin/ls", "NONE", 0}}},
        {"a refusal after an allow, for another host",
         "@alice@ ALL = (root) /bin/ls, /bin/cat\n"
         "@alice@ web* = (root) !/bin/ls\n"
         "@bob@ db1 = (root) !/bin/cat\n",
         {{"alice", "db1", "", "", "/bin/ls", "ALLOW", 2},
          {"alice", "web1", "", "", "/bin/ls", "DENY", 3},
          {"alice", "WEB7.example.com", "", "", "/bin/ls", "DENY", 3},
          {"alice", "web1", "", "", "/bin/cat", "ALLOW", 2},
          {"bob", "db1", "", "", "/bin/cat", "DENY", 4},
          {"bob", "web1", "", "", "/bin/cat", "NONE", 0}}},
        {"aliases with negated members",
         "User_Alias TEAM = %@ops@, !@bob@\n"
         "Cmnd_Alias SHELLS = /bin/sh, /bin/bash\n"
         "Host_Alias WEB = 10.1.0.0/16, web*, !web9\n"
         "TEAM WEB = (root) ALL, !SHELLS\n"
         "ALL ALL = (root) /bin/true\n",
         {{"alice", "web1", "", "", "/bin/ls", "ALLOW", 5},
          {"alice", "web1", "", "", "/bin/sh", "DENY", 5},
          {"alice", "web9", "", "", "/bin/ls", "NONE", 0},
          {"alice", "gw", "", "", "/bin/ls", "ALLOW", 5},
          {"bob", "web1", "", "", "/bin/ls", "NONE", 0},
          {"bob", "web1", "", "", "/bin/true", "ALLOW", 6},
          {"alice", "web1", "", "", "/bin/true", "ALLOW", 6}}},
        {"run-as lists, an alias among them",
         "Runas_Alias SVC = @bob@, !root\n"
         "@alice@ ALL = (SVC) /bin/cat, (root : @ops@) /bin/ls\n"
         "@alice@ ALL = (ALL, !@bob@) !/bin/cat\n",
         {{"alice", "localhost", "@bob@", "", "/bin/cat", "ALLOW", 3},
          {"alice", "localhost", "root", "", "/bin/cat", "DENY", 4},
          {"alice", "localhost", "@carol@", "", "/bin/cat", "DENY", 4},
          {"alice", "localhost", "root", "@ops@", "/bin/ls", "ALLOW", 3},
          {"alice", "localhost", "@bob@", "", "/bin/ls", "NONE", 0}}},
        {"rules of other users between the caller's",
         "@alice@ ALL = (root) /bin/ls\n"
         "@bob@ ALL = (root) !/bin/ls\n"
         "@carol@, @bob@ ALL = (root) !ALL\n"
         "#@alice_uid@ ALL = (root) /bin/cat\n"
         "@bob@ ALL = (root) ALL\n",
         {{"alice", "localhost", "", "", "/bin/ls", "ALLOW", 2},
          {"alice", "localhost", "", "", "/bin/cat", "ALLOW", 5},
          {"bob", "localhost", "", "", "/bin/ls", "ALLOW", 6},
          {"carol", "localhost", "", "", "/bin/ls", "DENY", 4}}},
        {"privileges of one rule, and windows",
         "@alice@ web* = (root) !/bin/ls : ALL = (root) /bin/ls, /bin/cat\n"
         "@alice@ ALL = (root) END=20000101000000Z: !/bin/cat\n"
         "@bob@ ALL = (root) START=20000101000000Z: /bin/ls\n",
         {{"alice", "web1", "", "", "/bin/ls", "ALLOW", 2},
          {"alice", "web1", "", "", "/bin/cat", "ALLOW", 2},
          {"bob", "web1", "", "", "/bin/ls", "ALLOW", 4}}},
    };
    return table;
}

class RuleOrder : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { who = std::make_unique<people>(); }
    static void TearDownTestSuite() { who.reset(); }

    static std::string name(const std::string &n)
    {
        return n == "alice" ? who->alice : n == "bob" ? who->bob : n == "carol" ? who->carol : n;
    }
    static std::string fill(std::string s)
    {
        for (const auto &[key, val] :
             {std::pair<std::string, std::string>{"@alice@", who->alice},
              {"@bob@", who->bob},
              {"@carol@", who->carol},
              {"@ops@", who->ops},
              {"@alice_uid@", std::to_string(getpwnam(who->alice.c_str())->pw_uid)}})
            s = std::regex_replace(s, std::regex(key), val);
        return s;
    }

    /* "VERDICT file:line" as the plugin's listing of the command gives it. */
    std::string plugin_says(const ask &a)
    {
        const struct passwd *pw = getpwnam(name(a.user).c_str());
        std::vector<std::string> settings = {"network_addrs=10.1.7.7/255.255.0.0"};
        if (*a.runas_user != '\0') settings.push_back("runas_user=" + fill(a.runas_user));
        if (*a.runas_group != '\0') settings.push_back("runas_group=" + fill(a.runas_group));
        const std::vector<std::string> info = {
            "user=" + std::string(pw->pw_name), "uid=" + std::to_string(pw->pw_uid),
            "gid=" + std::to_string(pw->pw_gid), "egid=" + std::to_string(pw->pw_gid),
            "host=" + std::string(a.host)};
        EXPECT_EQ(s.open(settings, info), 1) << s.take_output();
        const int listed = s.list({a.cmnd}, 0);
        const std::string out = s.take_output();
        /*
         * The check passes PAM the host, whose audit record resolves it: only
         * a name the machine knows without asking the network keeps it quick.
         */
        if (std::string(a.host) == "localhost") {
            EXPECT_EQ(s.open(settings, info), 1);
            EXPECT_EQ(s.check({a.cmnd}), listed) << "check and listing disagree\n"
                                                 << s.take_output();
            (void)s.take_output();
        }

        static const std::regex allowed("allowed by (.*?): \\("), refused(" at (\\S+)\n");
        std::smatch m;
        if (std::regex_search(out, m, allowed)) return "ALLOW " + m[1].str();
        if (out.find("refused by the negated entry") != std::string::npos &&
            std::regex_search(out, m, refused))
            return "DENY " + m[1].str();
        if (out.find("refused: no rule allows it") != std::string::npos) return "NONE";
        return "unexpected listing: " + out;
    }

    /* The same from the tool's output; with own, only the caller's rules are parsed. */
    std::string tool_says(const ask &a, bool own)
    {
        std::string cmd = std::string(KELOERS_MATCH) + (own ? " -c" : "") + " -H '" + a.host +
                          "' -i 10.1.7.7/255.255.0.0";
        if (*a.runas_user != '\0') cmd += " -u '" + fill(a.runas_user) + "'";
        if (*a.runas_group != '\0') cmd += " -g '" + fill(a.runas_group) + "'";
        cmd += " " + s.policy_path() + " " + name(a.user) + " " + a.cmnd + " 2>&1";
        FILE *fp = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (fp != nullptr && fgets(buf, sizeof(buf), fp) != nullptr)
            out += buf;
        if (fp != nullptr) pclose(fp);
        std::smatch verdict, where;
        if (!std::regex_search(out, verdict, std::regex("verdict: (\\w+)\n")))
            return "unexpected output: " + out;
        if (std::regex_search(out, where, std::regex("where: (\\S+)\n")))
            return verdict[1].str() + " " + where[1].str();
        return verdict[1].str();
    }

    plugin_session s;
    static std::unique_ptr<people> who;
};

std::unique_ptr<people> RuleOrder::who;

TEST_F(RuleOrder, TheToolAndThePluginDecideAlike)
{
    const std::string head = "Defaults !syslog, !lecture, !authenticate, listpw=never, "
                             "!mailerpath, loglinelen=0, logfile=" +
                             s.log_path() + "\n";
    for (const order_case &c : cases()) {
        SCOPED_TRACE(c.what);
        s.write("keloers", head + fill(c.rules));
        for (const ask &a : c.asks) {
            SCOPED_TRACE(std::string(a.user) + "@" + a.host + " -u '" + a.runas_user + "' -g '" +
                         a.runas_group + "' " + a.cmnd);
            const std::string want =
                std::string(a.verdict) +
                (a.line != 0 ? " " + s.policy_path() + ":" + std::to_string(a.line) : "");
            EXPECT_EQ(plugin_says(a), want);
            EXPECT_EQ(tool_says(a, false), want);
            EXPECT_EQ(tool_says(a, true), want);
        }
    }
}

} // namespace
