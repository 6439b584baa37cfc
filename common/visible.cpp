#include "common/visible.h"

#include <cstdarg>
#include <langinfo.h>
#include <strings.h>

namespace
{
/* What passes besides printable text: nothing more, line ends and tabs, or less: no ";". */
enum class kind { text, lines, field };

bool utf8_locale()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr &&
           (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

/*
 * The length of the valid UTF-8 character at s[i] (2 to 4 bytes, no
 * overlong forms, no surrogates, nothing above U+10FFFF), or 0; its code
 * point in *cp.
 */
std::size_t utf8_char(std::string_view s, std::size_t i, unsigned *cp)
{
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned min;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2, min = 0x80, *cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3, min = 0x800, *cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4, min = 0x10000, *cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; k++) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return 0;
        *cp = (*cp << 6) | (cc & 0x3f);
    }
    if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
    return len;
}

/*
 * How many bytes from s[i] on to pass unchanged (0: escape s[i] alone,
 * then look again; a C1 character in UTF-8 is escaped byte by byte).
 */
std::size_t plain_run(std::string_view s, std::size_t i, bool utf8, kind k)
{
    auto c = static_cast<unsigned char>(s[i]);
    if (k == kind::lines && (c == '\n' || c == '\t')) return 1;
    if (c < 0x20 || c == 0x7f || (k == kind::field && c == ';')) return 0;
    if (c < 0x80) return 1;
    if (!utf8) return c <= 0x9f ? 0 : 1;
    unsigned cp;
    std::size_t len = utf8_char(s, i, &cp);
    if (len == 0) return c <= 0x9f ? 0 : 1; /* a stray byte: only C1 is harmful */
    return cp <= 0x9f ? 0 : len;
}

void append_escaped(std::string &out, unsigned char c)
{
    const char esc[] = {'\\', static_cast<char>('0' + (c >> 6)),
                        static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
    out.append(esc, sizeof esc);
}

/* Calls plain(from, length) and escape(byte) over s in order. */
template <typename Plain, typename Escape>
void walk(std::string_view s, kind k, Plain plain, Escape escape)
{
    bool utf8 = utf8_locale();
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        std::size_t run = plain_run(s, i, utf8, k);
        if (run > 0) {
            i += run;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xc2 && c <= 0xdf && utf8) {
            /* a C1 character: both of its bytes */
            plain(start, i - start);
            escape(c);
            escape(static_cast<unsigned char>(s[i + 1]));
            i += 2;
        } else {
            plain(start, i - start);
            escape(c);
            i++;
        }
        start = i;
    }
    plain(start, s.size() - start);
}
} // namespace

std::string visible(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    walk(
        s, kind::text, [&](std::size_t from, std::size_t n) { out.append(s.data() + from, n); },
        [&](unsigned char c) { append_escaped(out, c); });
    return out;
}

namespace
{
void put_escaped(std::string_view s, kind k, FILE *fp)
{
    walk(
        s, k, [&](std::size_t from, std::size_t n) { fwrite_unlocked(s.data() + from, 1, n, fp); },
        [&](unsigned char c) {
            std::string esc;
            append_escaped(esc, c);
            fwrite_unlocked(esc.data(), 1, esc.size(), fp);
        });
}
} // namespace

void put_visible(std::string_view s, FILE *fp)
{
    put_escaped(s, kind::text, fp);
}

void put_visible_field(std::string_view s, FILE *fp)
{
    put_escaped(s, kind::field, fp);
}

std::string visible_lines(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    walk(
        s, kind::lines, [&](std::size_t from, std::size_t n) { out.append(s.data() + from, n); },
        [&](unsigned char c) { append_escaped(out, c); });
    return out;
}

void put_visible_lines(std::string_view s, FILE *fp)
{
    put_escaped(s, kind::lines, fp);
}

int vprint_visible_lines(FILE *fp, const char *fmt, va_list args)
{
    char buf[8192];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    if (static_cast<std::size_t>(n) < sizeof buf) {
        put_visible_lines(std::string_view(buf, static_cast<std::size_t>(n)), fp);
    } else {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        put_visible_lines(std::string_view(big.data(), static_cast<std::size_t>(n)), fp);
    }
    va_end(again);
    return n;
}
