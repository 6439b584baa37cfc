/*
 * Fuzzes the two readers of times: whatever they accept lies from 1970 to
 * 9999, reads back from its policy form as the same second, and a
 * generalized time rounded up is never earlier than rounded down, nor
 * more than a second later.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/keloers/lang/timewin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    const time_t last = 253402300799; /* 9999-12-31 23:59:59 UTC */
    time_t t = TIME_UNSET, back = TIME_UNSET;
    if (policy_time_parse(text, &t)) {
        if (t < 0 || t > last) __builtin_trap();
        if (policy_time_format(t) != text) __builtin_trap();
    }
    time_t down = TIME_UNSET, up = TIME_UNSET;
    bool a = generalized_time_parse(text, false, &down);
    bool b = generalized_time_parse(text, true, &up);
    if (a && (down < 0 || down > last)) __builtin_trap();
    if (b && (up < 0 || up > last)) __builtin_trap();
    if (a && b && (up < down || up > down + 1)) __builtin_trap();
    if (a) {
        if (!policy_time_parse(policy_time_format(down), &back) || back != down) __builtin_trap();
    }
    return 0;
}
