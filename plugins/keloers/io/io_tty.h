/*
 * Whether what is typed now is a secret: the command's terminal has echo
 * off while it reads whole lines (ECHO clear, ICANON set), which is how
 * programs read passwords. Full-screen programs and line editors also
 * clear ECHO but read characters one by one (ICANON clear) and draw what
 * is typed themselves, so their input is not a secret by this test.
 *
 * The plugin is not told which pseudo-terminal the front end relays
 * through. It finds the master among the front end's descriptors: the one
 * pseudo-terminal master that was not open yet when the plugin was opened
 * (the caller may pass masters of its own, which must not decide what is
 * logged). On Linux the master reports the slave's modes. When the master
 * cannot be found, or more than one new master is open, the state is
 * unknown and input counts as secret: withholding too much is the safe
 * mistake.
 */
#ifndef KELOERS_IO_TTY_H
#define KELOERS_IO_TTY_H

#include <utility>
#include <vector>

class io_tty_watch
{
  public:
    /* At open: remembers the masters that are already there. */
    void note_inherited() noexcept;

    enum state { typed, secret, unknown };
    /* The state of the command's terminal now. */
    state input_state() noexcept;

  private:
    bool find_master() noexcept;

    std::vector<std::pair<int, unsigned int>> inherited_; /* descriptor, pty number */
    int master_ = -1;
    bool searched_ = false;
};

#endif
