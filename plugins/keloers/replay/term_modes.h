/*
 * The terminal modes a replayed session switches, followed through the
 * bytes the replay writes, so that the replay can put back what the
 * session left set, and whether the session asked the terminal anything
 * (the terminal then answers on its input).
 *
 * Followed: the DEC private modes that change how the terminal reads
 * keys, reports the mouse or shows the screen (alternate screen, mouse
 * tracking and its encodings, focus events, bracketed paste, cursor keys,
 * keypad, hidden cursor, autowrap, origin, reverse video, synchronized
 * output), insert, line feed and local echo modes, the scroll region,
 * character attributes and sets, the cursor style, modified keys and
 * pushed keyboard modes. A full reset (RIS) or soft reset (DECSTR) in the
 * output counts as such. The window title, the colours (palette and
 * dynamic colours) and the tab stops are noted as changed, and put back
 * by the caller. An 8-bit CSI (0x9b, raw or inside UTF-8) starts a
 * control sequence here too, for the terminals that obey it: where the
 * byte was text, what follows may be taken for a mode switched, which
 * costs only a reset more. For the questions asked and the status
 * requests counted, every C1 form counts (asking too much, or a count
 * too high, only makes the caller wait longer).
 */
#ifndef KELOERS_REPLAY_TERM_MODES_H
#define KELOERS_REPLAY_TERM_MODES_H

#include <cstddef>
#include <map>
#include <string>

class term_modes
{
  public:
    /* Follows bytes written to the terminal, in order, in pieces of any size. */
    void feed(const char *buf, std::size_t len);

    /* The sequences that put back every mode the output left changed (empty: none). */
    std::string resets() const;

    /* The output held a query or request a terminal answers. */
    bool asked() const { return asked_; }

    /* Status requests (DSR 5) in the output: each one the terminal answers "ESC [ 0 n". */
    int status_requests() const { return status_requests_; }

    /* The output set the window title (OSC 0, 1, 2; APC sets it in some terminals). */
    bool title_changed() const { return title_; }

    /* Titles the output pushed on the title stack (CSI 22 t) less those it popped (CSI 23 t). */
    int title_pushes() const { return title_pushes_; }

    /* The output set a colour (palette or dynamic: OSC 4, 5, 10 to 19). */
    bool colours_changed() const { return colours_; }

    /* The output set or cleared tab stops (HTS, TBC, DECST8C). */
    bool tabs_changed() const { return tabs_; }

  private:
    enum class state { ground, esc, csi, str, str_esc, charset };

    void reset_all();
    void soft_reset();
    void dispatch_esc(unsigned char c);
    void dispatch_csi(unsigned char final);
    void set_private(int mode, bool on);
    void end_osc();
    void note_osc();
    void count_c1_request(unsigned char c);

    state state_ = state::ground;
    bool osc_ = false; /* the string is an OSC (its "?" asks) */
    char g_ = 0;       /* the set ESC ( ) * + designates */
    std::string seq_;  /* a CSI's bytes between "[" and the final, or an OSC's text */
    bool seq_overflow_ = false;
    bool c1_csi_ = false; /* the CSI began with the 8-bit 0x9b */

    std::map<int, bool> private_; /* followed private modes, as the output left them */
    bool keypad_ = false;         /* application keypad (ESC =) */
    bool insert_ = false;         /* IRM */
    bool newline_ = false;        /* LNM */
    bool no_local_echo_ = true;   /* SRM, set by default */
    bool region_ = false;         /* a scroll region (DECSTBM) is set */
    bool attrs_ = false;          /* character attributes (SGR) are set */
    bool charset_ = false;        /* G0 is not ASCII */
    bool shifted_ = false;        /* SO: G1 in use */
    bool cursor_style_ = false;   /* DECSCUSR other than the default */
    bool modify_keys_ = false;    /* modifyOtherKeys */
    int pushed_keys_ = 0;         /* keyboard modes pushed (CSI > flags u) */
    bool asked_ = false;
    int status_requests_ = 0;
    int dsr_c1_ = 0; /* how far "CSI 5 n" has come after a C1 CSI (0x9b) */
    bool title_ = false;
    int title_pushes_ = 0;
    bool hyperlink_ = false; /* an OSC 8 link is open */
    bool colours_ = false;
    bool tabs_ = false;
};

#endif
