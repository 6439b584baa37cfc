/*
 * Checks and decodes what a store returned for a session's chunks, without I/O or state kept
 * between calls. One function turns timing text into records by consuming the view from the front,
 * number by number; the other walks sequence numbers once and reports missing runs. Both clear
 * their output vector first and return false on malformed input.
 */
#include "plugins/keloers/replay/fleet_chunk.h"

#include <limits>

namespace
{
/* A decimal number without sign; false past INT64_MAX. */
bool number(std::string_view &s, std::int64_t &out)
{
    std::size_t i = 0;
    std::uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    }
    // Nineteen digits cannot wrap the 64-bit sum; a twentieth could slip past the range test, so
    // length is checked too, leading zeros counted.
    if (i == 0 || i > 19) return false;
    out = static_cast<std::int64_t>(v);
    s.remove_prefix(i);
    return true;
}
} // namespace

bool fleet_parse_timing(std::string_view text, std::size_t data_len, std::vector<fleet_record> &out)
{
    out.clear();
    std::size_t total = 0;
    while (!text.empty()) {
        std::int64_t v[3];
        for (int k = 0; k < 3; k++) {
            if (!out.empty() || k > 0) {
                if (text.empty() || text[0] != ' ') return false;
                text.remove_prefix(1);
            }
            /* Only the delay may be -1. */
            bool minus = k == 1 && text.size() > 1 && text[0] == '-' && text[1] == '1' &&
                         (text.size() == 2 || text[2] == ' ');
            if (minus) {
                text.remove_prefix(2);
                v[k] = -1;
            } else if (!number(text, v[k])) {
                return false;
            }
        }
        // total never exceeds data_len, so the subtraction cannot wrap.
        if (v[0] > 5 || static_cast<std::uint64_t>(v[2]) > data_len - total) return false;
        total += static_cast<std::size_t>(v[2]);
        out.push_back({static_cast<int>(v[0]), v[1] < 0 ? 0 : v[1], static_cast<std::size_t>(v[2]),
                       v[1] < 0});
    }
    return !out.empty() && total == data_len;
}

bool fleet_find_gaps(const std::vector<std::uint64_t> &present, std::optional<std::uint64_t> total,
                     std::vector<fleet_gap> &gaps)
{
    gaps.clear();
    std::uint64_t expected = 1;
    for (const std::uint64_t seq : present) {
        // Catches zero, duplicates and descending numbers.
        if (seq < expected || (total && seq > *total)) return false;
        if (seq > expected) gaps.push_back({expected, seq - 1, false});
        expected = seq + 1;
    }
    // With 1, 2, 5 present and total 7, the gaps are 3-4 and, at the end, 6-7.
    if (total && *total >= expected) gaps.push_back({expected, *total, true});
    return true;
}
