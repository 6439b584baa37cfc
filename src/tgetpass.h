/*
 * The pieces of password reading below tgetpass (declared in kelo.h).
 */
#ifndef KELO_TGETPASS_H
#define KELO_TGETPASS_H

#include <cstddef>

/*
 * Reads one line of at most bufsiz - 1 characters; the line end is not
 * stored. With feedback, echoes "*" per character and honours the
 * terminal's erase and kill characters. Null when the input ended without
 * a line end, on a read error or when interrupted.
 */
char *getln(int fd, char *buf, size_t bufsiz, int feedback);

/* Runs askpass with the caller's ids; its first output line, or null. */
char *kelo_askpass(const char *askpass, const char *prompt);

#endif
