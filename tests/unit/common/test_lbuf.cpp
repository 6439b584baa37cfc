/*
 * Checks word wrapping, directive handling and quoting of the line buffer. Text goes in through
 * the append calls and comes out of lbuf_print through a callback, which collects it in one global
 * string; wrap() packs that round trip into a single call. Layout tests compare the collected
 * output, while the directive and quoting tests look at the buffer itself before anything is
 * printed. A buffer goes through init, append, optionally print, then destroy.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/lbuf.h"

namespace
{

// Global because the output callback receives just the string and no context pointer; whoever
// prints must clear it first.
std::string out;

int to_string(const char *s)
{
    // Appends, so the result is the same whether a line arrives in one call or in several.
    out += s;
    return 0;
}

/* Prints text through a fresh buffer and returns what came out. */
std::string wrap(const std::string &text, int cols, int indent, const char *cont = nullptr)
{
    lbuf lb;
    lbuf_init(&lb, to_string, indent, cont, cols);
    // The text goes through "%s" so that a percent sign in it is not taken for a directive.
    lbuf_append(&lb, "%s", text.c_str());
    out.clear();
    lbuf_print(&lb);
    EXPECT_EQ(lb.len, 0);
    lbuf_destroy(&lb);
    return out;
}

std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(s);
    // getline drops the newlines, and the final one does not produce an extra empty entry.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

/* Ten nine-letter words: spaces at 9, 19, ..., 89; 99 bytes. */
std::string words(int n)
{
    std::string s;
    // n words take 10n - 1 bytes, so words(8) is 79 bytes long, and the next space sits at offset
    // 79.
    for (int i = 0; i < n; i++) {
        if (i) s += ' ';
        s += std::string(9, static_cast<char>('a' + i % 26));
    }
    return s;
}

TEST(Lbuf, BreaksAtTheLastSpaceAndIndentsTheRest)
{
    std::string text = words(10) + "x"; /* 100 bytes */
    // The last space that fits in 80 columns is at offset 79. It turns into the newline, and the
    // rest, from offset 80 on, follows 16 blanks of indent.
    std::string want = words(8) + "\n" + std::string(16, ' ') + words(10).substr(80) + "x\n";
    EXPECT_EQ(wrap(text, 80, 16), want);
}

TEST(Lbuf, EveryLineFitsAndNoWordIsLost)
{
    // No fixed output here: the loop strips indent and continuation mark from the printed lines,
    // checks their widths and rebuilds the original text from them.
    struct {
        int cols, indent;
        const char *cont;
    } widths[] = {{80, 16, nullptr}, {40, 4, nullptr}, {30, 2, " \\"}, {25, 0, "~~~"}};
    std::string text = "Usage: kelo [-AbEHknPS] [-C fd] [-D level] [-g group name|#gid] "
                       "[-p prompt] [-u user name|#uid] [-g group name|#gid] [VAR=value] "
                       "[-i|-s] [<command>]";
    for (const auto &w : widths) {
        SCOPED_TRACE(w.cols);
        std::string printed = wrap(text, w.cols, w.indent, w.cont);
        std::string cont = w.cont ? w.cont : "";
        std::vector<std::string> lines = lines_of(printed);
        ASSERT_GT(lines.size(), 1u);
        std::string joined;
        for (size_t i = 0; i < lines.size(); i++) {
            std::string line = lines[i];
            // Worked for 30 columns, indent 2 and the two-character mark: the first line has room
            // for 28 characters, middle lines for 26, and the last for 28 since it carries no
            // mark.
            size_t room = static_cast<size_t>(w.cols) - cont.size();
            if (i > 0) {
                EXPECT_EQ(line.substr(0, static_cast<size_t>(w.indent)),
                          std::string(static_cast<size_t>(w.indent), ' '));
                line.erase(0, static_cast<size_t>(w.indent));
                room -= static_cast<size_t>(w.indent);
            }
            if (i + 1 == lines.size()) {
                room += cont.size(); /* a line not continued needs no room for the mark */
            } else {
                // Must stop the test here, since the unsigned subtraction below would wrap on a
                // shorter line.
                ASSERT_GE(line.size(), cont.size());
                EXPECT_EQ(line.substr(line.size() - cont.size()), cont);
                line.erase(line.size() - cont.size());
            }
            EXPECT_LE(line.size(), room) << line;
            // A break replaces one space, and the text has single spaces throughout, so joining
            // with one space must restore it exactly.
            joined += (i ? " " : "") + line;
        }
        EXPECT_EQ(joined, text);
    }
}

