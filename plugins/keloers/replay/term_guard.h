/*
 * What a replay leaves on the auditor's terminal.
 *
 * The replayed output goes to the terminal as recorded, so it may switch
 * modes (alternate screen, mouse tracking, hidden cursor, keypad ...) and
 * ask the terminal things (cursor position, device attributes, colours).
 * The terminal answers on its input, and an answer that arrives after the
 * replay is typed into whatever reads the terminal next: root's shell.
 * So the replay follows what it writes (term_modes.h), and however it
 * ends (its end, a fatal error, a signal) it ends whatever string or
 * sequence the output left open (one left open would swallow what
 * follows), puts back the modes, colours, tab stops and window title the
 * session left set, unless asked to keep them, and waits for the
 * terminal's answers to come in (a status request of its own tells when
 * they have: answers come in order, so it waits for as many status
 * answers as the session asked for, plus its own) and discards them with
 * the rest of the terminal's unread input.
 *
 * Whatever standard input is, the answers are read from the terminal
 * standard output writes to: standard input when it is that terminal,
 * else that terminal opened for reading, which then neither echoes nor
 * gathers lines while the replay runs. A replay refuses to start on a
 * terminal it cannot read: the answers would reach whatever reads it.
 */
#ifndef KELOERS_REPLAY_TERM_GUARD_H
#define KELOERS_REPLAY_TERM_GUARD_H

#include <cstddef>

/*
 * Before the first byte is replayed; keep_modes: leave the modes as the
 * session set them. False: standard output is a terminal that cannot be
 * read from here (nothing was changed).
 */
bool term_guard_start(bool keep_modes);

/* Every piece of output, before it is written. */
void term_guard_watch(const char *buf, std::size_t len);

/*
 * Puts the modes back and discards the answers; the first call does it,
 * later ones return at once. Standard input, if it is the terminal, is
 * still in raw mode (it is restored after).
 */
void term_guard_finish();

#endif
