/*
 * The session's "log" file: three lines, read and written.
 */
#include "plugins/keloers/iolog/iolog.h"

#include <cerrno>
#include <climits>
#include <new>
#include <unistd.h>

namespace
{
/* The reader gives up on a file this large without three lines. */
constexpr std::size_t log_read_max = 1 << 20;

/* The next line of text from *pos, without its newline; false at the end. */
bool next_line(std::string_view text, std::size_t *pos, std::string_view *line)
{
    // A newline that ends the text yields no extra empty line, because *pos then equals the size.
    // An empty line between two others does count as a line.
    if (*pos >= text.size()) return false;
    std::size_t nl = text.find('\n', *pos);
    // An unterminated last line runs to the end of the text. *pos then becomes size + 1, so the
    // test above must be >= and not ==.
    if (nl == std::string_view::npos) nl = text.size();
    *line = text.substr(*pos, nl - *pos);
    *pos = nl + 1;
    return true;
}

/* Splits off the text before the next colon; false when there is none. */
bool take_field(std::string_view *rest, std::string_view *field)
{
    std::size_t colon = rest->find(':');
    // *rest stays as it was on failure. On success "op:root" gives the field "op" and leaves
    // "root".
    if (colon == std::string_view::npos) return false;
    *field = rest->substr(0, colon);
    rest->remove_prefix(colon + 1);
    return true;
}

/* The leading decimal digits of s as a time; 0 when there are none or too many. */
time_t leading_time(std::string_view s)
{
    long long t = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        // Tests before multiplying, because signed overflow is undefined. With t at
        // 922337203685477580 a next digit 7 gives exactly LLONG_MAX and is accepted, while 8
        // lowers the limit to 922337203685477579 and returns 0.
        if (t > (LLONG_MAX - (c - '0')) / 10) return 0;
        t = t * 10 + (c - '0');
    }
    return static_cast<time_t>(t);
}

log_status parse_first_line(std::string_view line, log_info &info)
{
    std::string_view when, user, runas_user, runas_group;
    if (!take_field(&line, &when) || !take_field(&line, &user) || !take_field(&line, &runas_user) ||
        !take_field(&line, &runas_group))
        return log_status::bad_line;
    info.tstamp = leading_time(when);
    // leading_time returns 0 both for no digits and for too many, so 0 cannot be told from a
    // damaged time and is refused. The name fields below are then left unassigned.
    if (info.tstamp == 0) return log_status::bad_line;
    info.user.assign(user);
    info.runas_user.assign(runas_user);
    info.runas_group.assign(runas_group);
    // Four fields were split off, so line is now the remainder. Colons inside the terminal name
    // survive here.
    info.tty.assign(line);
    return log_status::ok;
}

bool has_any(std::string_view s, std::string_view chars)
{
    return s.find_first_of(chars) != std::string_view::npos;
}
} // namespace

log_status iolog_parse_log(std::string_view text, log_info &info) noexcept
{
    std::string_view first, cwd, cmd;
    std::size_t pos = 0;
    // The views point into text and info is not touched until all three lines exist, so short_file
    // leaves it as the caller passed it.
    if (!next_line(text, &pos, &first) || !next_line(text, &pos, &cwd) ||
        !next_line(text, &pos, &cmd))
        return log_status::short_file;
    try {
        // Stored before the first line is judged, so that a bad first line still leaves the
        // directory and command available.
        info.cwd.assign(cwd);
        info.cmd.assign(cmd);
        return parse_first_line(first, info);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return log_status::bad_line;
    }
}

int iolog_read_log(int fd, log_info &info) noexcept
{
    /* Most "log" files fit here; a longer command line continues in big. */
    char buf[4096];
    std::string big;
    std::size_t len = 0;
    int newlines = 0;
    try {
        for (;;) {
            // A full buffer moves to big before the next read; otherwise read would be asked for 0
            // bytes and its 0 taken for the end of the file.
            if (len == sizeof buf) {
                big.append(buf, len);
                len = 0;
                // Checked only when a full buffer is moved, so the limit works in steps of 4096:
                // 256 buffers are exactly 1048576 bytes and still pass, the 257th fails.
                if (big.size() > log_read_max) {
                    errno = EFBIG;
                    return -1;
                }
            }
            ssize_t n = read(fd, buf + len, sizeof buf - len);
            if (n == -1 && errno == EINTR) continue;
            if (n == -1) return -1;
            if (n == 0) break;
            for (ssize_t i = 0; i < n; i++)
                newlines += buf[len + static_cast<std::size_t>(i)] == '\n';
            len += static_cast<std::size_t>(n);
            // Stops once the third newline is in the buffer. The read may have taken later lines
            // too; the parser ignores them, but the descriptor's offset is past them.
            if (newlines >= 3) break;
        }
        // The usual short file is parsed in place; big is used only after a buffer has overflowed
        // into it.
        if (big.empty()) return static_cast<int>(iolog_parse_log(std::string_view(buf, len), info));
        big.append(buf, len);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<int>(iolog_parse_log(big, info));
}

bool iolog_format_log(const log_info &info, std::string &out) noexcept
{
    // The terminal may hold colons because the parser gives it the rest of the line; a colon in
    // the three fields before it would shift every later field.
    if (info.tstamp < 0 || has_any(info.user, ":\n") || has_any(info.runas_user, ":\n") ||
        has_any(info.runas_group, ":\n") || has_any(info.tty, "\n") || has_any(info.cwd, "\n") ||
        has_any(info.cmd, "\n")) {
        errno = EINVAL;
        return false;
    }
    try {
        out = std::to_string(static_cast<long long>(info.tstamp));
        for (const std::string *field : {&info.user, &info.runas_user, &info.runas_group}) {
            out += ':';
            out += *field;
        }
        out += ':';
        out += info.tty;
        out += '\n';
        out += info.cwd;
        out += '\n';
        out += info.cmd;
        out += '\n';
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool iolog_write_log(int fd, const log_info &info) noexcept
{
    std::string text;
    // Formatting comes first, so a refused field leaves fd without a single byte written.
    if (!iolog_format_log(info, text)) return false;
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) return false;
        // write may take only part of the text; the loop goes on from there. An error midway
        // leaves the earlier part in the file.
        off += static_cast<std::size_t>(n);
    }
    return true;
}
