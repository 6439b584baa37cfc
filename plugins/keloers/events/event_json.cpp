/*
 * Builds one JSON object as text by appending to text_. A field method writes its name through
 * key(), which also places the comma, and then appends the value. Byte values first pass plain(),
 * which picks event_json_string() or event_base64(); both append to the buffer they are handed.
 * escaped_length() predicts what event_json_string() will write, so the two must keep the same
 * escape rules. event_unbase64() turns the base64 form back into bytes.
 */
#include "plugins/keloers/events/event_json.h"

#include <cstdio>

namespace
{
constexpr char b64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Length of the well-formed character at s[i], or 0 when none starts there. */
std::size_t utf8_char(std::string_view s, std::size_t i) noexcept
{
    // Where char is signed, a byte from 0x80 up would be negative without this cast and pass the
    // ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf; /* the range of the second byte */
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so two-byte characters start at
    // 0xc2. A stray continuation byte matches no branch and gives 0.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0; /* overlong */
        if (c == 0xed) hi = 0x9f; /* surrogates */
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90; /* overlong */
        if (c == 0xf4) hi = 0x8f; /* past U+10FFFF */
    } else {
        return 0;
    }
    // i is below s.size(), so the subtraction cannot wrap. A character cut off at the end counts
    // as malformed, which also keeps the reads below in bounds.
    if (s.size() - i < len) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return 0;
    for (std::size_t k = 2; k < len; k++) {
        const auto ck = static_cast<unsigned char>(s[i + k]);
        if (ck < 0x80 || ck > 0xbf) return 0;
    }
    return len;
}

/* The length of s as the contents of a JSON string (event_json_string, without the quotes). */
std::size_t escaped_length(std::string_view s) noexcept
{
    // Each branch mirrors one in event_json_string(); if an escape changes there but not here,
    // plain() decides on a wrong length. The three bytes a"b count 1 + 2 + 1 = 4.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c == '\n' || c == '\t') {
            n += 2;
        } else if (c < 0x20 || c == 0x7f) {
            n += 6;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
            n += 6;
            // Two bytes became one six-character escape: this steps over the first, the loop's own
            // i++ over the second.
            i++;
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            n += 6;
            i += 2;
        } else {
            n++;
        }
    }
    return n;
}

/*
 * Whether s goes as a string: well-formed, no NUL, and its escaped form no
 * longer than base64, so that no field grows by more than a third.
 */
bool plain(std::string_view s) noexcept
{
    // NUL is valid UTF-8, hence its own test. The right-hand side is the padded base64 length: a
    // lone 0x01 needs 6 characters escaped against 4, so it goes as base64, while a lone newline
    // needs 2 and stays a string. An empty value compares 0 with 0 and stays a string too.
    return s.find('\0') == std::string_view::npos && event_utf8_valid(s) &&
           escaped_length(s) <= (s.size() + 2) / 3 * 4;
}

void unicode_escape(unsigned code, std::string &out)
{
    // Room for six characters and the terminator, enough for codes of four hex digits; the largest
    // passed here is 0x2029.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
}

int b64_value(char c) noexcept
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' ends up here as well, so the decoder has to deal with padding before it calls this.
    return -1;
}
} // namespace

bool event_utf8_valid(std::string_view s) noexcept
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_char(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void event_base64(std::string_view bytes, std::string &out)
{
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes. "Man" is 0x4d616e, giving 19, 22,
        // 5, 46, hence "TWFu". The top index needs no mask because nothing lies above bit 23.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        const char quad[4] = {b64_chars[v >> 18], b64_chars[(v >> 12) & 63],
                              b64_chars[(v >> 6) & 63], b64_chars[v & 63]};
        out.append(quad, 4);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // One byte left over fills two characters, two fill three, and '=' makes up the rest. The
    // absent low bits stay zero: 0xff becomes 0xff0000, indexes 63 and 48, hence "/w==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    const char quad[4] = {b64_chars[v >> 18], b64_chars[(v >> 12) & 63],
                          rest == 2 ? b64_chars[(v >> 6) & 63] : '=', '='};
    out.append(quad, 4);
}

