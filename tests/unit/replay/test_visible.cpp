#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "plugins/keloers/replay/visible.h"

namespace
{
struct visible_case {
    const char *in;
    const char *out;
};

/* What reaches the auditor's terminal of a recorded name, path or command line. */
const visible_case cases[] = {
    {"plain /usr/bin/id", "plain /usr/bin/id"},
    {"a\nb\x1b[2J\x7f", "a\\012b\\033[2J\\177"},
    /* C1 controls: a terminal takes 0x9b as CSI, raw or as U+009B in UTF-8 */
    {"x\x9b" "31m", "x\\23331m"},
    {"x\xc2\x9b" "31m", "x\\302\\23331m"},
    {"\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
    /* characters that only contain such bytes stay as they are */
    {"\xe2\x80\x9b \xc2\xa0 caf\xc3\xa9", "\xe2\x80\x9b \xc2\xa0 caf\xc3\xa9"},
    /* bytes that are no UTF-8 but no control either stay too */
    {"\xff\xfe \xc3", "\xff\xfe \xc3"},
    {"\xc2", "\xc2"},
};

TEST(Visible, EscapesC0DelAndC1RawOrInUtf8)
{
    for (const visible_case &c : cases) {
        EXPECT_EQ(visible(c.in), c.out) << c.in;
        char *buf = nullptr;
        std::size_t len = 0;
        FILE *fp = open_memstream(&buf, &len);
        put_visible(c.in, fp);
        std::fclose(fp);
        EXPECT_EQ(std::string(buf, len), c.out) << c.in;
        free(buf);
    }
}
} // namespace
