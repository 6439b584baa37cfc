/* Reading one line of a password: line ends, limits, and masked editing. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "common/term.h"
#include "src/tgetpass.h"

namespace
{

/* Feeds input through a pipe and returns what getln made of it. */
const char *read_line(const std::string &input, char *buf, size_t size)
{
    // Closing the write end before reading turns a missing line end into end of file; otherwise
    // getln would wait for more bytes. The input has to fit in the pipe, since nothing reads while
    // it is written.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    const char *line = getln(fds[0], buf, size, 0);
    close(fds[0]);
    return line;
}

struct plain_case {
    const char *name;
    std::string input;
    const char *expect; /* null: no line */
};

TEST(Getln, LineEndsAndEndOfInput)
{
    const std::string long_line(300, 'x');
    // The 257-byte buffer below holds 256 characters and the terminator, so 300 typed characters
    // come back cut to 256.
    const std::string first256(256, 'x');
    const plain_case cases[] = {
        {"newline", "secret\nrest", "secret"},
        {"carriage return", "secret\rrest", "secret"},
        {"empty line", "\n", ""},
        {"no line end", "secret", nullptr},
        {"nothing", "", nullptr},
        {"bytes kept as typed", "a\tb\x7f c\n", "a\tb\x7f c"},
        {"300 characters", long_line + "\n", first256.c_str()},
    };
    for (const auto &c : cases) {
        char buf[257];
        const char *line = read_line(c.input, buf, sizeof(buf));
        if (c.expect == nullptr) {
            EXPECT_EQ(line, nullptr) << c.name;
        } else {
            ASSERT_NE(line, nullptr) << c.name;
            EXPECT_STREQ(line, c.expect) << c.name;
        }
    }
}

TEST(Getln, ZeroSizeIsInvalid)
{
    char buf[1];
    errno = 0;
    EXPECT_EQ(getln(0, buf, 0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Getln, StopsAtTheLineEndLeavingTheRestUnread)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "one\ntwo\n", 8), 8);
    close(fds[1]);
    char buf[16];
    // Both calls use the same pipe, so the second finds two only if the first read nothing past
    // its newline.
    ASSERT_NE(getln(fds[0], buf, sizeof(buf), 0), nullptr);
    EXPECT_STREQ(buf, "one");
    ASSERT_NE(getln(fds[0], buf, sizeof(buf), 0), nullptr);
    EXPECT_STREQ(buf, "two");
    close(fds[0]);
}

/*
 * Masked input whose echo cannot be written (here: a descriptor open only
 * for reading; on a terminal, a signal that interrupts the write) ends
 * without a line, as a failed read does, instead of handing back the part
 * typed before the failed echo.
 */
TEST(Getln, EchoThatCannotBeWrittenEndsWithoutALine)
{
    // No terminal is set up here, so the two editing characters are set by hand to the bytes the
    // cases type, and put back at the end.
    const int saved_erase = term_erase, saved_kill = term_kill;
    term_erase = 0x7f;
    term_kill = 0x15;
    // Writing to the read end of a pipe fails with EBADF, so the first star already ends the line.
    // The last two cases have no star to draw or wipe, so nothing is written and the empty line is
    // returned. The literals are split after the hex escapes because the c that follows would be
    // read as another hex digit.
    const struct {
        const char *name;
        std::string input;
        const char *expect; /* null: no line */
    } cases[] = {
        {"a character", "abc\n", nullptr},
        {"an erase after characters",
         "ab\x7f"
         "c\n",
         nullptr},
        {"a kill after characters",
         "ab\x15"
         "c\n",
         nullptr},
        {"nothing to echo", "\n", ""},
        {"erase and kill on an empty line", "\x7f\x15\n", ""},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        close(fds[1]);
        char buf[257];
        errno = 0;
        const char *line = getln(fds[0], buf, sizeof(buf), 1);
        // Saved before close, which may change errno.
        const int saved_errno = errno;
        close(fds[0]);
        if (c.expect == nullptr) {
            EXPECT_EQ(line, nullptr) << c.name << ": got \"" << (line ? line : "") << '"';
            EXPECT_EQ(saved_errno, EBADF) << c.name;
        } else {
            ASSERT_NE(line, nullptr) << c.name;
            EXPECT_STREQ(line, c.expect) << c.name;
        }
    }
    term_erase = saved_erase;
    term_kill = saved_kill;
}

/* A pty in character mode, as a masked prompt sets it up. */
class MaskedGetln : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(term_cbreak(slave_));
        // Copied after term_cbreak, so the tests type the editing characters in effect for this
        // pty.
        erase_ = static_cast<char>(term_erase);
        kill_ = static_cast<char>(term_kill);
    }
    void TearDown() override
    {
        term_restore(slave_, 0);
        close(master_);
        close(slave_);
    }
    /* Types input, returns the line and collects the echo. */
    const char *type(const std::string &input, std::string &echo)
    {
        // All input is typed ahead and the echo stays in the pty until getln returns, so both have
        // to fit in its buffers. The longest echo here is 250 + 750 + 256 + 768 = 2024 bytes.
        EXPECT_EQ(write(master_, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        const char *line = getln(slave_, buf_, sizeof(buf_), 1);
        echo.clear();
        char chunk[512];
        for (;;) {
            // The set and the timeout are rebuilt in each round because select can change both.
            // The slave is still open, so the master gives no end of file; 200 ms of silence
            // counts as the end of the echo.
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(master_, &fds);
            struct timeval tv = {0, 200000};
            if (select(master_ + 1, &fds, nullptr, nullptr, &tv) <= 0) break;
            const ssize_t n = read(master_, chunk, sizeof(chunk));
            if (n <= 0) break;
            echo.append(chunk, static_cast<size_t>(n));
        }
        return line;
    }

    int master_ = -1, slave_ = -1;
    char erase_ = 0, kill_ = 0;
    char buf_[257];
};

std::string rubout(int n)
{
    // Back over the star, a blank on top of it, and back again: three bytes per character.
    std::string s;
    for (int i = 0; i < n; i++)
        s += "\b \b";
    return s;
}

TEST_F(MaskedGetln, EchoesStarsAndErasesThemAtTheEnd)
{
    std::string echo;
    const char *line = type("abc\n", echo);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(echo, "***" + rubout(3));
}

TEST_F(MaskedGetln, EraseRemovesOneCharacter)
{
    std::string echo;
    const char *line = type(std::string("ab") + erase_ + "c\n", echo);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "ac");
    // Two stars for ab, one wiped by the erase, one more for c; then the two left, for a and c,
    // are wiped at the line end.
    EXPECT_EQ(echo, "**" + rubout(1) + "*" + rubout(2));
}

TEST_F(MaskedGetln, EraseOnAnEmptyLineDoesNothing)
{
    std::string echo;
    // Starting from a std::string makes each + append; adding two chars would sum their codes.
    const char *line = type(std::string(1, erase_) + erase_ + "x\n", echo);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "x");
    EXPECT_EQ(echo, "*" + rubout(1));
}

TEST_F(MaskedGetln, KillRemovesEverythingAndGivesTheRoomBack)
{
    std::string echo;
    // The 250 and 256 characters together exceed the 256 that fit, so every b arrives only if the
    // kill resets the remaining room as well as the text.
    const std::string typed = std::string(250, 'a') + kill_ + std::string(256, 'b') + "\n";
    const char *line = type(typed, echo);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), std::string(256, 'b'));
    EXPECT_EQ(echo, std::string(250, '*') + rubout(250) + std::string(256, '*') + rubout(256));
}

} // namespace
