/*
 * Runs policy text through the parser and compares a text dump of the resulting tree, the return
 * value and the recorded error line with expected values. Most inputs sit in one table; two
 * further tests follow the list pointers in the tree itself and read the message printed on
 * stderr. The parser leaves its tree in the globals userspecs and defaults, where it stays until
 * the next parse. A test must therefore look at a tree before it parses again, and the tests end
 * with init_parser to release the last one.
 */
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/parse.h"
#include "tests/unit/policy_lang/policy_test.h"

namespace
{

// The two numbers are independent. A syntax error the parser recovers from still gives result 0,
// as for "foo\n" with 0 and 1, while an error it cannot recover from gives result 1 as well as a
// line.
struct gram_case {
    const char *name;
    const char *in;
    const char *tree;
    int result;
    // Compared with errorlineno in the good cases too, so -1 is also the value the parser must
    // leave there when nothing went wrong.
    int errorline; /* -1: no error */
};

// In the expected dumps an asterisk after a list, as in [WORD("root")]*, marks a list shared with
// the entry before it, and [] is an empty one. A Defaults entry shows op=1 for a plain name or
// "=", op=0 for a negated name, and op=+ or op=- for "+=" and "-=". Aliases come out by name, not
// in input order: H is defined before C but printed after it. Input that fails keeps the complete
// statements around it, so a case can expect both a tree and an error line.
const gram_case gram_cases[] = {
    {"empty input", "", "", 0, -1},
    {"only comments and blank lines", "\n\n# c\n  # d\n", "", 0, -1},
    {"two rules on one line", "u ALL = ALL v ALL = ALL\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n    cmndspec ([] : []) {setenv=implied} ALL\n"
     "userspec [WORD(\"v\")]\n  privilege [ALL]\n    cmndspec ([] : []) {setenv=implied} ALL\n",
     0, -1},
    {"run-as list and tag flow down, a new run-as list replaces",
     "u ALL = (root) NOPASSWD: /bin/a, /bin/b, (bin) /bin/c\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n"
     "    cmndspec ([WORD(\"root\")] : []) {nopasswd=1} COMMAND(\"/bin/a\")\n"
     "    cmndspec ([WORD(\"root\")]* : []) {nopasswd=1} COMMAND(\"/bin/b\")\n"
     "    cmndspec ([WORD(\"bin\")] : []) {nopasswd=1} COMMAND(\"/bin/c\")\n",
     0, -1},
    {"the last tag wins", "u ALL = NOPASSWD: PASSWD: /bin/ls\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n"
     "    cmndspec ([] : []) {nopasswd=0} COMMAND(\"/bin/ls\")\n",
     0, -1},
    {"ALL implies setenv for itself only", "u ALL = ALL, /bin/x, !ALL\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n"
     "    cmndspec ([] : []) {setenv=implied} ALL\n"
     "    cmndspec ([] : []) {} COMMAND(\"/bin/x\")\n"
     "    cmndspec ([] : []) {} !ALL\n",
     0, -1},
    {"every tag inherits",
     "u ALL = (root) SETENV: /bin/a, NOEXEC: /bin/b, LOG_INPUT: LOG_OUTPUT: NOSETENV: /bin/c, "
     "NOLOG_INPUT: NOLOG_OUTPUT: EXEC: !ALL\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n"
     "    cmndspec ([WORD(\"root\")] : []) {setenv=1} COMMAND(\"/bin/a\")\n"
     "    cmndspec ([WORD(\"root\")]* : []) {noexec=1 setenv=1} COMMAND(\"/bin/b\")\n"
     "    cmndspec ([WORD(\"root\")]* : []) {noexec=1 setenv=0 log_input=1 log_output=1} "
     "COMMAND(\"/bin/c\")\n"
     "    cmndspec ([WORD(\"root\")]* : []) {noexec=0 setenv=0 log_input=0 log_output=0} !ALL\n",
     0, -1},
    {"group-only run-as and two privileges", "u h = (:g) /bin/x : h2 = (r:g2) /bin/y\n",
     "userspec [WORD(\"u\")]\n  privilege [WORD(\"h\")]\n"
     "    cmndspec ([] : [WORD(\"g\")]) {} COMMAND(\"/bin/x\")\n"
     "  privilege [WORD(\"h2\")]\n"
     "    cmndspec ([WORD(\"r\")] : [WORD(\"g2\")]) {} COMMAND(\"/bin/y\")\n",
     0, -1},
    {"member kinds and negation",
     "u,%g,+n,!ALL, #0 ALL,!h,+net,10.1.2.3 = (a, !b : c, !d) ALIAS1\n",
     "userspec [WORD(\"u\"), USERGROUP(\"%g\"), NETGROUP(\"+n\"), !ALL, WORD(\"#0\")]\n"
     "  privilege [ALL, !WORD(\"h\"), NETGROUP(\"+net\"), NTWKADDR(\"10.1.2.3\")]\n"
     "    cmndspec ([WORD(\"a\"), !WORD(\"b\")] : [WORD(\"c\"), !WORD(\"d\")]) {} "
     "ALIAS(\"ALIAS1\")\n",
     0, -1},
    {"Defaults entries share their binding", "Defaults:u !lecture, passwd_tries=3\n",
     "defaults DEFAULTS_USER [WORD(\"u\")] \"lecture\" op=0 null\n"
     "defaults DEFAULTS_USER [WORD(\"u\")]* \"passwd_tries\" op=1 \"3\"\n",
     0, -1},
    {"Defaults forms",
     "Defaults a, !b, c=1, d+=x, e-=y\nDefaults@h1,h2 x\nDefaults>r1 y\n"
     "Defaults!/bin/a,/bin/b z=1\n",
     "defaults DEFAULTS [] \"a\" op=1 null\n"
     "defaults DEFAULTS [] \"b\" op=0 null\n"
     "defaults DEFAULTS [] \"c\" op=1 \"1\"\n"
     "defaults DEFAULTS [] \"d\" op=+ \"x\"\n"
     "defaults DEFAULTS [] \"e\" op=- \"y\"\n"
     "defaults DEFAULTS_HOST [WORD(\"h1\"), WORD(\"h2\")] \"x\" op=1 null\n"
     "defaults DEFAULTS_RUNAS [WORD(\"r1\")] \"y\" op=1 null\n"
     "defaults DEFAULTS_CMND [COMMAND(\"/bin/a\"), COMMAND(\"/bin/b\")] \"z\" op=1 \"1\"\n",
     0, -1},
    {"aliases of every kind",
     "User_Alias A = x, %g : B = y\nHost_Alias H = 10.0.0.0/8\nCmnd_Alias C = /bin/sh -c *\n"
     "Runas_Alias R = root\n",
     "alias USERALIAS \"A\" = [WORD(\"x\"), USERGROUP(\"%g\")]\n"
     "alias USERALIAS \"B\" = [WORD(\"y\")]\n"
     "alias CMNDALIAS \"C\" = [COMMAND(\"/bin/sh\", \"-c *\")]\n"
     "alias HOSTALIAS \"H\" = [NTWKADDR(\"10.0.0.0/8\")]\n"
     "alias RUNASALIAS \"R\" = [WORD(\"root\")]\n",
     0, -1},
    {"syntax error at the end of a line", "foo\n", "", 0, 1},
    {"syntax error on a last line without its newline", "foo", "", 0, 1},
    {"syntax error at the end of input abandons", "foo \"bar", "", 1, 1},
    {"recovery builds later lines", "foo\nu ALL = ALL\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n    cmndspec ([] : []) {setenv=implied} ALL\n", 0,
     1},
    {"the first error is the one recorded", "x\ny\nu ALL=ALL\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n    cmndspec ([] : []) {setenv=implied} ALL\n", 0,
     1},
    {"Defaults alone", "Defaults\n", "", 0, 1},
    {"run-as part without a command", "u ALL = (ALL) ALL, (root)\n", "", 0, 1},
    {"lexer error mid-line is reported on its line", "\nu ALL = \"\"\nv ALL = ALL\n",
     "userspec [WORD(\"v\")]\n  privilege [ALL]\n    cmndspec ([] : []) {setenv=implied} ALL\n", 0,
     2},
    {"error after a continued line", "u ALL = \\\n  , /bin/x\n", "", 0, 2},
    {"duplicate alias keeps the first and skips the line",
     "User_Alias A = x\nUser_Alias A = y : B = z\n", "alias USERALIAS \"A\" = [WORD(\"x\")]\n", 0,
     2},
    {"statement after a completed line is kept", "u ALL = ALL\nfoo bar\n",
     "userspec [WORD(\"u\")]\n  privilege [ALL]\n    cmndspec ([] : []) {setenv=implied} ALL\n", 0,
     2},
};

} // namespace

