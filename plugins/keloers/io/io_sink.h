/*
 * One file of a session, stored plain or as a gzip stream, with the size
 * and SHA-256 of what reached the file.
 *
 * Plain bytes go to the file at once. Compressed bytes go through
 * isa-l's deflate encoder (igzip, a dozen times as fast as zlib's at its
 * fastest level on output that does not compress, at the same ratio, so
 * that logging keeps up with the relay; loaded only for a session that
 * compresses): write() gathers them, and sync() codes what was gathered
 * up to a sync point (the end of a deflate block, byte-aligned) and
 * writes it all out, so that the file up to there decodes completely with
 * zlib. The stream keeps its history across sync points, so that a sync
 * point per chunk of a few KiB costs little of the ratio. A file that is
 * read to its end (the timing file) ends a whole gzip member at each sync
 * point instead, so that when the session is cut off there, its reader
 * finds a complete gzip file (zlib reads concatenated members as one
 * stream). rollback() cuts the file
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
#include <isa-l/igzip_lib.h>
#include <string>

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
     * Takes the new, empty file. level: 0 for plain, else compressed (the
     * encoder's fastest level whatever the number); members: every sync
     * point ends a gzip member.
     */
    void open(unique_fd fd, int level, bool members = false) noexcept;
    /*
     * Whether the encoder of compressed files can be had (it is loaded
     * the first time this is asked), and its library's name for a message.
     */
    static bool encoder_ready() noexcept;
    static const char *encoder_name() noexcept;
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

    /* False with errno on a failed write or when the encoder fails (EIO, ENOMEM). */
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
    enum class flush { none, sync, end };
    bool start_deflate() noexcept;
    bool deflate_pending(flush how) noexcept;
    /* Codes data, or what was gathered for the encoder, without a flush. */
    bool code(const unsigned char *data, std::size_t len) noexcept;
    bool code_staged() noexcept;
    bool end_member() noexcept;
    bool write_out() noexcept;
    bool put(const unsigned char *p, std::size_t len) noexcept;

    unique_fd fd_;
    int level_ = 0;
    bool zinit_ = false;
    bool dirty_ = false;
    bool members_ = false;
    /* The encoder's state, 80 KiB, made when the stream gets data (no level buffer for members). */
    std::unique_ptr<isal_zstream> zs_;
    std::unique_ptr<unsigned char[]> level_buf_;
    /* Input gathered for the encoder since it was last called. */
    std::unique_ptr<unsigned char[]> in_;
    std::size_t staged_ = 0;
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
