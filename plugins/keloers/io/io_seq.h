/*
 * Session sequence numbers, kept in the "seq" file of a log directory:
 * the last number given out, six base-36 digits (0-9, A-Z) and a newline.
 * Every session takes the next one under the file's lock, so sessions
 * started at once get distinct numbers; after ZZZZZZ comes 000001 again
 * (the session directory's exclusive creation keeps old sessions safe).
 */
#ifndef KELOERS_IO_SEQ_H
#define KELOERS_IO_SEQ_H

#include <string>
#include <string_view>

/* The largest number six base-36 digits hold. */
inline constexpr unsigned long io_seq_max = 2176782335UL;

/*
 * The number text holds, or -1 when it is not six (or fewer) base-36
 * digits with an optional newline; an empty file holds 0.
 */
long io_seq_parse(std::string_view text);

/* The six digits of seq (at most io_seq_max) into out, no NUL. */
void io_seq_digits(unsigned long seq, char out[6]);

/* The session path of seq, "00/00/01". */
std::string io_seq_path(unsigned long seq);

/*
 * Takes the next number from the "seq" file of dirfd (path names it in
 * messages). False with a message in why when the file cannot be opened,
 * is not root's alone, stays locked, or is damaged.
 */
bool io_next_seq(int dirfd, const std::string &path, unsigned long *seq, std::string &why);

#endif
