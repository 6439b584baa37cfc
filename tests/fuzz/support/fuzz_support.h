/*
 * What the harnesses share: how they report a broken promise and how they
 * cut an input into its pieces.
 */
#ifndef KELO_FUZZ_SUPPORT_H
#define KELO_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

/* Names the harness, the promise and the text that broke it, then crashes. */
[[noreturn]] void fuzz_fail(const char *harness, const char *what, std::string_view text = {});

/*
 * Calls fn with every piece of data[0, size) between separators, in order;
 * an input that ends in a separator has no empty last piece, an empty one
 * has no piece at all.
 */
template <typename Fn> void for_each_piece(const uint8_t *data, size_t size, char sep, Fn fn)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find(sep, start);
        if (end == std::string_view::npos) end = input.size();
        fn(input.substr(start, end - start));
        start = end + 1;
    }
}

/* The part of a piece a C string can carry: up to its first NUL. */
inline std::string_view c_string_part(std::string_view piece)
{
    return piece.substr(0, piece.find('\0'));
}

#endif
