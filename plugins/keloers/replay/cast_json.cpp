/*
 * Turns bytes of a recorded session into the JSON lines of a recording: one header object, then
 * one array per event. Bytes pass through a cast_text, which holds an incomplete UTF-8 character
 * from one feed to the next, so a character split between two chunks still comes out whole. Each
 * stream therefore needs its own object, and a finish after its last feed. cast_event_line inserts
 * its data unchanged, so that must already be cast_text output; cast_header_line escapes the
 * command itself. Output is appended to the caller's string, which is never cleared here.
 */
#include "plugins/keloers/replay/cast_json.h"

#include <cinttypes>
#include <cstdio>

namespace
{
constexpr char hex_digits[] = "0123456789abcdef";
constexpr char replacement[] = "\xef\xbf\xbd"; /* U+FFFD */

void put_escape(unsigned cp, std::string &out)
{
    char u[6] = {'\\',
                 'u',
                 hex_digits[(cp >> 12) & 15],
                 hex_digits[(cp >> 8) & 15],
                 hex_digits[(cp >> 4) & 15],
                 hex_digits[cp & 15]};
    out.append(u, sizeof u);
}

/* Printable ASCII that JSON takes as it is. */
bool is_plain(unsigned char c)
{
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

void put_ascii(unsigned char c, std::string &out)
{
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        if (is_plain(c))
            out += static_cast<char>(c);
        else
            put_escape(c, out);
    }
}

/* How many bytes a character starting with c has; 0 when c cannot start one. */
unsigned sequence_length(unsigned char c)
{
    // Continuation bytes, 0xc0, 0xc1 and anything above 0xf4 fall through to 0.
    if (c >= 0xc2 && c <= 0xdf) return 2;
    if (c >= 0xe0 && c <= 0xef) return 3;
    if (c >= 0xf0 && c <= 0xf4) return 4;
    return 0;
}

/* Whether c may follow lead: the narrower ranges keep out overlong forms, surrogates and
 * what lies above U+10FFFF. */
bool second_byte_ok(unsigned char lead, unsigned char c)
{
    switch (lead) {
    case 0xe0:
        return c >= 0xa0 && c <= 0xbf;
    case 0xed:
        return c >= 0x80 && c <= 0x9f;
    case 0xf0:
        return c >= 0x90 && c <= 0xbf;
    case 0xf4:
        return c >= 0x80 && c <= 0x8f;
    default:
        return c >= 0x80 && c <= 0xbf;
    }
}

/* A complete, well-formed character of two to four bytes. */
void put_character(const unsigned char *s, unsigned len, std::string &out)
{
    // Stays 0 for four bytes: those characters lie above U+FFFF, where nothing needs an escape.
    // For three, e2 80 a8 gives 0x2000 | 0 | 0x28 = 0x2028, which is escaped.
    unsigned cp = 0;
    if (len == 2) cp = (s[0] & 0x1fu) << 6 | (s[1] & 0x3fu);
    if (len == 3) cp = (s[0] & 0x0fu) << 12 | (s[1] & 0x3fu) << 6 | (s[2] & 0x3fu);
    /* C1 controls, and the line and paragraph separators */
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
        put_escape(cp, out);
    else
        out.append(reinterpret_cast<const char *>(s), len);
}
} // namespace

void cast_text::ill_formed(std::string &out)
{
    out += replacement;
    held_ = 0;
}

void cast_text::feed(std::string_view bytes, std::string &out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (held_ == 0) {
            if (c < 0x80) {
                // A run of plain bytes is appended in one go. When the run is empty, c itself
                // needs an escape, and the j++ below still moves past it.
                std::size_t j = i;
                while (j < n && is_plain(p[j]))
                    j++;
                if (j == i)
                    put_ascii(p[j++], out);
                else
                    out.append(bytes.data() + i, j - i);
                i = j;
                continue;
            }
            i++;
            need_ = sequence_length(c);
            if (need_ == 0) {
                out += replacement;
                continue;
            }
            seq_[0] = c;
            held_ = 1;
            continue;
        }
        bool ok = held_ == 1 ? second_byte_ok(seq_[0], c) : c >= 0x80 && c <= 0xbf;
        if (!ok) {
            /* what was held is one maximal subpart; c starts afresh */
            ill_formed(out);
            // i has not moved, so c is read again with nothing held: e2 82 41 gives one U+FFFD,
            // then "A".
            continue;
        }
        seq_[held_++] = c;
        i++;
        if (held_ == need_) {
            put_character(seq_, need_, out);
            held_ = 0;
        }
    }
}

void cast_text::finish(std::string &out)
{
    // A character still incomplete at the end of the stream becomes one U+FFFD.
    if (held_ != 0) ill_formed(out);
}

void cast_string(std::string_view bytes, std::string &out)
{
    cast_text text;
    out += '"';
    text.feed(bytes, out);
    text.finish(out);
    out += '"';
}

void cast_time(std::uint64_t ns, std::string &out)
{
    char buf[32];
    // Integer arithmetic keeps the point a "." in any locale. Digits below a microsecond are cut,
    // not rounded: 1234567890 ns gives 1.234567.
    int n = std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06u", ns / 1000000000u,
                          static_cast<unsigned>(ns % 1000000000u / 1000u));
    out.append(buf, static_cast<std::size_t>(n));
}

void cast_header_line(const cast_header &h, std::string &out)
{
    out += "{\"version\": 2, \"width\": ";
    out += std::to_string(h.width);
    out += ", \"height\": ";
    out += std::to_string(h.height);
    if (h.timestamp != 0) {
        out += ", \"timestamp\": ";
        out += std::to_string(h.timestamp);
    }
    if (!h.command.empty()) {
        out += ", \"command\": ";
        cast_string(h.command, out);
    }
    out += "}\n";
}

void cast_event_line(std::uint64_t ns, char code, std::string_view data, std::string &out)
{
    out += '[';
    cast_time(ns, out);
    out += ", \"";
    out += code;
    out += "\", \"";
    out += data;
    out += "\"]\n";
}
