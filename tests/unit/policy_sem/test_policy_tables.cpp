/*
 * Whole policies, parsed from text, against requests of real users for
 * real files: which rule decides, with what tags, and which Defaults
 * apply. Each row states one request and its expected outcome.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "plugins/keloers/sync/export.h"
#include "plugins/keloers/sync/render.h"
#include "tests/tools/keloers_match.h"
#include "plugins/keloers/lang/match.h"
#include "tests/unit/policy_sem/policy_fixture.h"

using namespace policy_test;

namespace
{

// The accounts and the scratch directory are static, so one set serves the whole suite instead of
// being made anew for each test. The members are public because free helpers such as site_request
// call PolicyTable::fill from outside the class.
class PolicyTable : public ::testing::Test
{
  public:
    // Runs once, before the first test of the suite. Nothing that calls fill may run earlier,
    // because the account names and the directory do not exist until then.
    static void SetUpTestSuite()
    {
        acct = std::make_unique<accounts>();
        dir = std::make_unique<scratch_dir>();
        // The group comes first because its name goes into the group lists of alice and carol. bob
        // is left out of it, so rules and Defaults for %@ops@ do not reach him.
        ops = acct->group("kpops");
        alice = acct->user("kpa", "", {ops});
        bob = acct->user("kpb");
        carol = acct->user("kpc", "", {ops});
        // Real files for the policy's path rules to name. "backup" exists in both bin and sbin, so
        // the rows can tell apart two files that share a base name but have different argument
        // rules.
        for (const char *f : {"bin/backup", "bin/restart", "bin/less", "sbin/backup", "edit/vi"})
            dir->executable(f);
    }
    static void TearDownTestSuite()
    {
        // Called while the accounts and the directory still exist; they are torn down only
        // afterwards.
        match_release();
        acct.reset();
        dir.reset();
    }

    /* Names written as @alice@, @ops@, @D@ (the scratch directory) in the texts. */
    static std::string fill(std::string s)
    {
        // The first pair spells out its type, and the type of the whole list is deduced from it.
        // Replacement runs in list order over the result so far, so a value containing a later
        // marker would itself be expanded. The markers hold no regex operators and match
        // literally, but a "$" in a value would be read as a format escape.
        for (const auto &[key, val] : {std::pair<std::string, std::string>{"@alice@", alice},
                                       {"@bob@", bob},
                                       {"@carol@", carol},
                                       {"@ops@", ops},
                                       {"@D@", dir->path()}})
            s = std::regex_replace(s, std::regex(key), val);
        return s;
    }

    // Every call overwrites the same file, so only the policy written last is on disk. A test that
    // needs a second policy beside it must use another name, as the replica does.
    static std::string write_policy(const std::string &text)
    {
        std::string path = dir->path() + "/policy";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the path is handed to a parser.
        std::ofstream(path, std::ios::trunc) << fill(text);
        return path;
    }

    static std::unique_ptr<accounts> acct;
    static std::unique_ptr<scratch_dir> dir;
    static std::string ops, alice, bob, carol;
};

std::unique_ptr<accounts> PolicyTable::acct;
std::unique_ptr<scratch_dir> PolicyTable::dir;
std::string PolicyTable::ops, PolicyTable::alice, PolicyTable::bob, PolicyTable::carol;

// The texts keep their @...@ markers here and are filled in only when a request or an expectation
// is built. The host is the exception: it is used as written. The first element of argv is the
// command, the rest are its arguments.
struct row {
    const char *what;
    const char *user, *host, *runas_user, *runas_group;
    std::vector<const char *> argv;
    // Each line is looked for as a substring of the outcome, so a shortened line is enough: "rule:
    // 1 privilege 1" also accepts "rule: 1 privilege 1 command 2".
    const char *expected;         /* format_outcome lines that must all appear, "\n"-separated */
    const char *absent = nullptr; /* a line that must not appear */
};

// The rows depend on the order here. Rules count from 1 in file order (OPERATORS 1, @carol@ 2,
// @bob@ 3, ALL 4), ":" starts the next privilege, and commands count within a privilege. The last
// match decides: for @carol@, bin/restart matches the glob as command 1, then the negated command
// 2, which gives DENY. Adding or moving a rule means renumbering the rows.
const char policy[] = R"(# A small site policy.
Defaults env_reset, passwd_tries=4
Defaults:%@ops@ !lecture
Defaults@db* log_output
Defaults>root requiretty
Defaults!@D@/bin/less noexec

User_Alias OPERATORS = %@ops@, !@carol@
Runas_Alias SERVICE = @bob@, #0
Host_Alias WEB = web*, 10.1.0.0/16
Cmnd_Alias BACKUP = @D@/bin/backup "", @D@/sbin/backup

