/*
 * Checks the event writer by a round trip: bytes go into an event_json, finish gives the text, the
 * strict reader json_object takes it apart, and read_back undoes the base64 form where it was
 * used. A fixed table covers known awkward inputs, and a seeded generator covers many more. Both
 * also pass the raw output through expect_inert, because text can be valid JSON and still hold
 * bytes that a terminal obeys. The last tests pin exact output and the strictness of the base64
 * decoder.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "plugins/keloers/events/event_json.h"
#include "tests/unit/events/json_check.h"

namespace
{
using namespace std::string_literals;

/* The bytes a reader gets back for key, from "key" or "key64". */
std::string read_back(const std::map<std::string, json_member> &m, const std::string &key)
{
    auto it = m.find(key);
    if (it != m.end()) return it->second.text;
    it = m.find(key + "64");
    EXPECT_NE(it, m.end()) << key;
    if (it == m.end()) return "(missing)";
    std::string bytes;
    EXPECT_TRUE(event_unbase64(it->second.text, bytes)) << it->second.text;
    return bytes;
}

/* Nothing a terminal or a line-based reader acts on, raw. */
void expect_inert(const std::string &json)
{
    for (std::size_t i = 0; i < json.size(); i++) {
        const auto c = static_cast<unsigned char>(json[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << "raw control byte at " << i;
        // U+0080 to U+009F are c2 80 to c2 9f in UTF-8, while c2 a0 and above are printable or
        // spacing characters and may pass.
        if (c == 0xc2 && i + 1 < json.size()) {
            ASSERT_FALSE(static_cast<unsigned char>(json[i + 1]) < 0xa0) << "raw C1 at " << i;
        }
        if (c == 0xe2 && i + 2 < json.size() && json[i + 1] == '\x80') {
            ASSERT_FALSE(json[i + 2] == '\xa8' || json[i + 2] == '\xa9') << "raw U+2028/9";
        }
    }
}

struct hostile_case {
    const char *what;
    std::string bytes;
    bool as_string; /* travels as a JSON string (else as base64) */
};

// The expected forms follow two conditions: valid UTF-8, and escapes that cost no more than
// base64. The longer escape text has 21 bytes, so 28 characters in base64 but 26 with one
// six-character escape: a string. The dense C1 text has 6 bytes, 8 in base64 against 14 escaped:
// base64.
const hostile_case cases[] = {
    {"empty", "", true},
    {"plain", "alice", true},
    {"newline and tab", "a\nb\tc", true},
    {"quotes and backslashes", "say \"hi\" \\ bye", true},
    {"an escape in a longer text", "ls --color \x1b[0m today", true},
    {"escape sequences", "ls \x1b[2J\x1b]0;owned\x07", false},
    {"many controls", "\x01\x02\x03\x04\x05\x06", false},
    {"DEL", "delete\x7fkey", true},
    {"C1 as UTF-8", "text \xc2\x85 and more text", true},
    {"C1 as UTF-8, dense", "x\xc2\x85y\xc2\x9b", false},
    {"line separator", "line\xe2\x80\xa8next paragraph", true},
    {"line and paragraph separators, dense",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     false},
    {"valid multibyte", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},
    {"a lone high byte", "caf\xe9", false},
    {"overlong slash", "\xc0\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"past U+10FFFF", "\xf4\x90\x80\x80", false},
    {"cut short", "\xe2\x82", false},
    {"NUL", "a\0b"s, false},
    {"raw C1 byte",
     "\x9b"
     "31m",
     false},
};

class HostileBytes : public ::testing::TestWithParam<hostile_case>
{
};

TEST_P(HostileBytes, ComeBackExactlyAndInert)
{
    const hostile_case &c = GetParam();
    event_json ev;
    ev.bytes("cwd", c.bytes);
    // The second item needs no encoding itself, so it shows whether one awkward item moves the
    // entire list to base64.
    ev.list("args", {c.bytes, "plain"});
    const std::string json = ev.finish();
    expect_inert(json);
    std::map<std::string, json_member> m;
    ASSERT_TRUE(json_object(json, m)) << json;
    EXPECT_EQ(m.count("cwd") == 1, c.as_string) << json;
    EXPECT_EQ(read_back(m, "cwd"), c.bytes);
    /* A list goes in one form: all strings, or all base64. */
    const bool listed_plain = m.count("args") == 1;
    EXPECT_EQ(listed_plain, c.as_string);
    const json_member &args = m[listed_plain ? "args" : "args64"];
    // The lookup above creates an empty member when the key is missing, so this check must come
    // before the items are indexed.
    ASSERT_EQ(args.items.size(), 2u);
    std::string first = args.items[0], second = args.items[1];
    if (!listed_plain) {
        first.clear();
        second.clear();
        ASSERT_TRUE(event_unbase64(args.items[0], first));
        ASSERT_TRUE(event_unbase64(args.items[1], second));
    }
    EXPECT_EQ(first, c.bytes);
    EXPECT_EQ(second, "plain");
}

INSTANTIATE_TEST_SUITE_P(Events, HostileBytes, ::testing::ValuesIn(cases));

TEST(EventJson, AnyBytesGiveValidJsonGrowingByAThirdAtMost)
{
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        std::string bytes(rng() % 64, '\0');
        for (char &b : bytes)
            b = static_cast<char>(round % 2 ? rng() % 256 : (rng() % 2 ? rng() % 0x20 : 0xc2));
        event_json ev;
        ev.bytes("v", bytes);
        const std::string json = ev.finish();
        std::map<std::string, json_member> m;
        ASSERT_TRUE(json_object(json, m)) << json;
        ASSERT_EQ(read_back(m, "v"), bytes);
        // Base64 makes 4 characters of every 3 bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8. The
        // sizeof adds the 10 characters around the value and one for the terminating zero.
        ASSERT_LE(json.size(), (bytes.size() + 2) / 3 * 4 + sizeof("{\"v64\":\"\"}"));
        expect_inert(json);
    }
}

TEST(EventJson, AMegabyteArgumentStaysOneBoundedField)
{
    const std::string big(1 << 20, '\x01');
    event_json ev;
    ev.list("args", {big, "x"});
    // Six-character escapes would make over six million characters here. Base64 needs 1398104 for
    // the big item, and the bound is 1398164, which leaves under 60 for the key, the punctuation
    // and the second item.
    EXPECT_LT(ev.size(), (big.size() + 1) / 3 * 4 + 64);
    std::map<std::string, json_member> m;
    ASSERT_TRUE(json_object(ev.finish(), m));
    std::string back;
    ASSERT_TRUE(event_unbase64(m["args64"].items[0], back));
    EXPECT_EQ(back, big);
}

TEST(EventJson, NumbersBooleansAndOrder)
{
    event_json ev;
    ev.number("kelo", 1);
    ev.text("type", "decision");
    ev.number("uid", -1);
    ev.boolean("allowed", false);
    ev.raw("t", "[[4,1000,12]]");
    // Compares the whole text, so member order, the unquoted raw value and the absence of spaces
    // are all fixed by this test.
    EXPECT_EQ(ev.finish(),
              R"({"kelo":1,"type":"decision","uid":-1,"allowed":false,"t":[[4,1000,12]]})");
}

TEST(EventBase64, RoundTripsAndRefusesWhatIsNotCanonical)
{
    // The lengths cover no padding, one and two padding characters, and the empty string; the last
    // value has a zero and high bytes.
    for (const std::string &b : {""s, "f"s, "fo"s, "foo"s, "foob"s, "\0\xff\x80"s}) {
        std::string text, back;
        event_base64(b, text);
        EXPECT_TRUE(event_unbase64(text, back)) << text;
        EXPECT_EQ(back, b);
    }
    std::string out;
    EXPECT_FALSE(event_unbase64("Zm9", out));    /* not a multiple of four */
    EXPECT_FALSE(event_unbase64("Zm=v", out));   /* padding inside */
    // The h holds the bits 100001, of which only the first two belong to the byte f. The other
    // four must be zero, as in Zg==, so that each byte string has just one encoding.
    EXPECT_FALSE(event_unbase64("Zh==", out));   /* stray bits after the last byte */
    EXPECT_FALSE(event_unbase64("Zm9v\n", out)); /* a line break */
    EXPECT_FALSE(event_unbase64("=m9v", out));   /* padding first */
    EXPECT_FALSE(event_unbase64("Zm9*", out));
}
} // namespace
