/*
 * Session files through write(2) or deflate, nothing buffered by stdio or
 * gzFile, so that what is on the disk is always known exactly.
 */
#include "plugins/keloers/io/io_sink.h"

#include <cerrno>
#include <new>
#include <unistd.h>

namespace
{
/* Compressed output is written in pieces of this size. */
constexpr std::size_t out_size = 64 * 1024;
/* zlib wants more than six free bytes for a flush marker. */
constexpr std::size_t flush_room = 64;
/* 15 bits of window, plus 16: a gzip header and trailer. */
constexpr int gzip_window = 15 + 16;
} // namespace

io_sink::~io_sink()
{
    if (zinit_) deflateEnd(&zs_);
}

void io_sink::open(unique_fd fd, int level, bool members) noexcept
{
    fd_ = std::move(fd);
    level_ = level;
    members_ = members;
}

bool io_sink::put(const unsigned char *p, std::size_t len) noexcept
{
    const unsigned char *start = p;
    std::size_t left = len;
    while (left > 0) {
        ssize_t n = ::write(fd_.get(), p, left);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
    sha_.update(start, len);
    return true;
}

bool io_sink::write_out() noexcept
{
    if (pending_ == 0) return true;
    bool ok = put(out_.get(), pending_);
    pending_ = 0;
    return ok;
}

/* Only a stream that gets data is compressed: an unused one stays an empty file. */
bool io_sink::start_deflate() noexcept
{
    try {
        out_ = std::make_unique_for_overwrite<unsigned char[]>(out_size);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    if (deflateInit2(&zs_, level_, Z_DEFLATED, gzip_window, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        out_.reset();
        errno = ENOMEM;
        return false;
    }
    zinit_ = true;
    return true;
}

bool io_sink::deflate_pending(int flush) noexcept
{
    if (flush != Z_NO_FLUSH && out_size - pending_ < flush_room && !write_out()) return false;
    for (;;) {
        zs_.next_out = out_.get() + pending_;
        zs_.avail_out = static_cast<uInt>(out_size - pending_);
        int rc = deflate(&zs_, flush);
        pending_ = out_size - zs_.avail_out;
        if (rc == Z_STREAM_ERROR) {
            errno = EIO;
            return false;
        }
        /* Room left over means all input is taken and the flush is complete. */
        if (zs_.avail_out != 0) break;
        if (!write_out()) return false;
    }
    return flush == Z_NO_FLUSH || write_out();
}

bool io_sink::write(const void *data, std::size_t len) noexcept
{
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    if (len == 0) return true;
    if (level_ == 0) {
        if (!put(static_cast<const unsigned char *>(data), len)) return false;
        synced_ = size_;
        return true;
    }
    if (!zinit_ && !start_deflate()) return false;
    zs_.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    zs_.avail_in = static_cast<uInt>(len);
    dirty_ = true;
    return deflate_pending(Z_NO_FLUSH);
}

bool io_sink::sync() noexcept
{
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    if (zinit_ && dirty_) {
        zs_.avail_in = 0;
        if (!deflate_pending(members_ ? Z_FINISH : Z_SYNC_FLUSH)) return false;
        if (members_ && deflateReset(&zs_) != Z_OK) {
            errno = EIO;
            return false;
        }
        dirty_ = false;
    }
    synced_ = size_;
    return true;
}

bool io_sink::finish() noexcept
{
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    if (zinit_) {
        zs_.avail_in = 0;
        /* A member ended at the last sync point needs no other. */
        bool ok = (members_ && !dirty_) || deflate_pending(Z_FINISH);
        deflateEnd(&zs_);
        zinit_ = false;
        out_.reset();
        if (!ok) return false;
    }
    synced_ = size_;
    return fdatasync(fd_.get()) == 0;
}

void io_sink::rollback() noexcept
{
    if (!fd_) return;
    if (ftruncate(fd_.get(), static_cast<off_t>(synced_)) != 0) {
        /* The tail stays: zlib still decodes everything before it. */
    }
    size_ = synced_;
    fd_.reset();
}