OPERATORS WEB = (SERVICE) NOPASSWD: BACKUP, @D@/bin/restart [a-z]* : db1 = (root) @D@/bin/
@carol@ ALL = (ALL : @ops@) LOG_INPUT: @D@/bin/*, !@D@/bin/restart
@bob@ ALL = (root) PASSWD: ALL, keloedit /etc/kp*/*.conf
ALL ALL = (root) @D@/edit/
)";

/* The requests of the site policy and what must decide them. */
const std::vector<row> &site_rows()
{
    // Built on the first call and shared by both tests that walk the table. The names stay as
    // markers because the real ones are known only once the suite has been set up.
    static const std::vector<row> rows = {
        {"alias of a group, command alias, NOPASSWD",
         "@alice@",
         "web1.example.com",
         "root",
         "",
         {"@D@/bin/backup"},
         "verdict: ALLOW\nrule: 1 privilege 1 command 1\ntags: nopasswd=1 noexec=unset "
         "setenv=unset log_input=unset log_output=unset\ncommand: @D@/bin/backup"},
        {"\"\" allows no arguments",
         "@alice@",
         "web1",
         "root",
         "",
         {"@D@/bin/backup", "-x"},
         "verdict: NONE",
         "rule:"},
        {"the other file of the alias takes any",
         "@alice@",
         "web1",
         "#0",
         "",
         {"@D@/sbin/backup", "-x"},
         "verdict: ALLOW\nrule: 1 privilege 1 command 1"},
        {"inherited tags and run-as, argument pattern",
         "@alice@",
         "web2",
         "@bob@",
         "",
         {"@D@/bin/restart", "nginx"},
         "verdict: ALLOW\nrule: 1 privilege 1 command 2\ntags: nopasswd=1"},
        {"argument pattern refuses",
         "@alice@",
         "web2",
         "@bob@",
         "",
         {"@D@/bin/restart", "-f"},
         "verdict: NONE"},
        {"run-as user outside the alias",
         "@alice@",
         "web2",
         "@carol@",
         "",
         {"@D@/bin/backup"},
         "verdict: NONE"},
        {"host by network address",
         "@alice@",
         "gw",
         "root",
         "",
         {"@D@/bin/backup"},
         "verdict: ALLOW\nrule: 1 privilege 1"},
        {"second privilege: directory rule",
         "@alice@",
         "db1",
         "",
         "",
         {"@D@/bin/less", "/var/log/syslog"},
         "verdict: ALLOW\nrule: 1 privilege 2 command 1\ncommand: @D@/bin/less\ndefault: "
         "Defaults!@D@/bin/less noexec\ndefault: Defaults@db* log_output"},
        {"negated member of the user alias falls to the next rule",
         "@carol@",
         "web1",
         "root",
         "",
         {"@D@/bin/backup"},
         "verdict: ALLOW\nrule: 2 privilege 1 command 1\ntags: nopasswd=unset noexec=unset "
         "setenv=unset log_input=1"},
        {"negated command after a glob",
         "@carol@",
         "web1",
         "root",
         "",
         {"@D@/bin/restart", "x"},
         "verdict: DENY\nrule: 2 privilege 1 command 2"},
        {"group part of the run-as list",
         "@carol@",
         "web1",
         "@bob@",
         "@ops@",
         {"@D@/bin/less"},
         "verdict: ALLOW\nrunas: @bob@:@ops@"},
        {"a group not in the run-as list",
         "@carol@",
         "web1",
         "@bob@",
         "root",
         {"@D@/bin/less"},
         "verdict: NONE"},
        {"group only",
         "@carol@",
         "web1",
         "",
         "@ops@",
         {"@D@/bin/less"},
         "verdict: ALLOW\nrunas: @carol@:@ops@"},
        {"keloedit within the pattern",
         "@bob@",
         "web1",
         "",
         "",
         {"keloedit", "/etc/kpx/a.conf"},
         "verdict: ALLOW\nrule: 3 privilege 1 command 2\ntags: nopasswd=0 noexec=unset "
         "setenv=unset\ncommand: keloedit"},
        {"keloedit: * stops at /; the ALL rule decides",
         "@bob@",
         "web1",
         "",
         "",
         {"keloedit", "/etc/kpx/sub/a.conf"},
         "verdict: ALLOW\nrule: 3 privilege 1 command 1\ntags: nopasswd=0 noexec=unset "
         "setenv=implied"},
        {"everyone: directory rule as root",
         "@carol@",
         "web1",
         "",
         "",
         {"@D@/edit/vi", "/etc/hosts"},
         "verdict: ALLOW\nrule: 4 privilege 1 command 1\ndefault: Defaults>root requiretty"},
        {"everyone: but not as another user",
         "@carol@",
         "db1",
         "@bob@",
         "",
         {"@D@/edit/vi"},
         "verdict: NONE"},
        {"everyone else: no rule",
         "@bob@",
         "web1",
         "@alice@",
         "",
         {"@D@/edit/vi"},
         "verdict: NONE"},
        {"user-bound Defaults by group",
         "@alice@",
         "web1",
         "",
         "",
         {"@D@/bin/backup"},
         "default: Defaults env_reset\ndefault: Defaults passwd_tries=4\ndefault: Defaults:%@ops@ "
         "!lecture"},
        {"user-bound Defaults not for others",
         "@bob@",
         "web1",
         "",
         "",
         {"@D@/bin/backup"},
         "verdict: ALLOW",
         "default: Defaults:%@ops@ !lecture"},
    };
    return rows;
}

