/*
 * Session files through write(2) or deflate, nothing buffered by stdio or
 * gzFile, so that what is on the disk is always known exactly.
 */
#include "plugins/keloers/io/io_sink.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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
/* Disk space is allocated ahead in steps of a quarter of the file, within these bounds. */
constexpr std::uint64_t step_min = 256 * 1024;
constexpr std::uint64_t step_max = 16 * 1024 * 1024;

/*
 * The most that n bytes of input become between two sync points: deflate's
 * stored blocks at worst (zlib's own bound for any settings), a gzip header
 * and trailer, and the flush marker or member end of the sync point.
 */
std::uint64_t deflated_bound(std::uint64_t n)
{
    return n + ((n + 7) >> 3) + ((n + 63) >> 6) + 5 + 18 + 16;
}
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

bool io_sink::reserve(std::size_t len) noexcept
{
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    /* A compressed stream that never started writes nothing at its end either. */
    if (level_ != 0 && !zinit_ && promised_ + len == 0) return true;
    const std::uint64_t want = promised_ + len;
    const std::uint64_t need = base_ + (level_ == 0 ? want : deflated_bound(want));
    if (need > limit_) {
        errno = EFBIG;
        return false;
    }
    if (allocates_ && need > reserved_) {
        const std::uint64_t step = std::clamp(size_ / 4, step_min, step_max);
        const std::uint64_t ahead = std::min(limit_, std::max(need, reserved_ + step));
        if (fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                      static_cast<off_t>(ahead - reserved_)) == 0) {
            reserved_ = ahead;
        } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
            allocates_ = false;
        } else if (fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                             static_cast<off_t>(need - reserved_)) == 0) {
            /* A disk nearly full: just what is needed. */
            reserved_ = need;
        } else {
            return false;
        }
    }
    promised_ = want;
    return true;
}

void io_sink::release() noexcept
{
    if (fd_ && reserved_ > size_) {
        /*
         * Beyond the end, the size stays and only the blocks go: some file
         * systems free them on a hole punched there (tmpfs), others on a
         * truncation to the size the file has (ext4).
         */
        (void)fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(size_), static_cast<off_t>(reserved_ - size_));
        if (ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
            /* Then they stay allocated until the file goes: space, not data. */
        }
    }
    reserved_ = size_;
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
    base_ = size_;
    promised_ = 0;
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
    release();
    return fdatasync(fd_.get()) == 0;
}

void io_sink::rollback() noexcept
{
    if (!fd_) return;
    if (ftruncate(fd_.get(), static_cast<off_t>(synced_)) != 0) {
        /* The tail stays: zlib still decodes everything before it. */
    }
    size_ = synced_;
    release();
    fd_.reset();
}
