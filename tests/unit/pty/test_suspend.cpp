/*
 * Resuming a command that stopped for the terminal while the front end is
 * in the foreground: the keyboard must be relayed from then on, even when
 * the terminal would not switch to raw mode.
 */
#include <gtest/gtest.h>

#include <sys/select.h>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "src/exec_pty.h"
#include "src/kelo.h"

TEST(SuspendParent, TerminalStopInTheForegroundRelaysTheKeyboardEvenIfRawModeFails)
{
    /* A "terminal" that refuses every mode change: tcsetattr says ENOTTY. */
    int keyboard[2], master[2];
    ASSERT_EQ(pipe(keyboard), 0);
    ASSERT_EQ(pipe(master), 0);
    (void)relay.usertty.release();
    relay.usertty.reset(keyboard[0]);
    relay.iobufs = io_buf_new(keyboard[0], master[1], log_ttyin, nullptr);
    relay.foreground = 1;
    relay.ttymode = TTYMODE_COOKED;

    EXPECT_EQ(suspend_parent(SIGTTIN), RESUME_FG);
    EXPECT_EQ(relay.ttymode, TTYMODE_RAW);

    const int maxfd = std::max(keyboard[0], master[1]);
    std::vector<fd_mask> r(fdset_bytes(maxfd) / sizeof(fd_mask)), w(r.size());
    fd_set_iobs(reinterpret_cast<fd_set *>(r.data()), reinterpret_cast<fd_set *>(w.data()));
    EXPECT_TRUE(fdset_has(keyboard[0], reinterpret_cast<fd_set *>(r.data())))
        << "the resumed command would never get a keystroke";

    relay.iobufs = nullptr;
    (void)relay.usertty.release();
    relay.ttymode = TTYMODE_COOKED;
    relay.foreground = 0;
    for (int fd : {keyboard[0], keyboard[1], master[0], master[1]})
        close(fd);
}