TEST(Grammar, TreeTable)
{
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed
    // name tells which case it was.
    for (const auto &c : gram_cases) {
        parsed p = parse_text(c.in);
        EXPECT_EQ(p.tree, c.tree) << c.name;
        EXPECT_EQ(p.r.result, c.result) << c.name;
        EXPECT_EQ(p.r.parse_error, c.errorline != -1) << c.name;
        EXPECT_EQ(p.r.errorlineno, c.errorline) << c.name;
    }
    // Earlier trees went away with the parse that followed them; the last one has no successor and
    // is released here.
    init_parser(nullptr, true);
}

// The dump can only print a mark for a shared list, so this test compares the member pointers
// themselves.
TEST(Grammar, SharedListsAreTheSameMembers)
{
    // The commands /bin/a and /bin/b share the list (root), /bin/c brings its own, and the two
    // Defaults entries share the binding alice,bob.
    parse_text("u ALL = (root) /bin/a, /bin/b, (bin) /bin/c\nDefaults:alice,bob a, b=1\n");
    const struct cmndspec *a = userspecs.first->privileges.first->cmndlist.first;
    const struct cmndspec *b = a->next, *c = b->next;
    EXPECT_EQ(a->runasuserlist.first, b->runasuserlist.first);
    EXPECT_EQ(a->runasuserlist.last, b->runasuserlist.last);
    // A new run-as list must start a list of its own. If it were added to the shared one, /bin/a
    // and /bin/b would change their run-as users too.
    EXPECT_NE(b->runasuserlist.first, c->runasuserlist.first);
    const struct defaults *d1 = defaults.first, *d2 = d1->next;
    EXPECT_EQ(d1->binding.first, d2->binding.first);
    EXPECT_EQ(d1->binding.last, d2->binding.last);
    // The binding has two members, so first and last differ and the two comparisons above check
    // separate pointers.
    EXPECT_NE(d1->binding.first, d1->binding.last);
    /* The teardown must free every shared list exactly once (checked by ASan). */
    init_parser(nullptr, true);
    // After the teardown the heads are null, so nothing can still reach the freed members through
    // the globals.
    EXPECT_EQ(userspecs.first, nullptr);
    EXPECT_EQ(defaults.first, nullptr);
}

// parse_text is quiet, so this test calls dump_parse_file itself, with false, to get the message
// on stderr.
TEST(Grammar, ErrorMessageNamesFileAndLine)
{
    ScratchDir dir;
    std::string path = dir.write("policy", "u ALL = ALL\nfoo\n");
    // The capture must begin before the parse and be fetched right after it, because
    // GetCapturedStderr also ends the capture and puts stderr back.
    testing::internal::CaptureStderr();
    struct dump_result r = dump_parse_file(path.c_str(), false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.parse_error);
    EXPECT_EQ(r.errorfile, path);
    EXPECT_NE(err.find(">>> " + path + ": syntax error near line 2 <<<"), std::string::npos) << err;
    init_parser(nullptr, true);
}
