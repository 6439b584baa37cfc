/*
 * Terminal modes over tcgetattr/tcsetattr. The attributes saved before the
 * first change stay saved until a successful term_restore, whatever modes
 * are set in between.
 */
#include "common/term.h"

#include <termios.h>
#include <unistd.h>

int term_erase;
int term_kill;

namespace
{
struct termios oterm;
struct termios term;
bool changed = false;

/* Saves the current attributes unless a change is already in effect. */
bool term_save(int fd)
{
    // Once a change is in effect tcgetattr is skipped, as it would overwrite oterm with the
    // modified modes.
    return changed || tcgetattr(fd, &oterm) == 0;
}
} // namespace

bool term_noecho(int fd)
{
    if (!term_save(fd)) return false;
    // Starting from oterm, not the current modes, makes modes replace each other: after
    // term_cbreak this call brings ICANON back if oterm has it.
    term = oterm;
    term.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (tcsetattr(fd, TCSADRAIN, &term) != 0) return false;
    changed = true;
    return true;
}

bool term_cbreak(int fd)
{
    if (!term_save(fd)) return false;
    term = oterm;
    // With ICANON off, a read blocks until one byte has arrived, with no time limit.
    term.c_cc[VMIN] = 1;
    term.c_cc[VTIME] = 0;
    term.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    term.c_lflag |= ISIG;
    if (tcsetattr(fd, TCSADRAIN, &term) != 0) return false;
    // Stored only once the mode took effect; without ICANON the terminal driver no longer acts on
    // these characters, so the reader has to.
    term_erase = term.c_cc[VERASE];
    term_kill = term.c_cc[VKILL];
    changed = true;
    return true;
}

bool term_raw(int fd, int isig)
{
    if (!term_save(fd)) return false;
    struct termios raw = oterm;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Without ICRNL the Enter key arrives as a carriage return.
    raw.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IUCLC | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    if (isig) raw.c_lflag |= ISIG;
    if (tcsetattr(fd, TCSADRAIN, &raw) != 0) return false;
    changed = true;
    return true;
}

bool term_restore(int fd, int flush)
{
    if (!changed) return true;
    if (tcsetattr(fd, flush ? TCSAFLUSH : TCSADRAIN, &oterm) != 0) return false;
    // Cleared only on success, so after a failure another call tries again with the same oterm.
    changed = false;
    return true;
}

bool term_copy(int src, int dst)
{
    struct termios tt;
    if (tcgetattr(src, &tt) != 0) return false;
    return tcsetattr(dst, TCSANOW, &tt) == 0;
}
