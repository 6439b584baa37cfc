/*
 * The asciicast text: escapes, well-formed and ill-formed UTF-8, characters
 * split across chunks, the numbers and the lines; a large input checked
 * against the reference decoder.
 */
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/replay/cast_json.h"
#include "tests/unit/replay/cast_reference.h"

namespace
{
const std::string R = "\xef\xbf\xbd"; /* U+FFFD */

std::string convert(std::string_view bytes)
{
    cast_text t;
    std::string out;
    t.feed(bytes, out);
    t.finish(out);
    return out;
}

/* bytes fed in pieces of the given sizes (the rest in one piece), each piece's output apart. */
std::vector<std::string> pieces(std::string_view bytes, const std::vector<std::size_t> &sizes)
{
    cast_text t;
    std::vector<std::string> outs;
    for (std::size_t n : sizes) {
        outs.emplace_back();
        t.feed(bytes.substr(0, n), outs.back());
        bytes.remove_prefix(n);
    }
    outs.emplace_back();
    t.feed(bytes, outs.back());
    t.finish(outs.back());
    return outs;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &p : v)
        s += p;
    return s;
}

/* The converted text decodes to what the reference makes of the bytes. */
void expect_reference(std::string_view bytes, const std::string &json)
{
    std::u32string got;
    ASSERT_TRUE(cast_reference::unescape(json, got));
    EXPECT_TRUE(got == cast_reference::decode(bytes));
}

TEST(CastText, EscapesEveryControlCharacterAndNothingPrintable)
{
    for (int c = 0; c < 0x80; c++) {
        std::string in(1, static_cast<char>(c));
        std::string want = in;
        char u[7];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        if (c < 0x20 || c == 0x7f) want = u;
        if (c == '\b') want = "\\b";
        if (c == '\t') want = "\\t";
        if (c == '\n') want = "\\n";
        if (c == '\f') want = "\\f";
        if (c == '\r') want = "\\r";
        if (c == '"') want = "\\\"";
        if (c == '\\') want = "\\\\";
        EXPECT_EQ(convert(in), want) << "byte " << c;
    }
    /* C1 controls are characters of two bytes, escaped as well */
    for (unsigned cp = 0x80; cp <= 0x9f; cp++) {
        char u[7];
        std::snprintf(u, sizeof u, "\\u%04x", cp);
        EXPECT_EQ(convert(cast_reference::encode(cp)), u) << "U+" << std::hex << cp;
    }
    EXPECT_EQ(convert("\xe2\x80\xa8\xe2\x80\xa9"), "\\u2028\\u2029");
    EXPECT_EQ(convert("\x1b[1;31mHello\x1b[0m\r\n"), "\\u001b[1;31mHello\\u001b[0m\\r\\n");
}

TEST(CastText, KeepsWellFormedCharactersAsTheyAre)
{
    /* the first and last of each length and the edges of the surrogates */
    for (const char *s : {"\xc2\xa0", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                          "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
                          "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9d\x84\x9e"})
        EXPECT_EQ(convert(s), s);
}

TEST(CastText, ReplacesEachMaximalSubpartOfIllFormedBytes)
{
    struct {
        const char *in;
        std::string want;
    } cases[] = {
        {"\x80", R},
        {"\xbf", R},
        {"\xc0\xaf", R + R}, /* overlong "/" */
        {"\xc1\xbf", R + R},
        {"\xe0\x80\xaf", R + R + R}, /* overlong, three bytes */
        {"\xe0\x9f\xbf", R + R + R},
        {"\xed\xa0\x80", R + R + R}, /* a surrogate */
        {"\xed\xbf\xbf", R + R + R},
        {"\xf0\x80\x80\x80", R + R + R + R}, /* overlong, four bytes */
        {"\xf0\x8f\xbf\xbf", R + R + R + R},
        {"\xf4\x90\x80\x80", R + R + R + R}, /* above U+10FFFF */
        {"\xf5\x80\x80\x80", R + R + R + R},
        {"\xfe\xff", R + R},
        {"\xe2\x82"
         "A",
         R + "A"}, /* a character cut short */
        {"\xf0\x9f\x98"
         "A",
         R + "A"},
        {"\xc3(", R + "("},
        {"\xe2\x82", R}, /* cut short by the end */
        {"\xff\x1b", R + "\\u001b"},
        {"\xe2\xe2\x82\xac", R + "\xe2\x82\xac"}, /* a lead byte starts afresh */
        /* the example of the Unicode standard for this practice */
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(convert(c.in), c.want) << c.in;
        expect_reference(c.in, convert(c.in));
    }
}

