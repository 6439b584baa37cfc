/*
 * One event as one JSON object, written so that it is valid JSON whatever
 * bytes its fields hold, and so that the bytes can be had back exactly.
 *
 * Names, paths and arguments come from the caller and are not UTF-8 clean.
 * A byte field is written under its key as a JSON string when its bytes
 * are well-formed UTF-8 without a NUL and the escaped string is no longer
 * than base64 would be; otherwise under the key with "64" appended, as
 * base64 of the bytes (a reader takes whichever is there). So no field
 * grows by more than a third, whatever its bytes.
 * So "user":"alice" or "user64":"/w==", never both. A list of byte fields
 * ("args") is written whole in one form: all strings, or all base64.
 *
 * In the strings '"' and '\' are escaped, and so is every control
 * character: U+0000-U+001F, U+007F and U+0080-U+009F as \u00XX (\n and \t
 * as such), and U+2028 and U+2029: a record never holds a raw control
 * byte or line end, so that no daemon on the way splits it, rewrites it or
 * shows it as a terminal sequence. The writer never fails and never
 * throws but for memory; the caller bounds the size (size()).
 */
#ifndef KELOERS_EVENTS_EVENT_JSON_H
#define KELOERS_EVENTS_EVENT_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* True when s is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. */
bool event_utf8_valid(std::string_view s) noexcept;

/* Appends the base64 (RFC 4648, with padding) of bytes to out. */
void event_base64(std::string_view bytes, std::string &out);

/* Decodes base64 into out; false for anything that is not canonical base64. */
bool event_unbase64(std::string_view text, std::string &out);

/* Appends s, well-formed UTF-8, as a quoted JSON string with the escapes above. */
void event_json_string(std::string_view s, std::string &out);

class event_json
{
  public:
    event_json() { text_ = "{"; }

    /* A byte field: "key":"text" or "key64":"base64" (see above). */
    void bytes(std::string_view key, std::string_view value);
    /* A field whose value is always base64, under "key64". */
    void base64(std::string_view key, std::string_view value);
    /* A field known to be plain ASCII text (identifiers, digests, keywords). */
    void text(std::string_view key, std::string_view value);
    void number(std::string_view key, std::int64_t value);
    void boolean(std::string_view key, bool value);
    /* A list of byte fields, in one form ("key":[...] or "key64":[...]). */
    void list(std::string_view key, const std::vector<std::string> &values);
    /* A value already written as JSON (an array of numbers, say). */
    void raw(std::string_view key, std::string_view json);

    /* The object so far, closed. */
    std::string finish() const { return text_ + "}"; }
    std::size_t size() const { return text_.size() + 1; }

  private:
    void key(std::string_view k, std::string_view suffix = {});

    std::string text_;
};

#endif
