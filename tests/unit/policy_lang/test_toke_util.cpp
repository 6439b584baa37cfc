/*
 * Feeds raw token pieces to the lexer's text helpers and checks what they leave in yylval. The
 * strings there are on the heap and belong to the test, which frees them. Order matters because
 * append and fill_args add to what is already present: the pointer must be null, or a fill_cmnd
 * must come first, for a fresh start.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/lang/gram.h"

namespace
{

struct text_case {
    const char *in;
    const char *out;
};

std::string unescaped(const std::string &in)
{
    EXPECT_TRUE(fill_txt(in.data(), in.size(), 0));
    // Copied before the free, as yylval.string is the only owner of the text.
    std::string out = yylval.string;
    free(yylval.string);
    yylval.string = nullptr;
    return out;
}

} // namespace

TEST(TokenText, FillTxtUnescapes)
{
    const text_case cases[] = {
        {"plain", "plain"}, {"a\\x41b", "aAb"},
        {"\\x4g", "x4g"}, /* not two hex digits: only the backslash goes */
        {"\\x4", "x4"},     {"a\\,b", "a,b"},
        {"ab\\", "ab\\"}, /* a final backslash stays */
        {"\\\\", "\\"},     {"\\x7e\\x7E", "~~"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unescaped(c.in), c.out) << c.in;
}

TEST(TokenText, AppendCollectsAfterExistingText)
{
    yylval.string = nullptr;
    ASSERT_TRUE(append("ab", 2));
    // Each piece is unescaped by itself: the quote loses its backslash here, while the lone
    // backslash of the next piece is final and stays.
    ASSERT_TRUE(append("\\\"c", 3));
    ASSERT_TRUE(append("\\", 1));
    EXPECT_STREQ(yylval.string, "ab\"c\\");
    free(yylval.string);
    yylval.string = nullptr;
}

// Escaped blanks, tabs, commas, colons, equal signs and number signs lose the backslash; before an
// ordinary letter such as y, or at the end, it stays.
TEST(TokenText, FillCmndDropsOnlySeparatorEscapes)
{
    const text_case cases[] = {
        {"/bin/my\\ prog", "/bin/my prog"},
        {"/bin/x\\y", "/bin/x\\y"},
        {"/bin/a\\,b\\:c\\=d\\#e\\\tf", "/bin/a,b:c=d#e\tf"},
        {"/bin/x\\", "/bin/x\\"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(fill_cmnd(c.in, strlen(c.in)));
        EXPECT_STREQ(yylval.command.cmnd, c.out) << c.in;
        EXPECT_EQ(yylval.command.args, nullptr);
        free(yylval.command.cmnd);
    }
}

TEST(TokenText, FillArgsJoinsPiecesAndGrowsInSteps)
{
    // fill_cmnd leaves args null, which is how fill_args can tell the first piece from later ones.
    ASSERT_TRUE(fill_cmnd("/bin/x", 6));
    std::string first(100, 'a'), second(30, 'b');
    /* No blank before the first piece, even when asked for one. */
    ASSERT_TRUE(fill_args(first.data(), first.size(), true));
    ASSERT_TRUE(fill_args(second.data(), second.size(), true));
    ASSERT_TRUE(fill_args("c", 1, false));
    // 100 + 1 + 30 + 1 = 132 characters: one blank before the second piece and none before the
    // third, which did not ask for it.
    EXPECT_EQ(std::string(yylval.command.args), first + " " + second + "c");
    free(yylval.command.cmnd);
    free(yylval.command.args);

    /* A NUL byte in a piece is refused rather than silently cut. */
    ASSERT_TRUE(fill_cmnd("/bin/x", 6));
    ASSERT_TRUE(fill_args("ok", 2, false));
    // Resets parse_error, so the true value checked below comes from the refused piece.
    init_parser(nullptr, true);
    EXPECT_FALSE(fill_args("a\0b", 3, true));
    EXPECT_TRUE(parse_error);
    free(yylval.command.cmnd);
    free(yylval.command.args);
    init_parser(nullptr, true);
}

// The slash separates address and mask, and each may have its own double colon: fe80::1/ffff::
// passes with two, while 1::2::3 has both on one side and fails.
TEST(TokenText, Ipv6HasAtMostOneDoubleColonEachSide)
{
    const struct {
        const char *addr;
        bool valid;
    } cases[] = {
        {"::1", true},  {"fe80::1/ffff::", true}, {"fe80::1/64", true},      {"1::2::3", false},
        {":::", false}, {"::/::", true},          {"1:2:3:4:5:6:7:8", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ipv6_valid(c.addr), c.valid) << c.addr;
}
