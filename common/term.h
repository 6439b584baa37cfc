/*
 * Terminal modes. One saved state per process: the first successful mode
 * change saves the terminal's attributes and later ones keep them, so one
 * term_restore returns the terminal to where it was before any of them.
 * All return false when a terminal call failed, leaving the saved state as
 * it was; none prints or retries on EINTR.
 */
#ifndef KELO_TERM_H
#define KELO_TERM_H

/* The erase and kill characters, saved by term_cbreak. */
extern int term_erase;
extern int term_kill;

/* Echo off. */
bool term_noecho(int fd);
/* One character at a time, no echo, signals still generated. */
bool term_cbreak(int fd);
/* Raw; with isig the interrupt, quit and suspend characters still signal. */
bool term_raw(int fd, int isig);
/* Back to the saved attributes; flush discards pending input. */
bool term_restore(int fd, int flush);
/* Copies src's attributes to dst unchanged; the saved state is not touched. */
bool term_copy(int src, int dst);

#endif
