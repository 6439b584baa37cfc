/*
 * Parses one JSON object by recursive descent, with a single cursor over the caller's text.
 * json_object reads the top-level members and has value fill a json_member for each; deeper values
 * are parsed with a null pointer, so they are checked for syntax but not stored, except for
 * strings directly in a member's array. The cursor only moves forward, so a false from string,
 * hex4 or value ends the whole parse. Members read before a failure stay in out.
 */
#include "tests/unit/events/json_check.h"

#include <cstdlib>

namespace
{
struct reader {
    // A view, not a copy: the text must outlive the reader.
    std::string_view s;
    // Stays at or below s.size(), since each step checks the bound first. The subtraction in hex4
    // and the substr calls depend on that.
    std::size_t i = 0;

    void ws()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            i++;
    }
    // Skips white space even when c is not found, and consumes c only on a match, so a caller can
    // test for an optional token and go on.
    bool eat(char c)
    {
        ws();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    // The thresholds pick the shortest UTF-8 form: U+00E9 becomes c3 a9 in the second branch,
    // U+1F600 becomes f0 9f 98 80 in the last. Surrogates must be sorted out by the caller,
    // because the three-byte branch would encode them.
    static void put_utf8(unsigned cp, std::string &out)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool hex4(unsigned &v)
    {
        // Written as a subtraction from the size, which cannot wrap because i is never past the
        // end.
        if (s.size() - i < 4) return false;
        v = 0;
        for (int k = 0; k < 4; k++) {
            const char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool string(std::string &out)
    {
        if (!eat('"')) return false;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false; /* raw control characters are not JSON */
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last byte has nothing to escape.
            if (i >= s.size()) return false;
            const char e = s[i++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned v;
                if (!hex4(v)) return false;
                // A high surrogate counts only with a low one escaped right behind it. For d83d
                // de00 the sum is 0x10000 + 0xf400 + 0x200 = 0x1f600, one code point and so one
                // four-byte sequence.
                if (v >= 0xd800 && v < 0xdc00) {
                    unsigned lo;
                    if (s.substr(i, 2) != "\\u") return false;
                    i += 2;
                    if (!hex4(lo) || lo < 0xdc00 || lo > 0xdfff) return false;
                    v = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
                } else if (v >= 0xdc00 && v <= 0xdfff) {
                    return false;
                }
                put_utf8(v, out);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    bool value(json_member *m)
    {
        ws();
        if (i >= s.size()) return false;
        const std::size_t start = i;
        if (s[i] == '"') {
            std::string v;
            if (!string(v)) return false;
            if (m != nullptr) {
                m->text = v;
                m->is_string = true;
            }
            return true;
        }
        if (s[i] == '[') {
            i++;
            if (eat(']')) return true;
            do {
                ws();
                // Only strings are collected. Without a member to fill, or for other elements, the
                // recursive call checks the syntax and the element leaves no trace in items.
                if (i < s.size() && s[i] == '"' && m != nullptr) {
                    std::string v;
                    if (!string(v)) return false;
                    m->items.push_back(v);
                } else if (!value(nullptr)) {
                    return false;
                }
            } while (eat(','));
            return eat(']');
        }
        if (s[i] == '{') {
            i++;
            if (eat('}')) return true;
            do {
                std::string k;
                ws();
                if (!string(k) || !eat(':') || !value(nullptr)) return false;
            } while (eat(','));
            return eat('}');
        }
        for (const char *word : {"true", "false", "null"}) {
            const std::string_view w(word);
            // Compares a prefix only: in truex the x stays unread and fails at the caller, which
            // expects a comma or a closing bracket.
            if (s.substr(i, w.size()) == w) {
                i += w.size();
                if (m != nullptr) m->text = w;
                return true;
            }
        }
        if (s[i] == '-') i++;
        const std::size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            i++;
        // Refuses a minus sign without digits and a leading zero: 0 and -0 pass, 01 does not.
        if (i == digits || (s[digits] == '0' && i - digits > 1)) return false;
        if (m != nullptr) m->text = std::string(s.substr(start, i - start));
        return true;
    }
};
} // namespace

bool json_object(std::string_view text, std::map<std::string, json_member> &out)
{
    reader r{text};
    if (!r.eat('{')) return false;
    if (!r.eat('}')) {
        do {
            std::string k;
            r.ws();
            json_member m;
            if (!r.string(k) || !r.eat(':') || !r.value(&m)) return false;
            // Checked before the store, which would otherwise overwrite the first value and hide
            // the duplicate from a test.
            if (out.count(k) != 0) return false; /* a key twice is no event */
            out[k] = m;
        } while (r.eat(','));
        if (!r.eat('}')) return false;
    }
    r.ws();
    // After trailing white space nothing may be left, so a second value behind the object makes
    // the text invalid.
    return r.i == text.size();
}