TEST(CastText, WritesACharacterSplitAcrossChunksWholeWithTheLastOfIt)
{
    const std::string text = "a\xc3\xa9"
                             "b\xe2\x82\xac"
                             "c\xf0\x9f\x98\x80"
                             "d\xff\xe2\x82"
                             "e";
    const std::string whole = convert(text);
    for (std::size_t i = 0; i <= text.size(); i++) {
        for (std::size_t j = i; j <= text.size(); j++) {
            std::vector<std::string> out = pieces(text, {i, j - i});
            EXPECT_EQ(joined(out), whole) << i << " " << j;
            /* every piece of output stands on its own: no half characters */
            for (const std::string &p : out) {
                std::u32string cps;
                EXPECT_TRUE(cast_reference::unescape(p, cps)) << i << " " << j;
            }
        }
    }
    cast_text t;
    std::string out;
    t.feed("\xf0", out);
    t.feed("\x9f\x98", out);
    EXPECT_TRUE(t.holding());
    EXPECT_EQ(out, "");
    t.feed("\x80", out);
    EXPECT_FALSE(t.holding());
    EXPECT_EQ(out, "\xf0\x9f\x98\x80");
    /* held bytes the next chunk does not complete are one replacement */
    EXPECT_EQ(joined(pieces("\xe2\x82"
                            "A",
                            {2})),
              R + "A");
}

TEST(CastText, ConvertsALargeSessionInAnyPiecesAsTheReferenceDoes)
{
    /* mostly text, with leads, continuations and bytes that are never valid */
    std::mt19937 rng(20261221);
    const unsigned char alphabet[] = {'a',  ' ',  '\n', '\x1b', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0,
                                      0x9f, 0x98, 0x80, 0xed,   0xa0, 0xc0, 0xf5, 0xff, 0xbf, '"'};
    std::string bytes(8 << 20, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : alphabet[rng() % sizeof alphabet]);

    std::vector<std::size_t> sizes;
    for (std::size_t left = bytes.size(); left > 70000;) {
        std::size_t n = 1 + rng() % 65536;
        sizes.push_back(n);
        left -= n;
    }
    const std::string json = joined(pieces(bytes, sizes));
    EXPECT_EQ(json, convert(bytes));
    expect_reference(bytes, json);
}

TEST(CastString, QuotesAndEndsTheText)
{
    std::string out;
    cast_string("say \"hi\"\n\xe2\x82", out);
    EXPECT_EQ(out, "\"say \\\"hi\\\"\\n" + R + "\"");
}

TEST(CastTime, SixDecimalsTruncated)
{
    struct {
        std::uint64_t ns;
        const char *want;
    } cases[] = {
        {0, "0.000000"},
        {999, "0.000000"},
        {1000, "0.000001"},
        {1500000000, "1.500000"},
        {123456789012, "123.456789"},
        {UINT64_MAX, "18446744073.709551"},
    };
    for (const auto &c : cases) {
        std::string out;
        cast_time(c.ns, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(CastLines, HeaderAndEvent)
{
    std::string out;
    cast_header_line({80, 24, 1700000000, "/bin/echo \"hi\" \x1b"}, out);
    EXPECT_EQ(out, "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000, "
                   "\"command\": \"/bin/echo \\\"hi\\\" \\u001b\"}\n");
    out.clear();
    cast_header_line({1, 65535, 0, ""}, out);
    EXPECT_EQ(out, "{\"version\": 2, \"width\": 1, \"height\": 65535}\n");
    out.clear();
    cast_event_line(4050000000, 'o', "\\r\\n", out);
    EXPECT_EQ(out, "[4.050000, \"o\", \"\\r\\n\"]\n");
}
} // namespace
