/*
 * Fuzzes the date-expression parser: any text, read for a fixed "now" in
 * a zone with summer time, gives a time or -1, without a crash, an
 * overflow or a read past its end.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "plugins/keloers/replay/getdate.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The text ends at its NUL, as an argument does. */
    std::string text(reinterpret_cast<const char *>(data), size);
    const time_t now = 1299703530; /* Wednesday 9 March 2011, 15:45:30 EST */
    time_t t = get_date_at(text.c_str(), now);
    /* The same text gives the same time. */
    if (get_date_at(text.c_str(), now) != t) __builtin_trap();
    return 0;
}
