/*
 * A policy file taken to the directory (--ldif) and brought back as the
 * replica decides as the file did. The check is on the trees, which is
 * what decides: every command entry in search order with its users,
 * hosts, run-as lists, tags and window, every Defaults setting with its
 * binding, and every alias, element by element (kind, negation, text).
 * Lines may be split into several rules on the way; the order in which
 * command entries are searched stays.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/sync/export.h"
#include "plugins/keloers/sync/render.h"

namespace
{

// Puts the type number first, so two members with the same text but a different kind never compare
// equal, then "!" or a blank for the negation, then the text. A missing name adds nothing, so such
// a member ends after the sign.
std::string member_repr(const struct member *m)
{
    std::string s = std::to_string(m->type) + (m->negated ? "!" : " ");
    // A command keeps its text in a struct of its own, reached through member_command, so name is
    // not read here. Null args become "(none)", because a null pointer must not be appended to a
    // string and because this sets "no arguments given" apart from an argument string that is
    // empty.
    if (m->type == COMMAND) {
        const struct kelo_command *c = member_command(m);
        return s + c->cmnd + "|" + (c->args != nullptr ? c->args : "(none)");
    }
    return s + (m->name != nullptr ? m->name : "");
}

// Keeps the list order, so the same members in another order count as a difference. A list "a, !b"
// gives "[", the type and " a;", the type and "!b;", then "]"; an empty list gives "[]".
std::string list_repr(const struct member_list *l)
{
    std::string s = "[";
    for (const struct member *m = l->first; m != nullptr; m = m->next)
        s += member_repr(m) + ";";
    return s + "]";
}

// Callback for alias_apply in flatten(): v has to be a struct alias and cookie the vector of
// strings that receives the line.
int alias_line(void *v, void *cookie)
{
    const auto *a = static_cast<const struct alias *>(v);
    static_cast<std::vector<std::string> *>(cookie)->push_back(
        "alias " + std::to_string(a->type) + " " + a->name + " " + list_repr(&a->members));
    return 0;
}

/* What of the parsed tree decides, in order. */
std::vector<std::string> flatten()
{
    std::vector<std::string> out;
    // The aliases are not sorted here, so two trees only match if the walk visits them in the same
    // order both times.
    alias_apply(alias_line, &out);
    // The operator is part of the line, so += and -= on the same variable differ. A setting
    // without a value shows "(none)".
    for (const struct defaults *d = defaults.first; d != nullptr; d = d->next)
        out.push_back("defaults " + std::to_string(d->type) + " " + list_repr(&d->binding) + " " +
                      d->var + " " + std::to_string(d->op) + " " +
                      (d->val != nullptr ? d->val : "(none)"));
    // One line for each command, repeating the users and hosts it stands under. "u h = /a, /b"
    // therefore gives the same two lines as "u h = /a" followed by "u h = /b", which is how a
    // split rule still compares equal.
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next)
        for (const struct privilege *p = us->privileges.first; p != nullptr; p = p->next)
            for (const struct cmndspec *cs = p->cmndlist.first; cs != nullptr; cs = cs->next) {
                const struct cmndtag &t = cs->tags;
                out.push_back(
                    "rule " + list_repr(&us->users) + " " + list_repr(&p->hostlist) + " " +
                    list_repr(&cs->runasuserlist) + " " + list_repr(&cs->runasgrouplist) +
                    " tags " + std::to_string(t.nopasswd) + std::to_string(t.noexec) +
                    std::to_string(t.setenv) + std::to_string(t.log_input) +
                    std::to_string(t.log_output) + " window " + std::to_string(cs->window_start) +
                    " " + std::to_string(cs->window_end) + " " + member_repr(cs->cmnd));
            }
    return out;
}

// Leaves its result in the parser's globals (defaults, userspecs and the aliases), not in a return
// value; whoever needs the tree has to read it before the next call.
bool parse_file(const std::string &path)
{
    init_defaults();
    init_parser(path.c_str(), false);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return false;
    yyin = fp;
    int rc = yyparse();
    // The lexer has been reading from fp through yyin, so it is reset before the stream is closed.
    init_lexer();
    fclose(fp);
    // A yacc parser can recover from a syntax error and still return 0, so the error flag has to
    // be clear as well.
    return rc == 0 && !parse_error;
}

class RoundTrip : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char d[] = "/tmp/sync_roundtrip.XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        init_parser(nullptr, true);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // text is on disk before the caller parses it. An existing file of that name is
        // overwritten.
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    /* The policy at path, there and back; the LDIF in *ldif. */
    void there_and_back(const std::string &path, std::string *ldif = nullptr)
    {
        // A failed ASSERT returns from this helper only, so a caller looping over policies goes on
        // to the next one.
        ASSERT_TRUE(parse_file(path)) << path;
        // The lines and the exported entries must both be taken while the first tree is loaded;
        // parsing the rendered text below replaces it.
        std::vector<std::string> before = flatten();
        std::vector<policy_entry> entries = export_tree("ou=kelo,dc=test");
        if (ldif != nullptr) *ldif = entries_ldif(entries);
        render_options opts;
        render_result r;
        std::string error;
        ASSERT_TRUE(render_policy(entries, opts, &r, &error)) << path << ": " << error;
        std::string back = write("rendered", r.text);
        ASSERT_TRUE(parse_file(back)) << r.text;
        std::vector<std::string> after = flatten();
        EXPECT_EQ(before, after) << path << "\nrendered as:\n" << r.text;
        // Two empty trees would also be equal, so a policy that yields nothing must not pass.
        EXPECT_FALSE(before.empty());
    }

    std::string dir;
};

