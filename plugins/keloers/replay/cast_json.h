/*
 * The text of an asciicast v2 recording: newline-delimited JSON, one header
 * object, then one [time, code, data] array per event.
 *
 * A session holds bytes; the format holds text. The rule that turns one
 * into the other, for every byte of every stream:
 *
 *   - well-formed UTF-8 (no overlong forms, no surrogates, nothing above
 *     U+10FFFF) is kept as it is;
 *   - every maximal subpart of an ill-formed sequence becomes one U+FFFD:
 *     a lone byte that cannot start a character, or the longest start of
 *     a character that is not followed by what would complete it (so
 *     "\xe2\x82A" is U+FFFD "A", and "\xc0\xaf" is two U+FFFD). This is
 *     the practice Unicode recommends, and what Python's and the WHATWG
 *     decoders do;
 *   - a character split across chunks of one stream is held back and
 *     written whole with the chunk that completes it; one still
 *     incomplete when the stream ends is one U+FFFD.
 *
 * In the JSON strings, '"' and '\' are escaped, and so is every control
 * character: U+0000 to U+001F (as \b \t \n \f \r, or \u00XX), U+007F and
 * U+0080 to U+009F (\u00XX), so that a recording shown with cat cannot
 * reprogram a terminal; also U+2028 and U+2029, which end a line for
 * some JavaScript readers. Hex digits are lower case.
 *
 * Nothing here does I/O; everything is appended to a caller's string.
 */
#ifndef KELOERS_REPLAY_CAST_JSON_H
#define KELOERS_REPLAY_CAST_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

/* The bytes of one stream as the contents of JSON strings, chunk by chunk. */
class cast_text
{
  public:
    /* Appends the escaped text of bytes; an incomplete last character is held back. */
    void feed(std::string_view bytes, std::string &out);
    /* The stream's end: a held-back incomplete character becomes U+FFFD. */
    void finish(std::string &out);
    /* True while bytes of an incomplete character are held back. */
    bool holding() const { return held_ != 0; }

  private:
    void ill_formed(std::string &out);

    unsigned char seq_[4] = {}; /* the character being completed */
    unsigned held_ = 0;         /* how many of its bytes are there */
    unsigned need_ = 0;         /* how many it has in all */
};

/* A whole byte string as one quoted JSON string, by the rule above. */
void cast_string(std::string_view bytes, std::string &out);

/* Nanoseconds as seconds with six decimals, truncated: "12.000345". */
void cast_time(std::uint64_t ns, std::string &out);

/* What the header line says; timestamp 0 and an empty command are left out. */
struct cast_header {
    unsigned width;
    unsigned height;
    long long timestamp; /* the start, seconds since the epoch */
    std::string_view command;
};

/* The header line, its newline included. */
void cast_header_line(const cast_header &h, std::string &out);

/* An event line: [time, "code", "data"] and a newline; data escaped by cast_text. */
void cast_event_line(std::uint64_t ns, char code, std::string_view data, std::string &out);

#endif
