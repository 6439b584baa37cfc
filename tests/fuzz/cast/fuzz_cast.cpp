/*
 * Fuzzes the asciicast text. The first byte chooses where the rest is cut
 * into chunks; whatever the bytes and the cuts, the chunks' text together
 * is the text of the whole, every chunk's text is valid JSON string
 * content on its own (no half characters, nothing unescaped that must be
 * escaped), and it decodes to what the reference decoder makes of the
 * bytes. Each event line is one line of JSON.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/keloers/replay/cast_json.h"
#include "tests/unit/replay/cast_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const unsigned step = 1 + data[0] % 8;
    std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::string whole;
    cast_text one;
    one.feed(bytes, whole);
    one.finish(whole);

    cast_text text;
    std::string joined;
    std::u32string cps;
    for (std::size_t at = 0; at <= bytes.size(); at += step) {
        std::string part;
        text.feed(bytes.substr(at, step), part);
        if (at + step > bytes.size()) text.finish(part);
        if (!cast_reference::unescape(part, cps)) __builtin_trap();
        std::string line;
        cast_event_line(at, 'o', part, line);
        if (line.find('\n') != line.size() - 1) __builtin_trap();
        joined += part;
    }
    if (joined != whole || text.holding()) __builtin_trap();
    if (cps != cast_reference::decode(bytes)) __builtin_trap();
    return 0;
}
