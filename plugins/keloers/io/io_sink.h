/*
 * One file of a session, stored plain or as a gzip stream, with the size
 * and SHA-256 of what reached the file.
 *
 * Plain bytes go to the file at once. Compressed bytes go through deflate
 * into a buffer that is written when it fills; sync() ends the pending
 * deflate block with a sync point and writes everything out, so that the
 * file up to there decodes completely with zlib. A file that is read to its
 * end (the timing file) ends a whole gzip member at each sync point
 * instead, so that when the session is cut off there, its reader finds a
 * complete gzip file (zlib reads concatenated members as one stream). rollback() cuts the file
 * back to the last such point after a failure, so that a full disk never
 * leaves an undecodable tail behind what was already safe.
 *
 * The destructor releases memory and the descriptor and writes nothing: a
 * copy of this object in a forked process must never touch the file.
 */
#ifndef KELOERS_IO_SINK_H
#define KELOERS_IO_SINK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zlib.h>

#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog_seal.h"

class io_sink
{
  public:
    io_sink() = default;
    ~io_sink();
    io_sink(const io_sink &) = delete;
    io_sink &operator=(const io_sink &) = delete;

    /*
     * Takes the new, empty file. level: 0 for plain, else zlib's 1-9;
     * members: every sync point ends a gzip member.
     */
    void open(unique_fd fd, int level, bool members = false) noexcept;
    bool is_open() const noexcept { return fd_.valid(); }

    /* False with errno on a failed write or when zlib fails (EIO, ENOMEM). */
    bool write(const void *data, std::size_t len) noexcept;
    bool sync() noexcept;
    /* Ends the stream (a gzip trailer), then commits the file to the disk. */
    bool finish() noexcept;
    /* Cuts the file back to the last sync point and stops writing it. */
    void rollback() noexcept;

    std::uint64_t size() const noexcept { return size_; }
    /* The digest of the file's content after finish; empty if unknown. */
    std::string digest() noexcept { return sha_.hex(); }

  private:
    bool start_deflate() noexcept;
    bool deflate_pending(int flush) noexcept;
    bool write_out() noexcept;
    bool put(const unsigned char *p, std::size_t len) noexcept;

    unique_fd fd_;
    int level_ = 0;
    bool zinit_ = false;
    bool dirty_ = false;
    bool members_ = false;
    z_stream zs_{};
    std::unique_ptr<unsigned char[]> out_;
    std::size_t pending_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t synced_ = 0;
    iolog_sha256 sha_;
};

#endif
