/*
 * Fuzzes the event writer with the caller's bytes: the input, cut at each
 * 0x01, gives a field (its first part) and a list of arguments (all parts).
 * The object must be valid JSON (a strict reader), hold no raw control
 * byte, C1 character or line separator, and give back every byte.
 */
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/keloers/events/event_json.h"
#include "tests/unit/events/json_check.h"

namespace
{
std::string back(const json_member &m, bool b64)
{
    std::string out;
    if (!b64) return m.text;
    if (!event_unbase64(m.text, out)) __builtin_trap();
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); i++) {
        if (i == in.size() || in[i] == '\x01') {
            parts.push_back(in.substr(start, i - start));
            start = i + 1;
        }
    }
    event_json ev;
    ev.bytes("cwd", parts[0]);
    ev.list("args", parts);
    const std::string json = ev.finish();
    if (json.size() != ev.size()) __builtin_trap();
    for (std::size_t i = 0; i < json.size(); i++) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == 0x7f) __builtin_trap();
        if (c == 0xc2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) < 0xa0)
            __builtin_trap();
        if (c == 0xe2 && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xa8' || json[i + 2] == '\xa9'))
            __builtin_trap();
    }
    std::map<std::string, json_member> m;
    if (!json_object(json, m)) __builtin_trap();
    const bool cwd64 = m.count("cwd64") != 0;
    if (back(m[cwd64 ? "cwd64" : "cwd"], cwd64) != parts[0]) __builtin_trap();
    const bool args64 = m.count("args64") != 0;
    const json_member &args = m[args64 ? "args64" : "args"];
    if (args.items.size() != parts.size()) __builtin_trap();
    for (std::size_t i = 0; i < parts.size(); i++) {
        json_member one;
        one.text = args.items[i];
        if (back(one, args64) != parts[i]) __builtin_trap();
    }
    std::string b64, round;
    event_base64(in, b64);
    if (!event_unbase64(b64, round) || round != in) __builtin_trap();
    return 0;
}
