/*
 * Fuzzes the checks of what the central store hands keloreplay: the
 * input's first two bytes give the chunk's byte count, the rest is the
 * timing text. Accepted timing must describe exactly that many bytes with
 * indexes 0-5 and no negative delay; the same text read as sequence
 * numbers must give gaps that cover exactly the numbers missing.
 */
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "plugins/keloers/replay/fleet_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const std::size_t len = static_cast<std::size_t>(data[0]) << 8 | data[1];
    const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
    std::vector<fleet_record> recs;
    if (fleet_parse_timing(text, len, recs)) {
        std::size_t total = 0;
        for (const fleet_record &r : recs) {
            if (r.index < 0 || r.index > 5 || r.delay_ns < 0) __builtin_trap();
            total += r.nbytes;
        }
        if (total != len || recs.empty()) __builtin_trap();
    }

    /* Sequence numbers: each byte after the first two adds its value to the last one. */
    std::vector<std::uint64_t> present;
    std::uint64_t seq = 0;
    for (std::size_t i = 2; i < size; i++) {
        seq += data[i] % 8;
        present.push_back(seq);
    }
    const std::uint64_t end = len % 300;
    std::vector<fleet_gap> gaps;
    if (!fleet_find_gaps(present, end, gaps)) return 0;
    std::set<std::uint64_t> seen(present.begin(), present.end());
    std::uint64_t missing = 0;
    for (const fleet_gap &g : gaps) {
        if (g.first < 1 || g.last < g.first || g.last > end) __builtin_trap();
        for (std::uint64_t s = g.first; s <= g.last; s++)
            if (seen.count(s) != 0) __builtin_trap();
        missing += g.last - g.first + 1;
    }
    if (missing + seen.size() != end) __builtin_trap();
    return 0;
}
