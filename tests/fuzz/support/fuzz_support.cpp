/*
 * Reports a broken promise on stderr, bounding the text by its length, then traps.
 */
#include "tests/fuzz/support/fuzz_support.h"

#include <cstdio>

void fuzz_fail(const char *harness, const char *what, std::string_view text)
{
    fprintf(stderr, "%s: %s: \"%.*s\"\n", harness, what, static_cast<int>(text.size()),
            text.data());
    __builtin_trap();
}
