#include "plugins/keloers/replay/visible.h"

namespace
{
void append_escaped(std::string &out, unsigned char c)
{
    const char esc[] = {'\\', static_cast<char>('0' + (c >> 6)),
                        static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
    out.append(esc, sizeof esc);
}

/* Length of the well-formed UTF-8 character of two or more bytes at s[i], else 0. */
std::size_t utf8_length(std::string_view s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return 0;
    for (std::size_t k = 2; k < len; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    return len;
}

/*
 * How many bytes at s[i] are shown escaped (each of them), or 0 for none
 * and step the length to go on with: C0, DEL, a C1 byte that is no part of
 * a character, and both bytes of U+0080 to U+009F in UTF-8.
 */
std::size_t control_at(std::string_view s, std::size_t i, std::size_t &step)
{
    const auto c = static_cast<unsigned char>(s[i]);
    step = 1;
    if (c < 0x20 || c == 0x7f) return 1;
    if (c < 0x80) return 0;
    const std::size_t len = utf8_length(s, i);
    if (len == 0) return c <= 0x9f ? 1 : 0;
    step = len;
    return len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f ? 2 : 0;
}
} // namespace

std::string visible(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, step; i < s.size(); i += step) {
        if (control_at(s, i, step) == 0) {
            out.append(s.data() + i, step);
            continue;
        }
        for (std::size_t k = 0; k < step; k++)
            append_escaped(out, static_cast<unsigned char>(s[i + k]));
    }
    return out;
}

void put_visible(std::string_view s, FILE *fp)
{
    std::size_t start = 0;
    for (std::size_t i = 0, step; i < s.size(); i += step) {
        if (control_at(s, i, step) == 0) continue;
        fwrite_unlocked(s.data() + start, 1, i - start, fp);
        std::string esc;
        for (std::size_t k = 0; k < step; k++)
            append_escaped(esc, static_cast<unsigned char>(s[i + k]));
        fwrite_unlocked(esc.data(), 1, esc.size(), fp);
        start = i + step;
    }
    fwrite_unlocked(s.data() + start, 1, s.size() - start, fp);
}