match_request site_request(const row &r)
{
    match_request req;
    req.user = PolicyTable::fill(r.user);
    req.host = r.host;
    req.runas_user = PolicyTable::fill(r.runas_user);
    req.runas_group = PolicyTable::fill(r.runas_group);
    for (const char *a : r.argv)
        req.argv.push_back(PolicyTable::fill(a));
    req.interfaces = "10.1.7.7/255.255.0.0";
    return req;
}

/* The outcome without the rule's position, which moves when lines are split or rules dropped. */
std::string decision(const match_outcome &out)
{
    std::string text = format_outcome(out), kept;
    // Walks the text line by line. For the last line without a newline, end is npos and end -
    // start is still larger than what remains, so substr takes the rest and start then moves to
    // the end to stop the loop.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Verdict, run-as, tags, command and Defaults lines are kept, each ending in a newline.
        if (line.rfind("rule:", 0) != 0 && line.rfind("where:", 0) != 0) kept += line + "\n";
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return kept;
}

/*
 * The outcome of req on the policy at path, which must be the same when
 * only the rules that can be the caller's are parsed, as the plugin parses
 * them: the rule that decides is the same rule, wherever it now stands.
 */
match_outcome decided(const std::string &path, match_request req)
{
    match_outcome whole = match_policy(path.c_str(), req);
    // Set only after the full run. req is a by-value copy, so the caller can reuse its own
    // request, as several tests do, without this flag sticking to it.
    req.caller_rules_only = true;
    match_outcome own = match_policy(path.c_str(), req);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and this
    // one returns the outcome.
    EXPECT_EQ(decision(own), decision(whole)) << "with only the caller's rules";
    // decision() drops the position, so the source location is compared separately. It stays
    // comparable because both runs read the same file, even where skipped rules change the rule
    // number.
    EXPECT_EQ(own.where, whole.where) << "with only the caller's rules";
    return whole;
}

TEST_F(PolicyTable, SitePolicy)
{
    std::string path = write_policy(policy);
    for (const row &r : site_rows()) {
        SCOPED_TRACE(r.what);
        std::string got = format_outcome(decided(path, site_request(r)));
        std::string want = fill(r.expected);
        for (size_t start = 0; start < want.size();) {
            size_t end = want.find('\n', start);
            std::string line =
                want.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Non-fatal, so one run reports all missing lines of a row and still goes on to the
            // remaining rows.
            EXPECT_NE(got.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << got;
            start = end == std::string::npos ? want.size() : end + 1;
        }
        // Null skips the check. The row for "\"\"" uses "rule:" to show that a NONE verdict names
        // no rule at all.
        if (r.absent != nullptr) {
            EXPECT_EQ(got.find(fill(r.absent)), std::string::npos) << got;
        }
    }
}

/*
 * The site policy taken to the directory (keloers-sync --ldif) and back as
 * a replica decides every request of the table as the file does.
 */
TEST_F(PolicyTable, SitePolicyThroughTheDirectory)
{
    std::string path = write_policy(policy);
    std::string error;
    // export_tree below is given only a base name, so the policy it exports is the one parsed
    // here. Keep other parsing out from between the two calls.
    ASSERT_TRUE(match_parse(path.c_str(), &error)) << error;
    std::vector<policy_entry> entries = export_tree("ou=kelo,dc=test");
    render_options opts;
    render_result rendered;
    ASSERT_TRUE(render_policy(entries, opts, &rendered, &error)) << error;
    std::string replica = dir->path() + "/replica";
    std::ofstream(replica, std::ios::trunc) << rendered.text;
    for (const row &r : site_rows()) {
        SCOPED_TRACE(r.what);
        // Compared through decision(), as rule numbers and file locations need not survive the
        // round trip.
        std::string file = decision(match_policy(path.c_str(), site_request(r)));
        std::string directory = decision(match_policy(replica.c_str(), site_request(r)));
        EXPECT_EQ(file, directory) << rendered.text;
        // Two failed runs could yield equal texts and pass the comparison above; requiring a
        // verdict rules that out.
        EXPECT_NE(file.find("verdict: "), std::string::npos) << file;
    }
}

TEST_F(PolicyTable, DefaultsChangeTheDefaultRunasUser)
{
    // The rule has no run-as list, so it permits only the default run-as user, which the Defaults
    // line changes to bob for alice.
    std::string path = write_policy("Defaults:@alice@ runas_default=@bob@\n"
                                    "@alice@ ALL = @D@/bin/less\n");
    match_request req;
    req.user = alice;
    req.host = "web1";
    req.argv = {dir->path() + "/bin/less"};
    match_outcome out = decided(path, req);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.verdict, MATCH_ALLOW);
    // The form is user:group, and nothing follows the colon when no group was requested.
    EXPECT_EQ(out.runas, bob + ":");

    // With the default moved to bob, an explicit request for root no longer fits the rule.
    req.runas_user = "root";
    out = decided(path, req);
    EXPECT_EQ(out.verdict, MATCH_NONE);
}

