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
 * Room is taken before data: reserve() promises that the bytes it admits
 * will fit, compressed or not, under the process's file-size limit (the
 * caller's, where root cannot lift it) and in disk space allocated for the
 * file ahead of time (fallocate, beyond its end). So a chunk that would not
 * fit is refused before anyone sees it, and everything admitted can still
 * be written out after that refusal: a full disk or a file-size limit
 * never leaves a chunk that was relayed but not recorded. Where the file
 * system cannot allocate ahead, only the limit is promised.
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

    /* The file-size limit in bytes, for reserve(). */
    void limit(std::uint64_t bytes) noexcept { limit_ = bytes; }
    /*
     * Room for len more bytes of input up to the next sync point; false
     * with errno EFBIG (past the limit), ENOSPC or another error of
     * fallocate, having written nothing.
     */
    bool reserve(std::size_t len) noexcept;
    /* Gives back the room allocated beyond what was written. */
    void release() noexcept;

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
    std::uint64_t base_ = 0;     /* the size at the last sync point */
    std::uint64_t promised_ = 0; /* input admitted since then */
    std::uint64_t reserved_ = 0; /* the file is allocated up to here */
    std::uint64_t limit_ = UINT64_MAX;
    bool allocates_ = true; /* the file system allocates ahead */
    iolog_sha256 sha_;
};

#endif
