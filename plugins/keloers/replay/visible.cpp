/*
 * Rewrites control bytes as backslash and octal digits, into a new string or straight to a stream;
 * both ways share one test and one escaper.
 */
#include "plugins/keloers/replay/visible.h"

namespace
{
bool is_control(unsigned char c)
{
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole.
    return c < 0x20 || c == 0x7f;
}

void append_escaped(std::string &out, unsigned char c)
{
    // Two, three and three bits cover a whole byte: ESC, 0x1b, gives 0, 3, 3, hence \033.
    const char esc[] = {'\\', static_cast<char>('0' + (c >> 6)),
                        static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
    out.append(esc, sizeof esc);
}
} // namespace

std::string visible(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_control(c))
            append_escaped(out, c);
        else
            out += ch;
    }
    return out;
}

void put_visible(std::string_view s, FILE *fp)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!is_control(c)) continue;
        fwrite_unlocked(s.data() + start, 1, i - start, fp);
        std::string esc;
        append_escaped(esc, c);
        fwrite_unlocked(esc.data(), 1, esc.size(), fp);
        start = i + 1;
    }
    fwrite_unlocked(s.data() + start, 1, s.size() - start, fp);
}
