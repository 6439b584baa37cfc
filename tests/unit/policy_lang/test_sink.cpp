/*
 * The parse sink: statements a program consumes as they are parsed never
 * reach the tree, and the arena they were built in is reused without
 * touching the aliases defined between them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "tests/unit/policy_lang/policy_test.h"

namespace
{

struct seen_statement {
    std::string what; /* the first user, or the first Defaults variable */
    std::string file;
    int line;
};

std::vector<seen_statement> seen;
// What the rule and Defaults hooks return: true takes the statement, so it stays out of the tree,
// and false leaves it to the parser to keep.
bool consume = true;

// Records the place at once and copies the file name, because both globals move on as parsing
// continues.
void note(const std::string &what)
{
    int line = last_token_eol ? kelolineno - 1 : kelolineno;
    seen.push_back({what, keloers != nullptr ? keloers : "", line});
}

bool on_userspec(const struct userspec *us)
{
    // A member for ALL carries no name, so the word is supplied here.
    const struct member *m = us->users.first;
    note(m->name != nullptr ? m->name : "ALL");
    return consume;
}

// One Defaults line arrives as a single chain, so a line that sets several variables yields one
// record, under its first variable.
bool on_defaults(const struct defaults *chain)
{
    note(chain->var);
    return consume;
}

std::vector<std::string> aliases_seen;

/* Takes every alias; the second of a name (whatever its kind) is a duplicate. */
enum sink_alias on_alias(const char *name, int, const struct member *members)
{
    // The members are turned into text during the call, so nothing recorded here points into the
    // parser's memory. An entry looks like A WORD("x") ALIAS("B").
    std::string entry = name;
    for (const struct member *m = members; m != nullptr; m = m->next)
        entry += " " + dump_member(m);
    // The name is the part of an entry before the first blank. A duplicate returns before anything
    // is recorded, so it shows up in neither aliases_seen nor seen.
    for (const std::string &known : aliases_seen)
        if (known.substr(0, known.find(' ')) == name) return SINK_ALIAS_DUPLICATE;
    aliases_seen.push_back(entry);
    note(name);
    return SINK_ALIAS_TAKEN;
}

// A null hook leaves that kind of statement to the tree, so with this sink aliases are still
// stored as usual.
const struct parse_sink both = {on_userspec, on_defaults, nullptr};
const struct parse_sink rules_only = {on_userspec, nullptr, nullptr};
const struct parse_sink everything = {on_userspec, on_defaults, on_alias};

class Sink : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        seen.clear();
        aliases_seen.clear();
        consume = true;
    }
    // parse_sink is global; left set, it would be called by the parses of later tests.
    void TearDown() override
    {
        parse_sink = nullptr;
        init_parser(nullptr, true);
    }
    ScratchDir dir;
};

} // namespace

TEST_F(Sink, ConsumedStatementsAreSeenWithTheirPlaceAndNeverReachTheTree)
{
    std::string inc = dir.write("inc", "carol ALL = ALL\n");
    std::string main = dir.write("keloers", "alice ALL = ALL\n"
                                            "Defaults:alice !lecture, passwd_tries=2\n"
                                            "User_Alias ADMINS = bob\n"
                                            "#include " +
                                                inc +
                                                "\n"
                                                "bob ALL = (root) /bin/ls, \\\n"
                                                "  /bin/cat\n");
    // The sink has to be in place before the parse starts, since the hooks run while the file is
    // being read.
    parse_sink = &both;
    parsed p = parse_path(main);

    EXPECT_EQ(p.status, "result=0\n");
    EXPECT_EQ(p.tree, "alias USERALIAS \"ADMINS\" = [WORD(\"bob\")]\n");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].what, "alice");
    EXPECT_EQ(seen[0].line, 1);
    EXPECT_EQ(seen[1].what, "lecture");
    EXPECT_EQ(seen[1].line, 2);
    EXPECT_EQ(seen[2].what, "carol");
    EXPECT_EQ(seen[2].file, inc);
    EXPECT_EQ(seen[2].line, 1);
    EXPECT_EQ(seen[3].what, "bob");
    EXPECT_EQ(seen[3].file, main);
    EXPECT_EQ(seen[3].line, 6);
}