TEST_F(PolicyTable, UndefinedAndCyclicAliasesDoNotLoop)
{
    // A and B refer to each other and C to itself, each time ahead of the member that really
    // matches, so the look-up has to get past the cycle to reach @alice@ and bin/less. NOSUCH and
    // NOBODY are defined nowhere and must match nothing.
    std::string path = write_policy("User_Alias A = B, @alice@\n"
                                    "User_Alias B = A\n"
                                    "Cmnd_Alias C = C, @D@/bin/less\n"
                                    "A ALL = (root) C, NOSUCH\n"
                                    "NOBODY ALL = ALL\n");
    match_request req;
    req.user = alice;
    req.host = "web1";
    req.argv = {dir->path() + "/bin/less"};
    match_outcome out = decided(path, req);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.verdict, MATCH_ALLOW);
    EXPECT_EQ(out.userspec, 1);
    // C is command 1 and the undefined NOSUCH is command 2, so the match has to come from C.
    EXPECT_EQ(out.cmndspec, 1);
    // Neither C nor NOSUCH covers this file, so the cycle and the undefined name are now followed
    // without any match to end on.
    req.argv = {dir->path() + "/bin/backup"};
    out = decided(path, req);
    EXPECT_EQ(out.verdict, MATCH_NONE);
}

} // namespace

namespace
{

/* The command-line tool: output and exit status for allow, refuse and misuse. */
TEST_F(PolicyTable, CommandLineTool)
{
    std::string path =
        write_policy("Defaults@web* passwd_tries=5\n"
                     "@alice@ web* = (root) NOPASSWD: @D@/bin/less, !@D@/bin/backup\n");
    auto tool = [&](const std::string &args, int *status) {
        // The command goes through a shell: '' in the arguments becomes an empty argument, and
        // 2>&1 brings error messages into the captured text.
        std::string cmd = std::string(KELOERS_MATCH) + " " + args + " 2>&1";
        FILE *fp = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (fp != nullptr && fgets(buf, sizeof(buf), fp) != nullptr)
            out += buf;
        // The status is -1 when the tool could not be started or did not exit by itself, which
        // none of the expected codes 0, 1 and 2 can be mistaken for.
        int rc = fp != nullptr ? pclose(fp) : -1;
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    };
    int status;
    std::string out =
        tool("-H web1 -i '' " + path + " " + alice + " " + dir->path() + "/bin/less -N", &status);
    EXPECT_EQ(status, 0);
    // Compared whole, unlike the table rows, so an extra line or a changed order fails here.
    EXPECT_EQ(out,
              fill("verdict: ALLOW\nrunas: root:\nrule: 1 privilege 1 command 1\n"
                   "where: @D@/policy:2\n"
                   "tags: nopasswd=1 noexec=unset setenv=unset log_input=unset log_output=unset\n"
                   "command: @D@/bin/less\ndefault: Defaults@web* passwd_tries=5\n"));
    // A refusal by a negated command and the absence of any matching rule, tested next with a host
    // outside web*, both exit with 1. Only the printed verdict tells them apart.
    out = tool("-H web1 " + path + " " + alice + " " + dir->path() + "/bin/backup", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("verdict: DENY\n"), std::string::npos) << out;
    out = tool("-H db1 " + path + " " + alice + " " + dir->path() + "/bin/less", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("verdict: NONE\n"), std::string::npos) << out;
    // An unknown run-as user is an error, not a refusal: status 2, and the message takes the place
    // of a verdict.
    out = tool("-H web1 -u kpnosuchuser " + path + " " + alice + " /bin/true", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "error: unknown user: kpnosuchuser\n");
    // Only the policy is given, with no user or command. The usage text is left unchecked; just
    // the status counts.
    tool(path, &status);
    EXPECT_EQ(status, 2);
}

} // namespace