TEST(Lbuf, EdgeCases)
{
    std::string longword(100, 'x');
    // Indent 12 leaves 8 of 20 columns, or 20 of 32, and both are too narrow to wrap. The blanks
    // row breaks at offset 79 and drops the whole run of spaces and tab, so "end" follows the
    // indent alone. A final newline is added when the text lacks one and not doubled when it has
    // one.
    struct {
        const char *name;
        std::string text;
        int cols, indent;
        std::string want;
    } cases[] = {
        {"unbreakable word runs over", longword, 80, 16, longword + "\n"},
        {"long word moves to its own line", "ab " + longword, 80, 4, "ab\n    " + longword + "\n"},
        {"too narrow: unwrapped, one newline", "some words that are long enough", 20, 12,
         "some words that are long enough\n"},
        {"too narrow keeps a final newline", "a b\n", 32, 12, "a b\n"},
        {"blank line", "a\n\nb", 80, 4, "a\n\nb\n"},
        {"blanks after a break are skipped", words(8) + "    \t  end", 80, 2,
         words(8) + "\n  end\n"},
        {"short text", "hello", 80, 8, "hello\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wrap(c.text, c.cols, c.indent), c.want) << c.name;
}

TEST(Lbuf, PrintEmptiesAndTheBufferIsReusable)
{
    lbuf lb;
    lbuf_init(&lb, to_string, 0, nullptr, 80);
    out.clear();
    // Printing an empty buffer gives no output, not even a newline.
    lbuf_print(&lb); /* nothing appended yet */
    EXPECT_EQ(out, "");
    lbuf_append(&lb, "one");
    lbuf_print(&lb);
    lbuf_append(&lb, "two");
    lbuf_print(&lb);
    EXPECT_EQ(out, "one\ntwo\n");
    lbuf_destroy(&lb);
    EXPECT_EQ(lb.buf, nullptr);
}

TEST(Lbuf, FormatDirectives)
{
    lbuf lb;
    lbuf_init(&lb, to_string, 0, nullptr, 80);
    // Of the directives used here, %s inserts its argument, or nothing for null, and %% gives a
    // percent sign. %x is not converted: the percent sign is dropped and the x stays.
    lbuf_append(&lb, "%s-%%-%x-%s", "a", nullptr);
    EXPECT_STREQ(lb.buf, "a-%-x-");
    // A lone percent sign at the end is dropped too, so the length is 6 + 4 = 10.
    lbuf_append(&lb, "tail%");
    EXPECT_STREQ(lb.buf, "a-%-x-tail");
    EXPECT_EQ(lb.len, 10);
    lbuf_destroy(&lb);
}

TEST(Lbuf, Quoting)
{
    lbuf lb;
    lbuf_init(&lb, to_string, 0, nullptr, 80);
    lbuf_append_quoted(&lb, "\\", "%s", "a\\b");
    EXPECT_STREQ(lb.buf, "a\\\\b");
    // Characters from the set are escaped in the format's literal text as well as in the argument:
    // '=' and the last ':' come from the format, the first ':' from "k:v".
    lbuf_append_quoted(&lb, ":=", " x=%s:", "k:v");
    EXPECT_STREQ(lb.buf, "a\\\\b x\\=k\\:v\\:");
    lbuf_destroy(&lb);

    /* Every byte needs a backslash, across many growth steps, starting at every offset. */
    for (size_t n : {1u, 127u, 128u, 255u, 256u, 1000u}) {
        lbuf_init(&lb, to_string, 0, nullptr, 80);
        for (int round = 0; round < 3; round++) {
            // Copied because the next append may move the buffer; it is null before the first one.
            std::string before(lb.buf ? lb.buf : "");
            lbuf_append_quoted(&lb, "\\", "%s", std::string(n, '\\').c_str());
            // n backslashes turn into 2n bytes, so n = 1000 reaches 6000 bytes after three rounds.
            ASSERT_EQ(std::string(lb.buf), before + std::string(2 * n, '\\'));
            // len must stay below size, which leaves a byte for the terminator.
            ASSERT_LT(lb.len, lb.size);
        }
        lbuf_destroy(&lb);
    }
}

} // namespace