TEST_F(Sink, AStatementTheSinkDeclinesIsKeptAsWithoutOne)
{
    std::string text = "alice ALL = ALL\nDefaults env_reset\nbob h = /bin/ls\n";
    parsed plain = parse_text(text);
    consume = false;
    parse_sink = &both;
    parsed seen_only = parse_text(text);
    EXPECT_EQ(seen_only.tree, plain.tree);
    // Two rules and one Defaults line. The first parse ran without a sink and added nothing.
    EXPECT_EQ(seen.size(), 3u);

    /* A sink without a Defaults hook keeps every Defaults line. */
    consume = true;
    parse_sink = &rules_only;
    parsed rules_gone = parse_text(text);
    EXPECT_EQ(rules_gone.tree, "defaults DEFAULTS [] \"env_reset\" op=1 null\n");
}

/*
 * Many consumed statements between alias definitions cross the arena's
 * block boundaries; every alias must still hold exactly its members (a
 * rewind that freed or reused their memory shows here, and under the
 * address sanitizer as a use after free).
 */
TEST_F(Sink, AliasesSurviveTheReuseOfTheArena)
{
    std::string text;
    constexpr int blocks = 3000;
    // Each round writes eight lines: one alias, five rules, one Defaults line and one syntax
    // error. The sink sees the rules and the Defaults line, six per round and 18000 in all, which
    // also proves that parsing resumes after each error.
    for (int i = 0; i < blocks; i++) {
        text += "User_Alias A" + std::to_string(i) + " = u" + std::to_string(i) + ", %g" +
                std::to_string(i) + "\n";
        for (int j = 0; j < 5; j++)
            text += "user" + std::to_string(i) + " host" + std::to_string(j) +
                    " = (root) NOPASSWD: /usr/bin/long/path/to/command" + std::to_string(j) +
                    " --with arguments and more arguments\n";
        text += "Defaults:user" + std::to_string(i) + " env_keep += \"A B C D E F\"\n";
        text += "this is a syntax error\n";
    }
    parse_sink = &both;
    parsed p = parse_text(text);
    EXPECT_EQ(seen.size(), static_cast<size_t>(blocks) * 6);

    for (int i = 0; i < blocks; i++) {
        std::string name = "A" + std::to_string(i);
        struct alias *a = alias_find(name.c_str(), USERALIAS);
        ASSERT_NE(a, nullptr) << name;
        ASSERT_NE(a->members.first, nullptr);
        // Names and members carry the round number, so memory reused by a later round would show a
        // wrong number here. The first and last members are both checked to cover the two ends of
        // the list.
        EXPECT_EQ(dump_member(a->members.first), "WORD(\"u" + std::to_string(i) + "\")");
        EXPECT_EQ(dump_member(a->members.last), "USERGROUP(\"%g" + std::to_string(i) + "\")");
    }
}

TEST_F(Sink, AliasesTheSinkTakesStayOutOfTheTreeAndItsDuplicatesAreRefused)
{
    std::string text = "User_Alias A = x, B : B = %g\n"
                       "alice ALL = ALL\n"
                       "Host_Alias A = h1\n"
                       "Cmnd_Alias C = /bin/ls -l, /bin/cat\n";
    parse_sink = &everything;
    parsed p = parse_text(text);
    EXPECT_EQ(p.tree, "");
    EXPECT_TRUE(p.r.parse_error);
    EXPECT_EQ(p.r.errorlineno, 3);
    std::vector<std::string> want = {"A WORD(\"x\") ALIAS(\"B\")", "B USERGROUP(\"%g\")",
                                     "C COMMAND(\"/bin/ls\", \"-l\") COMMAND(\"/bin/cat\")"};
    EXPECT_EQ(aliases_seen, want);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].what, "alice");
    EXPECT_EQ(seen[3].line, 4);
}
