/*
 * The wrapping line buffer. Growth is computed before every copy from the
 * element's own length (twice that in the quoted variant, where every byte
 * may gain a backslash), so no append can write past the allocation.
 */
#include "common/lbuf.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"

namespace
{
/* Makes room for `need` more bytes plus the NUL. */
void lbuf_reserve(lbuf *lb, size_t need)
{
    // The 1 is for the NUL. A want equal to size still grows the buffer: on an empty one, a need
    // of 255 gives want 256 and a size of 512.
    size_t want = static_cast<size_t>(lb->len) + need + 1;
    size_t size = static_cast<size_t>(lb->size);
    if (want < size) return;
    /* len and size are ints in the record's layout */
    if (need > INT_MAX / 2 || want > static_cast<size_t>(INT_MAX) - 256)
        errorx(1, "%s", U_("unable to allocate memory"));
    while (want >= size)
        size += 256;
    lb->buf = static_cast<char *>(erealloc(lb->buf, size));
    lb->size = static_cast<int>(size);
}

// Neither lbuf_put checks for room or writes a NUL; lbuf_vappend reserves first and terminates at
// the end.
void lbuf_put(lbuf *lb, char ch)
{
    lb->buf[lb->len++] = ch;
}

void lbuf_put(lbuf *lb, std::string_view s)
{
    std::memcpy(lb->buf + lb->len, s.data(), s.size());
    lb->len += static_cast<int>(s.size());
}

/* The common walk of both appends; a null set means no quoting. */
void lbuf_vappend(lbuf *lb, const char *set, const char *fmt, va_list ap)
{
    const size_t factor = set != nullptr ? 2 : 1;
    std::string_view quote = set != nullptr ? set : "";

    for (const char *cp = fmt; *cp != '\0'; cp++) {
        if (*cp == '%') {
            cp++;
            // A lone '%' at the end of the format is dropped. Before any character but 's' the '%'
            // is dropped and that character is appended, so "%%" gives "%" and "%d" gives "d"
            // without consuming an argument.
            if (*cp == '\0') break;
            if (*cp == 's') {
                const char *arg = va_arg(ap, const char *);
                std::string_view s = arg != nullptr ? arg : "";
                lbuf_reserve(lb, s.size() * factor);
                while (!s.empty()) {
                    // Copies up to the next character of the set, then escapes that one. With a
                    // space in the set, "a b" is stored as "a", a backslash, a space and "b".
                    size_t run = quote.empty() ? s.size() : s.find_first_of(quote);
                    if (run == std::string_view::npos) run = s.size();
                    lbuf_put(lb, s.substr(0, run));
                    s.remove_prefix(run);
                    if (!s.empty()) {
                        lbuf_put(lb, '\\');
                        lbuf_put(lb, s.front());
                        s.remove_prefix(1);
                    }
                }
                continue;
            }
        }
        lbuf_reserve(lb, factor);
        // Literal characters of the format are quoted just like the arguments.
        if (!quote.empty() && quote.find(*cp) != std::string_view::npos) lbuf_put(lb, '\\');
        lbuf_put(lb, *cp);
    }
    if (lb->buf != nullptr) lb->buf[lb->len] = '\0';
}

void lbuf_write(lbuf *lb, const char *s)
{
    lb->output(s);
}

/* Writes the n bytes at p through output, which wants a NUL-terminated string. */
void lbuf_write(lbuf *lb, char *p, size_t n)
{
    // output must see only these n bytes, so p[n] is overwritten for the call and put back. It has
    // to lie inside the buffer, which the final NUL guarantees even at the very end.
    char saved = p[n];
    p[n] = '\0';
    lb->output(p);
    p[n] = saved;
}

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t';
}

