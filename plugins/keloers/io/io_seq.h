/*
 * Session sequence numbers. The "seq" file of a log directory holds the
 * last number given out, six base-36 digits (0-9, A-Z) and a newline.
 *
 * No lock is taken: a number is a session's once its directory is created
 * exclusively (mkdirat), so a kelo its caller stopped half-way holds up
 * nobody. The file is only the hint where to start, written after the
 * directory exists and best-effort. When the hint is stale, missing or
 * damaged (a directory of that number exists, or the file does not parse)
 * the number is taken from the directories themselves: one past the
 * largest "xx/yy/zz" there is. So numbers stay dense and distinct, however
 * many sessions start at once and whichever of them is stopped or killed
 * at any point; after ZZZZZZ comes 000001 again, and exclusive creation
 * keeps old sessions safe.
 */
#ifndef KELOERS_IO_SEQ_H
#define KELOERS_IO_SEQ_H

#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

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

/* The session path below the log directory for a number; false with a message. */
using io_seq_namer = std::function<bool(unsigned long seq, std::string &rel, std::string &why)>;

/*
 * Creates the session directory of the next free number below dirfd (dir
 * names it in messages), named by name(): rel and *seq are set to what was
 * taken. Empty with a message in why when the "seq" file is not root's
 * alone, a directory cannot be made, or no number is free.
 */
unique_fd io_make_numbered_dir(int dirfd, const std::string &dir, const io_seq_namer &name,
                               std::string &rel, unsigned long *seq, std::string &why);

/*
 * The largest number whose "xx/yy/zz" directory exists below fd, 0 when
 * there is none.
 */
unsigned long io_seq_scan(int fd);

#endif
