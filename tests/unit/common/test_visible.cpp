/*
 * Text shown on the auditor's terminal: which bytes are escaped in a
 * UTF-8 locale and in an 8-bit one, and what passes unchanged.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "common/visible.h"

namespace
{
struct visible_case {
    const char *locale;
    std::string in;
    std::string out;
};

class Visible : public ::testing::TestWithParam<visible_case>
{
  protected:
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(Visible, EscapesControlsAndKeepsText)
{
    const visible_case &c = GetParam();
    ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr) << c.locale;
    EXPECT_EQ(visible(c.in), c.out);
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    put_visible(c.in, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, len), c.out);
    free(buf);
}

const visible_case cases[] = {
    {"C.UTF-8", "plain text", "plain text"},
    {"C.UTF-8",
     "a\x1b]0;x\x07"
     "b\x7f",
     "a\\033]0;x\\007b\\177"},
    /* C1 raw, and as U+009B and U+0085: every byte of it escaped */
    {"C.UTF-8",
     "\x9b"
     "2J",
     "\\2332J"},
    {"C.UTF-8",
     "\xc2\x9b"
     "2J \xc2\x85",
     "\\302\\2332J \\302\\205"},
    /* characters whose encoding holds bytes 0x80-0x9f stay, as does U+00A0 */
    {"C.UTF-8", "\xc3\xa9\xe2\x82\xac\xc3\x9b\xf0\x9f\x98\x80\xc2\xa0",
     "\xc3\xa9\xe2\x82\xac\xc3\x9b\xf0\x9f\x98\x80\xc2\xa0"},
    /* broken sequences: only their C1 bytes are escaped */
    {"C.UTF-8",
     "\xe2\x82"
     "x\xc2",
     "\xe2\\202x\xc2"},
    {"C.UTF-8", "\xc0\x9b \xed\xa0\x80", "\xc0\\233 \xed\xa0\\200"},
    /* an 8-bit locale: every byte 0x80-0x9f, wherever it stands */
    {"C",
     "\x9b"
     "2J \xc2\x9b \xe2\x82\xac \xe9",
     "\\2332J \xc2\\233 \xe2\\202\xac \xe9"},
    {"C", "tab\there", "tab\\011here"},
};

INSTANTIATE_TEST_SUITE_P(Locales, Visible, ::testing::ValuesIn(cases));
} // namespace

namespace
{
TEST(VisibleField, EscapesTheListingSeparatorToo)
{
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    put_visible_field("/tmp ; USER=root\x1b[m", fp);
    put_visible(" ; kept", fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, len), "/tmp \\073 USER=root\\033[m ; kept");
    free(buf);
}
} // namespace

namespace
{
/* Messages of several lines keep their line ends and tabs, and nothing else a terminal obeys. */
int print_lines(FILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int print_lines(FILE *fp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprint_visible_lines(fp, fmt, ap);
    va_end(ap);
    return n;
}

TEST(VisibleLines, KeepsLineEndsAndTabsOnly)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(visible_lines("a\tb\nc\r\033[2J\302\233x\n"), "a\tb\nc\\015\\033[2J\\302\\233x\n");

    char *buf = nullptr;
    std::size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    /* longer than the buffer a message is formatted in first */
    const std::string long_text(10000, 'x');
    int n = print_lines(fp, ">>> %s: %s <<<\n", "\033]0;t\007", long_text.c_str());
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, len), ">>> \\033]0;t\\007: " + long_text + " <<<\n");
    EXPECT_EQ(n, static_cast<int>(std::strlen(">>> \033]0;t\007:  <<<\n") + long_text.size()));
    free(buf);
    std::setlocale(LC_ALL, "C");
}
} // namespace