/* Prints one newline-free segment, breaking at spaces. */
void lbuf_println(lbuf *lb, char *line, size_t len, size_t contlen)
{
    const size_t cols = static_cast<size_t>(lb->cols);
    const size_t indent = static_cast<size_t>(lb->indent);
    char *const end = line + len;
    // Room on the current output line: the full width at first, less the indent on later lines.
    size_t have = cols;
    char *cp = line;

    while (cp < end) {
        size_t need = static_cast<size_t>(end - cp);
        char *brk = nullptr;
        if (need > have) {
            // Leaves space for the continuation mark. The width test in lbuf_print keeps this
            // subtraction from wrapping below zero.
            have -= contlen;
            // Looks backwards for the last space that fits. With cols 40 and a 2-byte mark the
            // first line searches offsets 37 down to 0; with an indent of 4, later lines start at
            // 33.
            for (char *ep = cp + have; ep > cp;) {
                if (*--ep == ' ') {
                    brk = ep;
                    break;
                }
            }
            // No space fits, so the overlong word stays whole and the line breaks at the first
            // space after it, if there is one.
            if (brk == nullptr) brk = static_cast<char *>(std::memchr(cp + have, ' ', need - have));
            if (brk != nullptr) need = static_cast<size_t>(brk - cp);
        }
        if (cp != line) {
            for (size_t i = 0; i < indent; i++)
                lbuf_write(lb, " ");
        }
        lbuf_write(lb, cp, need);
        if (brk != nullptr) {
            have = cols - indent;
            cp = brk;
            // brk is itself a space, so cp moves forward on every break and the loop ends.
            while (cp < end && is_blank(*cp))
                cp++;
            if (contlen != 0) lbuf_write(lb, lb->continuation);
        } else {
            cp = end;
        }
        lbuf_write(lb, "\n");
    }
}
} // namespace

// No memory is taken until the first append. The continuation pointer is kept, not copied, so its
// string has to outlive the buffer.
void lbuf_init(lbuf *lb, int (*output)(const char *), int indent, const char *continuation,
               int cols)
{
    lb->output = output;
    lb->continuation = continuation;
    lb->indent = indent;
    lb->cols = cols;
    lb->len = 0;
    lb->size = 0;
    lb->buf = nullptr;
}

void lbuf_destroy(lbuf *lb)
{
    efree(lb->buf);
    lb->buf = nullptr;
}

void lbuf_append(lbuf *lb, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    lbuf_vappend(lb, nullptr, fmt, ap);
    va_end(ap);
}

void lbuf_append_quoted(lbuf *lb, const char *set, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A null set becomes an empty one, which escapes nothing.
    lbuf_vappend(lb, set != nullptr ? set : "", fmt, ap);
    va_end(ap);
}

void lbuf_print(lbuf *lb)
{
    if (lb->buf == nullptr || lb->len == 0) {
        lb->len = 0;
        return;
    }
    size_t contlen = lb->continuation != nullptr ? std::strlen(lb->continuation) : 0;

    // Fewer than 21 columns of text would remain, so the text goes out unwrapped. With indent 8
    // and a 2-byte mark that applies up to 30 columns, and a width of 0 turns wrapping off.
    if (lb->cols <= lb->indent + static_cast<int>(contlen) + 20) {
        lbuf_write(lb, lb->buf);
        if (lb->buf[lb->len - 1] != '\n') lbuf_write(lb, "\n");
        lb->len = 0;
        return;
    }

    char *cp = lb->buf;
    char *const end = lb->buf + lb->len;
    while (cp < end) {
        // lbuf_println writes nothing for an empty segment, so blank lines are written here:
        // "a\n\nb" keeps its empty middle line.
        if (*cp == '\n') {
            lbuf_write(lb, "\n");
            cp++;
            continue;
        }
        char *nl = static_cast<char *>(std::memchr(cp, '\n', static_cast<size_t>(end - cp)));
        char *segend = nl != nullptr ? nl : end;
        lbuf_println(lb, cp, static_cast<size_t>(segend - cp), contlen);
        cp = nl != nullptr ? nl + 1 : end;
    }
    // The text is consumed but the allocation stays for the next appends; lbuf_destroy releases
    // it.
    lb->len = 0;
}
