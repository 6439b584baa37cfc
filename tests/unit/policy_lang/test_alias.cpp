/*
 * Exercises the alias table first through direct calls to alias_add, alias_find, alias_apply and
 * alias_remove, then through parsed policy text. The table and the pass counter alias_seqno are
 * global, so the fixture resets the parser before and after each of its tests. A successful
 * alias_find marks the alias as seen in the current pass, and a second find in that pass fails.
 * The tests therefore move alias_seqno on before they look an alias up afresh.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/alias.h"
#include "common/alloc.h"
#include "plugins/keloers/lang/parse.h"
#include "tests/tools/keloers_dump.h"
#include "tests/unit/policy_lang/policy_test.h"

namespace
{

// Builds a member chain for alias_add: the first name becomes the head and later ones are appended
// to it, so the order of the list is kept. An empty list gives null. Names are duplicated with
// estrdup so that the members never point at string literals.
struct member *words(std::initializer_list<const char *> names)
{
    struct member *chain = nullptr;
    for (const char *n : names) {
        struct member *m = new_member(estrdup(n), WORD);
        if (chain == nullptr)
            chain = m;
        else
            list_append(chain, m);
    }
    return chain;
}

class Alias : public ::testing::Test
{
  protected:
    void SetUp() override { init_parser(nullptr, true); }
    void TearDown() override { init_parser(nullptr, true); }
};

} // namespace

TEST_F(Alias, SameNameDifferentKindsAreDistinct)
{
    EXPECT_TRUE(no_aliases());
    EXPECT_EQ(alias_add(estrdup("FOO"), HOSTALIAS, words({"a"})), nullptr);
    EXPECT_FALSE(no_aliases());
    EXPECT_EQ(alias_add(estrdup("FOO"), USERALIAS, words({"b"})), nullptr);
    // An alias can be found once per pass. Moving the counter on makes each lookup below the first
    // of its pass, and since the two kinds are separate aliases, finding one does not use up the
    // other.
    alias_seqno++;
    struct alias *h = alias_find("FOO", HOSTALIAS);
    struct alias *u = alias_find("FOO", USERALIAS);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(h, u);
    EXPECT_STREQ(h->members.first->name, "a");
    EXPECT_STREQ(u->members.first->name, "b");
}

TEST_F(Alias, DuplicateIsRefusedAndFirstDefinitionStays)
{
    EXPECT_EQ(alias_add(estrdup("FOO"), USERALIAS, words({"a"})), nullptr);
    const char *msg = alias_add(estrdup("FOO"), USERALIAS, words({"b", "c"}));
    ASSERT_NE(msg, nullptr);
    // Success is a null return and failure is the message text itself, so the exact wording is
    // part of what callers see.
    EXPECT_STREQ(msg, "Alias `FOO' already defined");
    alias_seqno++;
    struct alias *a = alias_find("FOO", USERALIAS);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->members.first->name, "a");
    // Head and tail being the same member shows that the list still has one entry: neither "b" nor
    // "c" was merged into the first definition.
    EXPECT_EQ(a->members.first, a->members.last);
}

TEST_F(Alias, PassStampRefusesSecondLookUpForEveryCounterValue)
{
    /* Around the 16-bit boundary, the 32-bit wrap and the counter's start. */
    for (unsigned pass :
         {0U, 1U, 0xffffU, 0x10000U, 0x10001U, 0x7fffffffU, 0xfffffffeU, 0xffffffffU}) {
        // A fresh table for each value keeps the mark left by the previous round from affecting
        // this one.
        init_parser(nullptr, true);
        ASSERT_EQ(alias_add(estrdup("FOO"), CMNDALIAS, words({"x"})), nullptr);
        // A mark kept in 16 bits would store 0x10000 as 0, no longer match the counter on the
        // second lookup and so miss the loop. The values are chosen to expose that kind of
        // truncation.
        alias_seqno = pass;
        errno = 0;
        EXPECT_NE(alias_find("FOO", CMNDALIAS), nullptr) << pass;
        errno = 0;
        EXPECT_EQ(alias_find("FOO", CMNDALIAS), nullptr) << pass;
        EXPECT_EQ(errno, ELOOP) << pass;
        // For 0xffffffff this wraps to 0, and the alias must still count as unseen in the new
        // pass.
        alias_seqno++;
        EXPECT_NE(alias_find("FOO", CMNDALIAS), nullptr) << pass;
    }
    // ENOENT tells an absent alias from one already seen in this pass, which gives ELOOP. FOO
    // exists only as a CMNDALIAS, so asking for it as a HOSTALIAS is also a plain miss.
    errno = 0;
    EXPECT_EQ(alias_find("BAR", CMNDALIAS), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(alias_find("FOO", HOSTALIAS), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Alias, ApplyVisitsByNameThenKind)
{
    ASSERT_EQ(alias_add(estrdup("B"), HOSTALIAS, words({"h"})), nullptr);
    ASSERT_EQ(alias_add(estrdup("A"), CMNDALIAS, words({"c"})), nullptr);
    ASSERT_EQ(alias_add(estrdup("B"), USERALIAS, words({"u"})), nullptr);
    std::vector<std::string> seen;
    alias_apply(
        [](void *v, void *c) {
            auto *a = static_cast<struct alias *>(v);
            static_cast<std::vector<std::string> *>(c)->push_back(std::string(a->name) + "/" +
                                                                  std::to_string(a->type));
            return 0;
        },
        &seen);
    // A comes first although it was added second and its kind number, 282, lies between those of
    // the two Bs: the name decides, and the kind only breaks ties. The numbers are the raw values
    // of the kind constants, so renumbering those changes this expectation.
    EXPECT_EQ(seen, (std::vector<std::string>{"A/282", "B/281", "B/283"}));
}

TEST_F(Alias, RemoveHandsTheAliasToTheCaller)
{
    ASSERT_EQ(alias_add(estrdup("FOO"), RUNASALIAS, words({"root", "bin"})), nullptr);
    struct alias *a = alias_remove("FOO", RUNASALIAS);
    ASSERT_NE(a, nullptr);
    alias_seqno++;
    errno = 0;
    EXPECT_EQ(alias_find("FOO", RUNASALIAS), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(no_aliases());
    EXPECT_STREQ(a->members.last->name, "bin");
    alias_free(a);
    // A second removal must report a miss rather than hand back the alias just freed.
    errno = 0;
    EXPECT_EQ(alias_remove("FOO", RUNASALIAS), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

/*
 * A removed alias belongs to the caller: it and its members stay readable
 * after the tree they were parsed into is gone, until alias_free.
 */
TEST_F(Alias, RemovedAliasOutlivesTheTree)
{
    struct {
        const char *text;
        const char *name;
        int type;
        const char *members;
    } cases[] = {
        {"User_Alias ADMINS = root, %keloadm, !bin\n", "ADMINS", USERALIAS,
         "WORD(\"root\") USERGROUP(\"%keloadm\") !WORD(\"bin\") "},
        {"Cmnd_Alias TOOLS = /bin/ls -l \"a b\", !/bin/rm, /usr/bin/id\n", "TOOLS", CMNDALIAS,
         "COMMAND(\"/bin/ls\", \"-l \\\"a b\\\"\") !COMMAND(\"/bin/rm\") "
         "COMMAND(\"/usr/bin/id\") "},
        {"Host_Alias ANY = ALL\n", "ANY", HOSTALIAS, "ALL "},
    };
    for (const auto &c : cases) {
        parsed p = parse_text(c.text);
        ASSERT_EQ(p.r.result, 0) << c.text;
        ASSERT_FALSE(p.r.parse_error) << c.text;
        // The removal has to come before the next parse, while the alias is still in the table.
        struct alias *a = alias_remove(c.name, c.type);
        ASSERT_NE(a, nullptr) << c.text;
        /* The next parse frees the old tree and everything in it. */
        init_parser(nullptr, true);
        (void)parse_text("Host_Alias OTHER = somewhere, elsewhere\n");
        // Each dumped member is followed by a space, which is why the expected strings end in one.
        std::string members;
        for (const struct member *m = a->members.first; m != nullptr; m = m->next)
            members += dump_member(m) + " ";
        EXPECT_STREQ(a->name, c.name);
        EXPECT_EQ(a->type, c.type);
        EXPECT_EQ(members, c.members) << c.text;
        // The tail pointer is checked apart from the walk, which follows next only and would not
        // notice a stale tail.
        ASSERT_NE(a->members.last, nullptr);
        EXPECT_EQ(a->members.last->next, nullptr);
        alias_free(a);
    }
}

TEST(AliasParse, DuplicateOnALineSkipsTheRestOfIt)
{
    parsed p = parse_text("User_Alias A = x\nUser_Alias A = y : B = z\nUser_Alias C = w\n");
    EXPECT_EQ(p.tree, "alias USERALIAS \"A\" = [WORD(\"x\")]\n"
                      "alias USERALIAS \"C\" = [WORD(\"w\")]\n");
    EXPECT_EQ(p.r.result, 0);
    EXPECT_TRUE(p.r.parse_error);
    EXPECT_EQ(p.r.errorlineno, 2);
}
