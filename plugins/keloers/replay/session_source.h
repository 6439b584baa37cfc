/*
 * Where a replay or an export takes a session's records from: the files of
 * a local session (session_files.h) or the central store (fleet_replay.h).
 * Records come in order; each record's bytes are the next bytes of its
 * stream, read with read_chunk or skipped by not reading them.
 */
#ifndef KELOERS_REPLAY_SESSION_SOURCE_H
#define KELOERS_REPLAY_SESSION_SOURCE_H

#include <cstddef>
#include <ctime>
#include <functional>

/* One timing record. */
struct timing_record {
    int index;
    struct timespec delay;
    std::size_t nbytes;
};

using chunk_piece = std::function<void(const char *, std::size_t)>;

class session_source
{
  public:
    virtual ~session_source() = default;
    /* The next record; false at the end. A damaged source is fatal. */
    virtual bool next_record(timing_record &rec) = 0;
    /* Whether the bytes of stream index can be read (its file was opened). */
    virtual bool has_stream(int index) const = 0;
    /* The current record's bytes (of stream index, nbytes long), in pieces. */
    virtual void read_chunk(int index, std::size_t nbytes, const chunk_piece &piece) = 0;
};

#endif
