/*
 * What a replay leaves on the auditor's terminal.
 *
 * The replayed output goes to the terminal as recorded, so it may switch
 * modes (alternate screen, mouse tracking, hidden cursor, keypad ...) and
 * ask the terminal things (cursor position, device attributes, colours).
 * The terminal answers on its input, and an answer that arrives after the
 * replay is typed into whatever reads the terminal next: root's shell.
 * So the replay follows what it writes (term_modes.h), and however it
 * ends (its end, a fatal error, a signal) it puts back the modes the
 * session left set, unless asked to keep them, and, when the session
 * asked anything, waits for the terminal's answers to come in (a status
 * request of its own tells when they have: answers come in order) and
 * discards them with the rest of the terminal's unread input.
 */
#ifndef KELOERS_REPLAY_TERM_GUARD_H
#define KELOERS_REPLAY_TERM_GUARD_H

#include <cstddef>

/* Before the first byte is replayed; keep_modes: leave the modes as the session set them. */
void term_guard_start(bool keep_modes);

/* Every piece of output, before it is written. */
void term_guard_watch(const char *buf, std::size_t len);

/*
 * Puts the modes back and discards the answers; the first call does it,
 * later ones return at once. Standard input, if it is the terminal, is
 * still in raw mode (it is restored after).
 */
void term_guard_finish();

#endif
