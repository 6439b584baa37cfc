/*
 * The "seq" file. A damaged file is an error, never guessed at: numbers
 * made up after damage could name sessions that exist.
 */
#include "plugins/keloers/io/io_seq.h"

#include <cerrno>
#include <unistd.h>

#include "common/gettext.h"
#include "plugins/keloers/io/io_files.h"
#include "plugins/keloers/iolog/iolog_seal.h"

namespace
{
/* Six digits and a newline. */
constexpr std::size_t seq_len = 7;

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}
} // namespace

// Digits are filled from the right, the lowest one first, so short numbers get leading zeros: 37
// leaves 1, then 37 / 36 = 1 leaves 1, and out holds "000011". Above io_seq_max the higher digits
// would be dropped silently.
void io_seq_digits(unsigned long seq, char out[6])
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 5; i >= 0; i--) {
        out[i] = digits[seq % 36];
        seq /= 36;
    }
}

// Pairs of digits become two directory levels and the session's own name, so 37 gives "00/00/11".
std::string io_seq_path(unsigned long seq)
{
    char d[6];
    io_seq_digits(seq, d);
    return std::string{d[0], d[1], '/', d[2], d[3], '/', d[4], d[5]};
}

// Only one trailing newline is dropped, and the length is checked before any digit is read, so v
// never goes past six digits. "00000Z" and a newline give 35; lower-case letters are refused.
long io_seq_parse(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() > seq_len - 1) return -1;
    long v = 0;
    for (char c : text) {
        int d = digit_value(c);
        if (d < 0) return -1;
        v = v * 36 + d;
    }
    return v;
}

// The lock taken by io_open_locked is held from the read to the close, which makes read, increment
// and write one step for concurrent sessions. seq is set only after the close succeeded.
bool io_next_seq(int dirfd, const std::string &path, unsigned long *seq, std::string &why)
{
    unique_fd fd = io_open_locked(dirfd, iolog_seq_name, path, why);
    if (!fd) return false;

    // One byte more than a well-formed file, so that a longer one shows as n > seq_len instead of
    // being read as if it ended there.
    char buf[seq_len + 1];
    ssize_t n;
    do {
        n = pread(fd.get(), buf, sizeof buf, 0);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        why = io_errno_text(path, errno);
        return false;
    }
    long last = io_seq_parse(std::string_view(buf, static_cast<std::size_t>(n)));
    if (last < 0 || static_cast<std::size_t>(n) > seq_len) {
        why = path + ": " + _("damaged sequence file");
        return false;
    }

    unsigned long next = static_cast<unsigned long>(last) + 1;
    // 0 is skipped on the wrap because it is what an empty file stands for.
    if (next > io_seq_max) next = 1;
    char out[seq_len];
    io_seq_digits(next, out);
    out[6] = '\n';
    if (pwrite(fd.get(), out, seq_len, 0) != static_cast<ssize_t>(seq_len) ||
        ftruncate(fd.get(), seq_len) != 0) {
        why = io_errno_text(path, errno == 0 ? EIO : errno);
        return false;
    }
    /* Closing the descriptor releases the lock. */
    if (fd.close() != 0) {
        why = io_errno_text(path, errno);
        return false;
    }
    *seq = next;
    return true;
}
