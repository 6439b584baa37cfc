/*
 * Fuzzes the timing-record parser: any line, with "." or "," as the
 * locale's decimal point, is refused or gives values a writer could have
 * written, and the writer's record of those values reads back the same.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/keloers/iolog/iolog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    for (const char *dp : {".", ",", "\xc2\xb7"}) {
        int index;
        struct timespec delay;
        size_t nbytes;
        if (!parse_timing(line.c_str(), dp, &index, &delay, &nbytes)) continue;
        if (index < 0 || index > IOFD_TIMING || delay.tv_sec < 0 || delay.tv_sec > 2147483647 ||
            delay.tv_nsec < 0 || delay.tv_nsec > 999999999)
            __builtin_trap();

        char buf[64];
        if (iolog_format_timing(buf, sizeof buf, index, delay, nbytes) <= 0) __builtin_trap();
        int index2;
        struct timespec delay2;
        size_t nbytes2;
        if (!parse_timing(buf, nullptr, &index2, &delay2, &nbytes2) || index2 != index ||
            delay2.tv_sec != delay.tv_sec || delay2.tv_nsec != delay.tv_nsec || nbytes2 != nbytes)
            __builtin_trap();
    }
    return 0;
}