bool event_unbase64(std::string_view text, std::string &out)
{
    // Text without its padding is refused here; empty text passes and decodes to nothing.
    if (text.size() % 4 != 0) return false;
    out.reserve(out.size() + text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // '=' is padding only in the last two places of the final group. Anywhere else it
            // falls through and is rejected below.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                pad++;
                continue;
            }
            // Once padding has begun nothing else may follow, so "QQ=A" fails here.
            if (pad > 0) return false;
            v[k] = b64_value(c);
            if (v[k] < 0) return false;
        }
        // "/w==" gives 0xff0000 and passes the check below; "/x==" gives 0xff1000, whose low 16
        // bits are not zero, and is refused although its first byte would be the same.
        const unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        /* The bits a padded group leaves over must be zero: one text per byte string. */
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return false;
        // Groups are appended as they are decoded, so after a false return out may hold the ones
        // before the bad group.
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return true;
}

void event_json_string(std::string_view s, std::string &out)
{
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    // start is the first byte not yet copied. Runs without escapes are appended in one piece; each
    // escape flushes the run before it and moves start past the bytes it replaces.
    std::size_t start = 0;
    auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
    for (std::size_t i = 0; i < s.size(); i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            flush(i);
            out += '\\';
            out += static_cast<char>(c);
            start = i + 1;
        } else if (c < 0x20 || c == 0x7f) {
            flush(i);
            if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else
                unicode_escape(c, out);
            start = i + 1;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
            /* U+0080 to U+009F, the C1 controls */
            flush(i);
            // After 0xc2 the second byte equals the code point: 0xc2 0x85 is U+0085.
            unicode_escape(static_cast<unsigned char>(s[i + 1]), out);
            i++;
            start = i + 1;
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            flush(i);
            // The last byte carries the low six bits: 0xa8 gives 0x2000 + 0xa8 - 0x80 = 0x2028.
            unicode_escape(0x2000u + static_cast<unsigned char>(s[i + 2]) - 0x80u, out);
            i += 2;
            start = i + 1;
        }
    }
    // Copies the tail after the last escape, or the whole string when there was none.
    flush(s.size());
    out += '"';
}

void event_json::key(std::string_view k, std::string_view suffix)
{
    // text_ starts as "{", so a longer text means a field is already there and needs a comma after
    // it.
    if (text_.size() > 1) text_ += ',';
    text_ += '"';
    // The name is copied without escaping, so callers must pass one that needs none.
    text_ += k;
    text_ += suffix;
    text_ += "\":";
}

void event_json::bytes(std::string_view k, std::string_view value)
{
    // Decided before key() runs, because base64() writes a key of its own.
    if (!plain(value)) {
        base64(k, value);
        return;
    }
    key(k);
    event_json_string(value, text_);
}

void event_json::base64(std::string_view k, std::string_view value)
{
    key(k, "64");
    text_ += '"';
    event_base64(value, text_);
    text_ += '"';
}

void event_json::text(std::string_view k, std::string_view value)
{
    // The value still gets the check in bytes(), so one that is not plain comes out as base64
    // under the suffixed key instead of breaking the JSON.
    bytes(k, value);
}

void event_json::number(std::string_view k, std::int64_t value)
{
    key(k);
    text_ += std::to_string(value);
}

void event_json::boolean(std::string_view k, bool value)
{
    key(k);
    text_ += value ? "true" : "false";
}

void event_json::list(std::string_view k, const std::vector<std::string> &values)
{
    // The key's suffix speaks for the whole list and is written first, so every value must be
    // checked before any is written. An empty list counts as plain and gives [].
    bool all_plain = true;
    for (const std::string &v : values)
        all_plain = all_plain && plain(v);
    key(k, all_plain ? "" : "64");
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i > 0) text_ += ',';
        if (all_plain) {
            event_json_string(values[i], text_);
        } else {
            text_ += '"';
            event_base64(values[i], text_);
            text_ += '"';
        }
    }
    text_ += ']';
}

void event_json::raw(std::string_view k, std::string_view json)
{
    // json is appended unchecked, so it must be one complete JSON value or the whole object
    // becomes invalid.
    key(k);
    text_ += json;
}
