/*
 * Timing records: the writer's format and the reader's parser, with both
 * decimal points and the lines a damaged or hostile file may hold.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/iolog/iolog.h"

namespace
{
// Holds the timespec as two plain numbers, so a table row can state the whole expected result in
// one brace list.
struct record {
    int index;
    long long sec;
    long nsec;
    std::size_t nbytes;
};

bool parse(const char *line, record *r, const char *dp = ".")
{
    // The values are copied out even when the parser refuses the line, so they start from zero.
    struct timespec ts = {};
    bool ok = parse_timing(line, dp, &r->index, &ts, &r->nbytes);
    r->sec = ts.tv_sec;
    r->nsec = ts.tv_nsec;
    return ok;
}
} // namespace

TEST(IologTiming, ValidLines)
{
    // The fraction is scaled to nanoseconds: ".5" becomes 500000000, and one of thirteen digits is
    // kept to nine. The limits are 2147483647 seconds and the largest 64-bit byte count. The
    // two-byte decimal point stands in a literal of its own because a '5' right behind "\xb7"
    // would be read as part of the escape.
    struct {
        const char *line;
        const char *dp;
        record want;
    } cases[] = {
        {"4 0.5 12\n", ".", {4, 0, 500000000, 12}},
        {"4 0.5 12", ".", {4, 0, 500000000, 12}},
        {"1 2. 3\n", ".", {1, 2, 0, 3}},
        {"0 0.000000001 0\n", ".", {0, 0, 1, 0}},
        {"0 0.1234567891234 7\n", ".", {0, 0, 123456789, 7}},
        {"5 2147483647.999999999 1\n", ".", {5, 2147483647, 999999999, 1}},
        {"2\t \t1.25\t\t9 trailing words\n", ".", {2, 1, 250000000, 9}},
        {"3x0.5 1\n", ".", {3, 0, 500000000, 1}}, /* the separator may be anything */
        {"4 0,5 12\n", ",", {4, 0, 500000000, 12}},
        {"4 0.5 12\n", ",", {4, 0, 500000000, 12}}, /* "." always works */
        {"4 0\xc2\xb7"
         "5 12\n",
         "\xc2\xb7",
         {4, 0, 500000000, 12}},
        {"4 0.5 18446744073709551615\n", ".", {4, 0, 500000000, 18446744073709551615u}},
    };
    for (const auto &c : cases) {
        record r = {};
        ASSERT_TRUE(parse(c.line, &r, c.dp)) << c.line;
        EXPECT_EQ(r.index, c.want.index) << c.line;
        EXPECT_EQ(r.sec, c.want.sec) << c.line;
        EXPECT_EQ(r.nsec, c.want.nsec) << c.line;
        EXPECT_EQ(r.nbytes, c.want.nbytes) << c.line;
    }
}

TEST(IologTiming, InvalidLines)
{
    // The lines fail on one field at a time, with values just past a limit next to ones too long
    // for any integer type, so that neither wraps round to something valid.
    const char *lines[] = {
        "",
        "\n",
        "4",
        "4 ",
        "4 1 12\n",   /* no decimal point */
        "4 0,5 12\n", /* "," in a locale whose point is "." */
        "6 0.5 12\n", /* index above 5 */
        "-1 0.5 12\n",
        "99999999999999999999 0.5 1\n",
        "4 -0.5 12\n",         /* negative delay */
        "4 2147483648.0 12\n", /* too many seconds */
        "4 99999999999999999999.0 1\n",
        "4 0.5\n", /* no byte count */
        "4 0.5 -12\n",
        "4 0.5 18446744073709551616\n", /* count overflows */
        "x 0.5 12\n",
        "4 .5 12\n",
    };
    for (const char *line : lines) {
        record r = {};
        EXPECT_FALSE(parse(line, &r)) << line;
    }
}

TEST(IologTiming, NullOrEmptyLocalePoint)
{
    record r = {};
    int index;
    struct timespec ts;
    std::size_t n;
    // Without a locale's decimal point "." still works. An empty one must not count as a match, or
    // "0,5" below would get through.
    EXPECT_TRUE(parse_timing("1 0.5 2", nullptr, &index, &ts, &n));
    EXPECT_FALSE(parse("1 0,5 2", &r, ""));
}

TEST(IologTiming, FormatIsReadBack)
{
    char buf[64];
    // 5000 ns has to be padded to "000005000"; written as ".5000" it would read back as half a
    // second.
    struct timespec d = {3, 5000};
    int n = iolog_format_timing(buf, sizeof buf, IOFD_TTYOUT, d, 42);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "4 3.000005000 42\n");
    record r = {};
    // Read with "," as the locale's point, since a log may be replayed under another locale than
    // it was written in.
    ASSERT_TRUE(parse(buf, &r, ","));
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.sec, 3);
    EXPECT_EQ(r.nsec, 5000);
    EXPECT_EQ(r.nbytes, 42u);

    // The longest record has 44 characters with a 64-bit size_t: 1 for the index, 20 for the
    // delay, 20 for the count, two spaces and the newline.
    struct timespec biggest = {2147483647, 999999999};
    EXPECT_GT(iolog_format_timing(buf, sizeof buf, 5, biggest, SIZE_MAX), 0);
    EXPECT_LT(std::strlen(buf), sizeof buf);
}

TEST(IologTiming, FormatRefusesWhatCannotBeRead)
{
    char buf[64];
    // An index outside 0 to 5, a negative delay, one second over the limit, and nanoseconds that
    // make up a full second.
    struct {
        int index;
        struct timespec d;
    } bad[] = {{6, {0, 0}}, {-1, {0, 0}}, {1, {-1, 0}}, {1, {2147483648, 0}}, {1, {0, 1000000000}}};
    for (const auto &b : bad) {
        errno = 0;
        EXPECT_EQ(iolog_format_timing(buf, sizeof buf, b.index, b.d, 1), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    // The values are fine but the 18 characters of "1 1.000000000 123\n" don't fit in 10 bytes, so
    // the error is ERANGE and not EINVAL.
    EXPECT_EQ(iolog_format_timing(buf, 10, 1, {1, 0}, 123), -1);
    EXPECT_EQ(errno, ERANGE);
}
