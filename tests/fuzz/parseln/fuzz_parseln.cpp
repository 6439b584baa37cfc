/*
 * Fuzzes the configuration-line reader. Every line of the input must come
 * back exactly once, in order, as the text before its comment with the
 * surrounding white space cut, and nothing else may: in particular no
 * part of a comment, however long the line, may ever come back as a line
 * of its own. A line longer than the reader's buffer is cut to what fits.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/fileops.h"
#include "tests/fuzz/support/fuzz_support.h"

void cleanup(int) {}

namespace
{

/* What fits in the reader's 2048-byte buffer. */
constexpr size_t line_max = 2047;

std::string_view expected(std::string_view line)
{
    line = line.substr(0, line_max);
    line = line.substr(0, line.find_first_of(std::string_view("#\0", 2)));
    const size_t last = line.find_last_not_of(" \t\n\v\f\r");
    line = last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
    const size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (fp == nullptr) return 0;
    for_each_piece(data, size, '\n', [fp](std::string_view line) {
        const char *got = kelo_parseln(fp);
        if (got == nullptr) fuzz_fail("fuzz_parseln", "line missing", line);
        if (expected(line) != got) fuzz_fail("fuzz_parseln", "line read as", got);
    });
    if (kelo_parseln(fp) != nullptr) fuzz_fail("fuzz_parseln", "more lines than the input has");
    fclose(fp);
    return 0;
}
