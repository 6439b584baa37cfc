/*
 * What the central store gives back of a session's chunks, checked before
 * anything is replayed from it: the store is another machine, and its
 * rows are outside input like a session's files.
 *
 *   timing  a chunk's records as the text of its bigint[] column joined
 *           by blanks ("4 1200 12 4 -1 30"): triples of stream (0-5),
 *           delay in nanoseconds (>= 0, or -1 for a piece that continues
 *           the record before it: a record longer than a chunk's room
 *           goes in pieces) and byte count, the counts adding up to
 *           exactly the chunk's bytes;
 *   gaps    the sequence numbers 1, 2, ... of the chunks present, in
 *           order, against the number the session's end says it sent:
 *           every run of missing numbers, the ones at the end included.
 */
#ifndef KELOERS_REPLAY_FLEET_CHUNK_H
#define KELOERS_REPLAY_FLEET_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct fleet_record {
    int index;
    std::int64_t delay_ns;
    std::size_t nbytes;
    bool cont; /* a later piece of the record before it (delay written as -1) */
};

/* Parses a chunk's timing; false (out unspecified) for anything but the form above. */
bool fleet_parse_timing(std::string_view text, std::size_t data_len,
                        std::vector<fleet_record> &out);

struct fleet_gap {
    std::uint64_t first, last; /* missing sequence numbers, inclusive */
    bool at_end;               /* after the last chunk present */
};

/*
 * The gaps in present (increasing sequence numbers). total: how many
 * chunks the session's end says were sent, when the end arrived; without
 * it, missing chunks after the last one present cannot be seen. A number
 * outside 1 ... total is itself a damage: false.
 */
bool fleet_find_gaps(const std::vector<std::uint64_t> &present, std::optional<std::uint64_t> total,
                     std::vector<fleet_gap> &gaps);

#endif
