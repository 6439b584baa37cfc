/*
 * A strict JSON reader for the tests: checks that a text is exactly one
 * JSON value (RFC 8259) and gives back the strings of an object's members,
 * decoded, so that a test can compare them with the bytes that went in.
 */
#ifndef KELO_TESTS_EVENTS_JSON_CHECK_H
#define KELO_TESTS_EVENTS_JSON_CHECK_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct json_member {
    std::string text;               /* a string's value (UTF-8), or the raw text of other values */
    std::vector<std::string> items; /* an array of strings */
    bool is_string = false;
};

/* True when text is one JSON object; its members (top level only) into out. */
bool json_object(std::string_view text, std::map<std::string, json_member> &out);

#endif
