/*
 * Hostile input: whatever the bytes, a parse ends with a tree or a clear
 * error, never a crash, a hang or a leak (the sanitizer build checks the
 * last two).
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/parse.h"
#include "tests/unit/policy_lang/policy_test.h"

namespace
{

// Accepts a finished parse (0) or an abandoned one (1); yyparse's third result, 2, stands for
// exhausted memory and fails. The reverse of the check below is not demanded, since a parse can
// recover from a syntax error and still end with 0.
void expect_sane(const parsed &p, const std::string &what)
{
    EXPECT_TRUE(p.r.result == 0 || p.r.result == 1) << what;
    /* An abandoned parse always says why. */
    if (p.r.result == 1) {
        EXPECT_TRUE(p.r.parse_error) << what;
    }
}

} // namespace

TEST(Robust, RandomBytes)
{
    // The fixed seed makes each run produce the same texts, so a round number in a failure message
    // is enough to find its input again. Lengths run from 0 to 599, which includes the empty text.
    std::mt19937 rng(42);
    for (int round = 0; round < 300; round++) {
        std::string text(rng() % 600, '\0');
        for (char &c : text)
            c = static_cast<char>(rng());
        expect_sane(parse_text(text), "round " + std::to_string(round));
    }
    // Resets what the last round left in the parser's global state, so the next test does not
    // start from it.
    init_parser(nullptr, true);
}

// Each text joins 0 to 39 pieces. The last piece is built with an explicit length because a plain
// "\0" literal would convert to an empty string and no NUL would ever be tried.
TEST(Robust, RandomPolicyFragments)
{
    /* Plausible pieces in random order reach far more lexer states than raw bytes. */
    const std::vector<std::string> pieces = {"Defaults",
                                             "Defaults:",
                                             "Defaults!",
                                             "Defaults@",
                                             "Defaults>",
                                             " ",
                                             "\t",
                                             "\n",
                                             "\\\n",
                                             "\"",
                                             "\\",
                                             ",",
                                             ":",
                                             "=",
                                             "+=",
                                             "-=",
                                             "!",
                                             "(",
                                             ")",
                                             "#",
                                             "#include /nonexistent\n",
                                             "ALL",
                                             "FOO",
                                             "u",
                                             "%g",
                                             "+n",
                                             "/bin/ls",
                                             "keloedit",
                                             "-l",
                                             "10.0.0.1/8",
                                             "::1",
                                             "NOPASSWD:",
                                             "User_Alias",
                                             "Cmnd_Alias",
                                             "x=1",
                                             "\\x41",
                                             "#12",
                                             std::string("\0", 1)};
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        std::string text;
        for (int n = static_cast<int>(rng() % 40); n > 0; n--)
            text += pieces[rng() % pieces.size()];
        expect_sane(parse_text(text), text);
    }
    init_parser(nullptr, true);
}

TEST(Robust, NulBytesEverywhere)
{
    std::string base = "Defaults:u a=\"b\", c\nu ALL = (root) /bin/ls -l\n";
    // The bound is inclusive, so the NUL goes before each byte and finally after the closing
    // newline: 47 positions for the 46 bytes of base.
    for (size_t i = 0; i <= base.size(); i++) {
        std::string text = base;
        text.insert(i, 1, '\0');
        expect_sane(parse_text(text), "NUL at " + std::to_string(i));
    }
    init_parser(nullptr, true);
}

TEST(Robust, MegabyteLines)
{
    // 1 << 20 is 1048576 bytes, placed in turn in a user name, an argument, a command path, a
    // quoted value and a comment. The last two cases repeat an operator instead: the open
    // parentheses must end in an error, while the long run of negations must be accepted.
    const std::string mb(1 << 20, 'a');
    struct {
        std::string text;
        bool error;
    } cases[] = {
        {mb + " ALL = ALL\n", false},
        {"u ALL = /bin/echo " + mb + "\n", false},
        {"u ALL = /bin/" + mb + "\n", false},
        {"Defaults x=\"" + mb + "\"\n", false},
        {"# " + mb + "\n", false},
        {std::string(1 << 20, '(') + "\n", true},
        {std::string(1 << 20, '!') + "ALL ALL = ALL\n", false},
    };
    for (const auto &c : cases) {
        parsed p = parse_text(c.text);
        // Only the first 20 characters identify the case, or a failure would print a megabyte.
        expect_sane(p, c.text.substr(0, 20));
        EXPECT_EQ(p.r.parse_error, c.error) << c.text.substr(0, 20);
    }

    /* Arguments arrive in many pieces; their string must hold them all. */
    std::string args;
    // The arguments are numbered a0 to a49999, so a piece that is lost, repeated or out of order
    // changes the result, which a run of equal letters might hide.
    for (int i = 0; i < 50000; i++)
        args += " a" + std::to_string(i);
    parse_text("u ALL = /bin/echo" + args + "\n");
    ASSERT_NE(userspecs.first, nullptr);
    // The first blank of args separates the command from its arguments and is not part of them,
    // hence substr(1).
    EXPECT_EQ(
        std::string(member_command(userspecs.first->privileges.first->cmndlist.first->cmnd)->args),
        args.substr(1));
    init_parser(nullptr, true);
}

// A parser that kept every user on its stack until the list ended would need a depth of about
// 100000. The walk along next then shows that no member was dropped on the way.
TEST(Robust, LongListsKeepTheParserStackShallow)
{
    std::string users = "u0";
    for (int i = 1; i < 100000; i++)
        users += ",u" + std::to_string(i);
    parsed p = parse_text(users + " ALL = /bin/a, /bin/b : h = ALL\n");
    EXPECT_FALSE(p.r.parse_error);
    size_t n = 0;
    for (const struct member *m = userspecs.first->users.first; m != nullptr; m = m->next)
        n++;
    EXPECT_EQ(n, 100000U);
    init_parser(nullptr, true);
}

TEST(Robust, RepeatedParsesStartClean)
{
    /* An abandoned parse inside a quoted string or a command must not leak into the next. */
    const char *texts[] = {"u ALL = \"abc", "u ALL = /bin/ls -l",
                           "Defaults x=", "Defaults:", "foo"};
    // The first parse's result is ignored, as only its leftovers matter. The loop does not call
    // init_parser between the two parses, so a clean start must come from parsing again. Comparing
    // the whole tree also catches a stale piece that raises no error.
    for (const char *t : texts) {
        parse_text(t);
        parsed p = parse_text("u ALL = ALL\n");
        EXPECT_FALSE(p.r.parse_error) << t;
        EXPECT_EQ(p.tree, "userspec [WORD(\"u\")]\n  privilege [ALL]\n"
                          "    cmndspec ([] : []) {setenv=implied} ALL\n")
            << t;
    }
    init_parser(nullptr, true);
}