/* The project's sample policies, with their includes. */
TEST_F(RoundTrip, SamplePolicies)
{
    std::string src = KELO_SOURCE_DIR "/tests/policies";
    auto slurp = [](const std::string &p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    std::vector<std::string> names;
    DIR *d = opendir(src.c_str());
    ASSERT_NE(d, nullptr);
    while (const struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // The copy still has the @DIR@ marks; the samples under test and their include are written
    // over it below with the marks replaced.
    ASSERT_EQ(system(("cp -r '" + src + "/.' '" + dir + "/'").c_str()), 0);
    int tested = 0;
    for (const std::string &n : names) {
        std::string text = slurp(src + "/" + n);
        // rfind with position 0 can only match at the very start, so the file has to begin with
        // the "expect: ok" line.
        if (n.find(".keloers") == std::string::npos || text.rfind("# expect: ok", 0) != 0) continue;
        SCOPED_TRACE(n);
        std::string path = write(n, std::regex_replace(text, std::regex("@DIR@"), dir));
        for (const char *inc : {"customer-acme"})
            write(inc, std::regex_replace(slurp(src + "/" + inc), std::regex("@DIR@"), dir));
        there_and_back(path);
        tested++;
    }
    // Without a lower bound the test would pass when the filter lets no sample through.
    EXPECT_GE(tested, 5);
}

/* The shapes the language allows, each once. */
TEST_F(RoundTrip, EveryShape)
{
    // Each array element is one whole policy, joined from adjacent literals; only the commas
    // between elements separate them. The escapes are C++ ones first: a\\,b reaches the parser as
    // a\,b.
    const char *texts[] = {
        /* the policy of the policy table tests */
        "Defaults env_reset, passwd_tries=4\n"
        "Defaults:%kpops !lecture\n"
        "Defaults@db* log_output\n"
        "Defaults>root requiretty\n"
        "Defaults!/tmp/d/bin/less noexec\n"
        "User_Alias OPERATORS = %kpops, !kpc\n"
        "Runas_Alias SERVICE = kpb, #0\n"
        "Host_Alias WEB = web*, 10.1.0.0/16\n"
        "Cmnd_Alias BACKUP = /tmp/d/bin/backup \"\", /tmp/d/sbin/backup\n"
        "OPERATORS WEB = (SERVICE) NOPASSWD: BACKUP, /tmp/d/bin/restart [a-z]* : db1 = (root) "
        "/tmp/d/bin/\n"
        "kpc ALL = (ALL : kpops) LOG_INPUT: /tmp/d/bin/*, !/tmp/d/bin/restart\n"
        "kpb ALL = (root) PASSWD: ALL, keloedit /etc/kp*/*.conf\n"
        "ALL ALL = (root) /tmp/d/edit/\n",
        /* quoting, escapes and look-alikes */
        "\"ALL\", \"FOO\", \"10.0.0.1\", a\\,b, \\#12, #12, \"%x\", %:plug, +ng, \"a b\" ALL = "
        "ALL\n"
        "u \"web1\", \"FOO\", ::1, fe80::1/64, 10.0.0.0/255.0.0.0, +hosts, !h\\:1 = /bin/my\\ prog "
        "a\\,b\\* \\= \\\\ x=y\n"
        "u ALL = (\"ALL\", \\%g : \"ALL\", #5) /bin/echo \"\", /usr/bin/, keloedit\n"
        "\\keloedit, Defaults_x, \\/x ALL = NOSETENV: ALL, /bin/x\n"
        "Defaults env_keep += \"LANG LC_ALL\", env_keep -= TZ, !env_delete, secure_path=/a\\:b\n"
        "Defaults:\"ALL\",%g,!u env_keep=\"A\\\"B\"\n"
        "Defaults!/bin/ls,keloedit,ALL,!/usr/bin/ lecture=always\n"
        "User_Alias U1 = a, !b, U2, \"ALL\" : U2 = U1\n",
        /* tags, inheritance, implied SETENV, windows */
        "u h = NOPASSWD: /a, PASSWD: /b, /c, (root) NOEXEC: /d, /e, (bob:g) SETENV: ALL, /f\n"
        "u h = ALL, /x, NOSETENV: ALL, !ALL\n"
        "u h = START=20250101000000Z: /a, END=20260101000000Z: /b, /c : h2 = LOG_INPUT: "
        "NOLOG_OUTPUT: /d\n",
    };
    int n = 0;
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        there_and_back(write("shape" + std::to_string(n++), t));
    }
}

TEST_F(RoundTrip, LdifIsWellFormed)
{
    std::string ldif;
    // The second user name holds two bytes outside ASCII, which the base64 check at the end
    // depends on.
    there_and_back(write("p", "u h = (root) NOPASSWD: /bin/a x, /bin/b\n"
                              "j\xc3\xbcrgen h = /bin/x\\,y\n"
                              "Defaults:u lecture\n"),
                   &ldif);
    EXPECT_NE(ldif.find("dn: cn=rule-0001,ou=kelo,dc=test\nobjectClass: keloRule\ncn: rule-0001\n"),
              std::string::npos)
        << ldif;
    // LDAP does not keep the order of an attribute's values, so the {0} and {1} prefixes have to
    // carry the order of the commands.
    EXPECT_NE(ldif.find("keloCommand: {0}/bin/a x\nkeloCommand: {1}/bin/b\n"), std::string::npos)
        << ldif;
    EXPECT_NE(ldif.find("keloTag: NOPASSWD\n"), std::string::npos) << ldif;
    EXPECT_NE(ldif.find("keloUser: u\nkeloOption: lecture\n"), std::string::npos) << ldif;
    /* A value LDIF cannot carry as it is goes in base64. */
    EXPECT_NE(ldif.find("keloUser:: "), std::string::npos) << ldif;
}

} // namespace
