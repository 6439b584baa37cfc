/*
 * An oracle for the asciicast text, written another way than the code it
 * checks: a character is a run of one to four bytes that decodes to a code
 * point whose shortest encoding is that run (no overlong forms), outside
 * the surrogates and not above U+10FFFF; what is not a character is
 * replaced, one U+FFFD for each longest run that some character could
 * still start with (or for one byte). The JSON side is a strict reader of
 * string contents that also refuses what the writer must escape.
 * Shared by the unit tests and the fuzzer.
 */
#ifndef KELO_TEST_CAST_REFERENCE_H
#define KELO_TEST_CAST_REFERENCE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace cast_reference
{
inline std::string encode(char32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

/* The length the lead byte announces by its high bits (1-4), or 0. */
inline std::size_t announced(unsigned char c)
{
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) return 2;
    if ((c & 0xf0) == 0xe0) return 3;
    if ((c & 0xf8) == 0xf0) return 4;
    return 0;
}

/* True, with the code point, when s is exactly one well-formed character. */
inline bool character(std::string_view s, char32_t *out)
{
    if (s.empty() || announced(static_cast<unsigned char>(s[0])) != s.size()) return false;
    static constexpr unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t cp = static_cast<unsigned char>(s[0]) & lead_bits[s.size()];
    for (std::size_t i = 1; i < s.size(); i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xc0) != 0x80) return false;
        cp = cp << 6 | (c & 0x3f);
    }
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || encode(cp) != s) return false;
    *out = cp;
    return true;
}

/* True when p (shorter than what its lead announces) can still become a character. */
inline bool begins_character(std::string_view p)
{
    std::size_t want = announced(static_cast<unsigned char>(p[0]));
    if (want <= p.size()) return false;
    char32_t cp;
    std::string low(p), high(p);
    high += '\xbf';
    while (low.size() < want)
        low += '\x80';
    while (high.size() < want)
        high += '\x80';
    return character(low, &cp) || character(high, &cp);
}

inline std::u32string decode(std::string_view bytes)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size() && len == 0; n++)
            if (character(bytes.substr(i, n), &cp)) len = n;
        if (len != 0) {
            out += cp;
            i += len;
            continue;
        }
        std::size_t skip = 1;
        while (skip < 3 && i + skip < bytes.size() && begins_character(bytes.substr(i, skip + 1)))
            skip++;
        out += U'\ufffd';
        i += skip;
    }
    return out;
}

/* Code points the writer must never leave unescaped. */
inline bool must_escape(char32_t cp)
{
    return cp < 0x20 || cp == '"' || cp == '\\' || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 ||
           cp == 0x2029;
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/*
 * Reads the contents of a JSON string (without its quotes) into cps; false
 * when it is not valid JSON, not valid UTF-8, escapes a surrogate (the
 * writer never needs one) or holds unescaped what must be escaped.
 */
inline bool unescape(std::string_view json, std::u32string &cps)
{
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '\\') {
            char32_t cp = 0;
            std::size_t n = 1;
            while (n <= 4 && i + n <= json.size() && !character(json.substr(i, n), &cp))
                n++;
            if (n > 4 || i + n > json.size() || must_escape(cp)) return false;
            cps += cp;
            i += n;
            continue;
        }
        if (++i == json.size()) return false;
        char e = json[i++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            cps += static_cast<char32_t>(e);
            break;
        case 'b':
            cps += U'\b';
            break;
        case 'f':
            cps += U'\f';
            break;
        case 'n':
            cps += U'\n';
            break;
        case 'r':
            cps += U'\r';
            break;
        case 't':
            cps += U'\t';
            break;
        case 'u': {
            if (i + 4 > json.size()) return false;
            char32_t cp = 0;
            for (int k = 0; k < 4; k++) {
                int v = hex_value(json[i++]);
                if (v < 0) return false;
                cp = cp << 4 | static_cast<char32_t>(v);
            }
            if (cp >= 0xd800 && cp <= 0xdfff) return false;
            cps += cp;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}
} // namespace cast_reference

#endif
