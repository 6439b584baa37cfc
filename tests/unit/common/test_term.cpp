/*
 * Drives the terminal mode layer against fresh pseudo-terminals and reads the outcome back with
 * tcgetattr. A pty object opens a master and slave pair for one test or loop pass; modes are set
 * on the slave, while the master plays the keyboard. What the layer has saved outlives a single
 * call, so the destructor restores before it closes and no saved mode reaches the next test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "common/term.h"

namespace
{

/* A fresh pseudo-terminal; the tests treat the slave as the user's terminal. */
struct pty {
    int master = -1;
    int slave = -1;
    // A constructor cannot return early through a fatal assertion, so a failed openpty is recorded
    // and the test goes on.
    pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    ~pty()
    {
        // This has to precede the closes, because a restore needs a descriptor that still names a
        // terminal.
        term_restore(slave, 0); /* the layer's state is process-wide */
        close(master);
        close(slave);
    }
    struct termios attrs() const
    {
        struct termios t;
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
};

// Compares the four flag words and the control characters one by one; the line speeds do not take
// part.
bool same(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

/* Types a line on the master and waits until the slave can read it. */
void type_ahead(const pty &p, const char *line)
{
    // The line must end in a newline: in canonical mode the slave has nothing to read until the
    // line is complete.
    ASSERT_EQ(write(p.master, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
    struct pollfd pfd = {p.slave, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
}

// Waits up to 200 ms, so a false result means that no input turned up in that time.
bool readable(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 200) == 1;
}

TEST(Term, OneRestoreUndoesEveryChange)
{
    pty p;
    struct termios before = p.attrs();
    ASSERT_TRUE(term_noecho(p.slave));
    EXPECT_FALSE(p.attrs().c_lflag & ECHO);
    // Three changes are stacked without a restore between them; the single restore must go back to
    // the first state, not to the one before the last change.
    ASSERT_TRUE(term_raw(p.slave, 0));
    ASSERT_TRUE(term_cbreak(p.slave));
    EXPECT_FALSE(same(p.attrs(), before));
    ASSERT_TRUE(term_restore(p.slave, 0));
    EXPECT_TRUE(same(p.attrs(), before));
    /* nothing left to restore */
    EXPECT_TRUE(term_restore(p.slave, 0));
}

TEST(Term, RestoreWithFlushDiscardsTypedAhead)
{
    for (int flush : {1, 0}) {
        pty p;
        ASSERT_TRUE(term_noecho(p.slave));
        type_ahead(p, "secret\n");
        ASSERT_TRUE(term_restore(p.slave, flush));
        EXPECT_EQ(readable(p.slave), !flush) << "flush " << flush;
        if (!flush) {
            char buf[16] = {};
            // Seven bytes are the six letters and the newline.
            EXPECT_EQ(read(p.slave, buf, sizeof(buf)), 7);
            EXPECT_STREQ(buf, "secret\n");
        }
    }
}

TEST(Term, Modes)
{
    struct {
        const char *name;
        bool (*set)(int);
        // Bits that must be set afterwards, then bits that must be clear in the local, input and
        // output flags.
        tcflag_t lflag_on, lflag_off, iflag_off, oflag_off;
    } cases[] = {
        {"noecho", term_noecho, ICANON | ISIG, ECHO | ECHONL, 0, 0},
        {"cbreak", term_cbreak, ISIG, ECHO | ECHONL | ICANON | IEXTEN, 0, 0},
        {"raw isig 0", [](int fd) { return term_raw(fd, 0); }, 0, ECHO | ICANON | ISIG | IEXTEN,
         INLCR | IGNCR | ICRNL | IXON, OPOST},
        {"raw isig 1", [](int fd) { return term_raw(fd, 1); }, ISIG, ECHO | ICANON | IEXTEN,
         INLCR | IGNCR | ICRNL | IXON, OPOST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pty p;
        struct termios t = p.attrs();
        // The bits are switched on first, so that finding one clear afterwards proves that the
        // mode cleared it.
        t.c_lflag |= ECHONL | ECHO | ICANON | ISIG | IEXTEN;
        t.c_iflag |= ICRNL | IXON;
        ASSERT_EQ(tcsetattr(p.slave, TCSANOW, &t), 0);
        ASSERT_TRUE(c.set(p.slave));
        struct termios now = p.attrs();
        EXPECT_EQ(now.c_lflag & c.lflag_on, c.lflag_on);
        EXPECT_EQ(now.c_lflag & c.lflag_off, 0u);
        EXPECT_EQ(now.c_iflag & c.iflag_off, 0u);
        EXPECT_EQ(now.c_oflag & c.oflag_off, 0u);
        if (c.oflag_off != 0) { /* raw leaves ECHONL as it was */
            EXPECT_TRUE(now.c_lflag & ECHONL);
        }
        // The noecho mode makes no promise about VMIN and VTIME; the others must make read wait
        // for one byte without a timer.
        if (c.set != term_noecho) {
            EXPECT_EQ(now.c_cc[VMIN], 1);
            EXPECT_EQ(now.c_cc[VTIME], 0);
        }
    }
}

TEST(Term, CbreakSavesEraseAndKill)
{
    pty p;
    struct termios t = p.attrs();
    t.c_cc[VERASE] = '#';
    t.c_cc[VKILL] = '@';
    ASSERT_EQ(tcsetattr(p.slave, TCSANOW, &t), 0);
    ASSERT_TRUE(term_cbreak(p.slave));
    EXPECT_EQ(term_erase, '#');
    EXPECT_EQ(term_kill, '@');
}

TEST(Term, CopyReproducesSettingsAndSpecialCharacters)
{
    pty user, other;
    struct termios t = user.attrs();
    // Masking with 037 gives the control character: 'C' is 0103, so the result is 3.
    t.c_cc[VINTR] = 'C' & 037;
    t.c_cc[VERASE] = 'H' & 037;
    t.c_cc[VKILL] = 'X' & 037;
    t.c_cc[VSUSP] = 'Z' & 037;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    t.c_iflag |= IXANY;
    ASSERT_EQ(tcsetattr(user.slave, TCSANOW, &t), 0);
    // Without a difference beforehand, the equality after the copy would prove nothing.
    ASSERT_FALSE(same(other.attrs(), user.attrs()));

    ASSERT_TRUE(term_copy(user.slave, other.slave));
    EXPECT_TRUE(same(other.attrs(), user.attrs()));
    EXPECT_TRUE(term_restore(user.slave, 0)); /* a copy is no mode change */
}

TEST(Term, NotATerminal)
{
    pty p;
    int fd = open("/dev/null", O_RDWR);
    ASSERT_NE(fd, -1);
    EXPECT_FALSE(term_noecho(fd));
    EXPECT_FALSE(term_cbreak(fd));
    EXPECT_FALSE(term_raw(fd, 1));
    EXPECT_FALSE(term_copy(fd, p.slave));
    EXPECT_FALSE(term_copy(p.slave, fd));

    /* Nothing was saved, so a restore changes nothing on a real terminal either. */
    struct termios t = p.attrs();
    // Echo is cleared by hand so that a restore to wrongly saved settings would show up as a
    // difference.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(p.slave, TCSANOW, &t), 0);
    EXPECT_TRUE(term_restore(p.slave, 1));
    EXPECT_TRUE(same(p.attrs(), t));
    close(fd);
}

} // namespace
