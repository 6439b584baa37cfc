/*
 * Runs the allocator's fatal paths from a table, one death test per row, then checks the
 * successful paths in-process. A row holds a captureless lambda and a regular expression, and the
 * loop wraps that expression in the program name, the cleanup hook's line and the end of stderr.
 * The remaining tests allocate, compare contents and release with efree, passing the result of one
 * call on to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/alloc.h"

namespace
{

/* Every fatal allocator path: message exactly as printed, then the hook, then exit 1. */
struct fatal_case {
    const char *name;
    void (*call)();
    const char *message;
};

// With a 64-bit size_t, big * big is 2^64, which wraps to 0, so a check made on the product would
// miss this overflow.
const size_t big = size_t{1} << 32;
void *volatile kept; /* reachable, so that an exit through the failure is no leak */

#if defined(__SANITIZE_ADDRESS__)
/* ASan reports a failed allocation on stderr before the allocator's message. */
const char *const start = "";
#else
// Anchors the match, so output ahead of the message fails the test.
const char *const start = "^";
#endif

// Messages are regular expressions, hence the escaped parentheses. For 64 bits, SIZE_MAX / 8 + 1
// is 2^61, and times 8 it just wraps; SIZE_MAX / 8 times 8 is 2^64 - 8 and still fits.
const fatal_case fatal_cases[] = {
    {"emalloc zero", [] { emalloc(0); }, "internal error, tried to emalloc\\(0\\)"},
    {"emalloc exhausted", [] { emalloc(SIZE_MAX - 64); }, "unable to allocate memory"},
    {"emalloc2 zero count", [] { emalloc2(0, 8); }, "internal error, tried to emalloc2\\(0\\)"},
    {"emalloc2 zero size", [] { emalloc2(8, 0); }, "internal error, tried to emalloc2\\(0\\)"},
    {"emalloc2 overflow", [] { emalloc2(big, big); }, "internal error, emalloc2\\(\\) overflow"},
    {"emalloc2 just over", [] { emalloc2(SIZE_MAX / 8 + 1, 8); },
     "internal error, emalloc2\\(\\) overflow"},
    /* a product that fits is no overflow, merely too much memory */
    {"emalloc2 at the limit", [] { emalloc2(SIZE_MAX / 8, 8); }, "unable to allocate memory"},
    {"erealloc zero", [] { erealloc(nullptr, 0); }, "internal error, tried to erealloc\\(0\\)"},
    {"erealloc exhausted",
     [] {
         kept = emalloc(1);
         erealloc(kept, SIZE_MAX - 64);
     },
     "unable to allocate memory"},
    {"erealloc3 zero", [] { erealloc3(nullptr, 0, 1); },
     "internal error, tried to erealloc3\\(0\\)"},
    {"erealloc3 overflow", [] { erealloc3(nullptr, big, big); },
     "internal error, erealloc3\\(\\) overflow"},
};

TEST(AllocDeathTest, FailuresEndTheProgramWithTheirMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const fatal_case &c : fatal_cases) {
        SCOPED_TRACE(c.name);
        std::string expected = std::string(start) + "kelo: " + c.message + "\n\\[cleanup 0\\]\n$";
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), expected);
    }
}

TEST(Alloc, ReallocOfNullAllocatesAndKeepsContent)
{
    char *p = static_cast<char *>(erealloc(nullptr, 4));
    // Four bytes include the terminator, which the comparison after the growth to 4000 bytes
    // relies on.
    std::memcpy(p, "abc", 4);
    p = static_cast<char *>(erealloc3(p, 1000, 4));
    EXPECT_STREQ(p, "abc");
    efree(p);
}

TEST(Alloc, StringCopies)
{
    // max is an upper bound on the characters copied: 3 cuts "abcdef" to "abc", 10 copies no more
    // than the string has, and 0 gives an empty string, not null.
    struct {
        const char *src;
        size_t max;
        const char *want;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abcdef", 10, "abcdef"},
        {"abcdef", 0, ""},
        {"", 5, ""},
    };
    for (const auto &c : cases) {
        char *s = estrndup(c.src, c.max);
        EXPECT_STREQ(s, c.want) << c.src << " " << c.max;
        efree(s);
    }
    EXPECT_EQ(estrndup(nullptr, 4), nullptr);
    EXPECT_EQ(estrdup(nullptr), nullptr);

    char *s = estrdup("a copy");
    EXPECT_STREQ(s, "a copy");
    efree(s);
    efree(nullptr);
}

TEST(Alloc, Asprintf)
{
    char *s = nullptr;
    // The result is the length without the terminator: "lines=24" has 8 characters.
    EXPECT_EQ(easprintf(&s, "%s=%d", "lines", 24), 8);
    EXPECT_STREQ(s, "lines=24");
    efree(s);
}

TEST(Alloc, ZeroBytes)
{
    char buf[8];
    std::memcpy(buf, "secret!", 8);
    EXPECT_EQ(zero_bytes(buf, 0), buf);
    EXPECT_STREQ(buf, "secret!");
    // Six of the eight bytes are cleared; the '!' at index 6 must survive.
    EXPECT_EQ(zero_bytes(buf, 6), buf);
    const char want[8] = {0, 0, 0, 0, 0, 0, '!', 0};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);
}

} // namespace
