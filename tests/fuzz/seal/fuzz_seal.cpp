/*
 * Fuzzes the seal and chain parsers: whatever they accept is the one text
 * the writer would have written for those values (so a seal cannot be
 * read two ways), and identifiers survive their one-word form.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/keloers/iolog/iolog_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);

    iolog_seal seal;
    std::size_t covered = 0;
    if (iolog_seal_parse(text, seal, &covered)) {
        std::string prefix;
        if (!iolog_seal_prefix(seal, prefix) || prefix + seal.sha256 != text ||
            covered != prefix.size())
            __builtin_trap();
    }

    std::string id, sha;
    if (iolog_chain_parse(text, id, sha) && iolog_chain_format(id, sha) != text) __builtin_trap();

    std::string back;
    if (!text.empty() && (!iolog_id_decode(iolog_id_encode(text), back) || back != text))
        __builtin_trap();

    (void)iolog_seal_find(text);
    return 0;
}
