#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alias.h"
#include "alloc.h"
#include "parse.h"
#include "policy_test.h"

namespace
{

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
    EXPECT_STREQ(msg, "Alias `FOO' already defined");
    alias_seqno++;
    struct alias *a = alias_find("FOO", USERALIAS);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->members.first->name, "a");
    EXPECT_EQ(a->members.first, a->members.last);
}

TEST_F(Alias, PassStampRefusesSecondLookUpForEveryCounterValue)
{
    /* Around the 16-bit boundary, the 32-bit wrap and the counter's start. */
    for (unsigned pass :
         {0U, 1U, 0xffffU, 0x10000U, 0x10001U, 0x7fffffffU, 0xfffffffeU, 0xffffffffU}) {
        init_parser(nullptr, true);
        ASSERT_EQ(alias_add(estrdup("FOO"), CMNDALIAS, words({"x"})), nullptr);
        alias_seqno = pass;
        errno = 0;
        EXPECT_NE(alias_find("FOO", CMNDALIAS), nullptr) << pass;
        errno = 0;
        EXPECT_EQ(alias_find("FOO", CMNDALIAS), nullptr) << pass;
        EXPECT_EQ(errno, ELOOP) << pass;
        alias_seqno++;
        EXPECT_NE(alias_find("FOO", CMNDALIAS), nullptr) << pass;
    }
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
    errno = 0;
    EXPECT_EQ(alias_remove("FOO", RUNASALIAS), nullptr);
    EXPECT_EQ(errno, ENOENT);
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
