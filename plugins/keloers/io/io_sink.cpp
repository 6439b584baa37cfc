/*
 * Session files through write(2) or the deflate encoder, nothing buffered
 * by stdio or gzFile, so that what is on the disk is always known exactly.
 */
#include "plugins/keloers/io/io_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <type_traits>
#include <unistd.h>

namespace
{
/* Compressed output is written in pieces of this size. */
constexpr std::size_t out_size = 64 * 1024;
/*
 * Input for the encoder is gathered up to this much, or to the next sync
 * point: it codes large pieces half as fast again as a relay's chunks of
 * a few KiB.
 */
constexpr std::size_t in_size = 128 * 1024;
/* Room that a flush marker or a gzip trailer always finds. */
constexpr std::size_t flush_room = 64;
/* The encoder's fastest level, and the working memory it suggests for it (276 KiB). */
constexpr int isal_level = 1;
constexpr std::size_t level_buf_size = ISAL_DEF_LVL1_LARGE;
/* Disk space is allocated ahead in steps of a quarter of the file, within these bounds. */
constexpr std::uint64_t step_min = 256 * 1024;
constexpr std::uint64_t step_max = 16 * 1024 * 1024;

/*
 * isa-l is loaded when a session that compresses starts, not with the
 * plugin: mapping and relocating it would cost every kelo run, and only a
 * recorded session needs it. The name is the soname the build found; for
 * a set-user-id program the loader looks for it in the system's
 * directories alone.
 */
struct isal {
    decltype(&isal_deflate_init) init = nullptr;
    decltype(&isal_deflate_reset) reset = nullptr;
    decltype(&isal_deflate) deflate = nullptr;
};

isal load_isal()
{
    isal a;
    void *lib = dlopen(KELO_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return a;
    const auto find = [lib](auto *fn, const char *name) {
        *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(dlsym(lib, name));
        return *fn != nullptr;
    };
    if (!(find(&a.init, "isal_deflate_init") && find(&a.reset, "isal_deflate_reset") &&
          find(&a.deflate, "isal_deflate")))
        return isal{};
    return a;
}

/* The loaded library, or null when it cannot be had (then no session compresses). */
const isal *encoder()
{
    static const isal loaded = load_isal();
    return loaded.deflate != nullptr ? &loaded : nullptr;
}

/* A fresh stream, or one after a member's end: a gzip header of its own, the fastest level. */
void stream_start(isal_zstream *zs, unsigned char *level_buf, bool fresh)
{
    if (fresh)
        encoder()->init(zs);
    else
        encoder()->reset(zs);
    zs->gzip_flag = IGZIP_GZIP;
    zs->level = isal_level;
    zs->level_buf = level_buf;
    zs->level_buf_size = static_cast<std::uint32_t>(level_buf_size);
}

/*
 * The most that n bytes of input become between two sync points: deflate's
 * stored blocks at worst (zlib's bound for any settings, which the encoder
 * keeps as well: it falls back to stored blocks where coding would grow the
 * data), a gzip header and trailer, and the flush marker or member end of
 * the sync point.
 */
std::uint64_t deflated_bound(std::uint64_t n)
{
    return n + ((n + 7) >> 3) + ((n + 63) >> 6) + 5 + 18 + 16;
}
} // namespace

io_sink::~io_sink() = default;

bool io_sink::encoder_ready() noexcept
{
    return encoder() != nullptr;
}

const char *io_sink::encoder_name() noexcept
{
    return KELO_ISAL_SONAME;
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
    if (encoder() == nullptr) {
        errno = ELIBACC;
        return false;
    }
    try {
        out_ = std::make_unique_for_overwrite<unsigned char[]>(out_size);
        in_ = std::make_unique_for_overwrite<unsigned char[]>(in_size);
        level_buf_ = std::make_unique_for_overwrite<unsigned char[]>(level_buf_size);
        zs_ = std::make_unique_for_overwrite<isal_zstream>();
    } catch (const std::bad_alloc &) {
        out_.reset();
        in_.reset();
        level_buf_.reset();
        errno = ENOMEM;
        return false;
    }
    stream_start(zs_.get(), level_buf_.get(), true);
    zinit_ = true;
    return true;
}

bool io_sink::deflate_pending(flush how) noexcept
{
    if (how != flush::none && out_size - pending_ < flush_room && !write_out()) return false;
    zs_->flush = how == flush::sync ? SYNC_FLUSH : NO_FLUSH;
    zs_->end_of_stream = how == flush::end ? 1 : 0;
    for (;;) {
        zs_->next_out = out_.get() + pending_;
        zs_->avail_out = static_cast<std::uint32_t>(out_size - pending_);
        const int rc = encoder()->deflate(zs_.get());
        pending_ = out_size - zs_->avail_out;
        if (rc != COMP_OK) {
            errno = EIO;
            return false;
        }
        /*
         * Room left over means all input is taken and a sync point is
         * complete; the end of the stream is complete once the trailer is
         * out.
         */
        if (zs_->avail_out != 0 && (how != flush::end || zs_->internal_state.state == ZSTATE_END))
            break;
        if (zs_->avail_out == 0 && !write_out()) return false;
    }
    return how == flush::none || write_out();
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
    dirty_ = true;
    if (staged_ + len > in_size && !code_staged()) return false;
    if (len >= in_size) return code(static_cast<const unsigned char *>(data), len);
    memcpy(in_.get() + staged_, data, len);
    staged_ += len;
    return true;
}

bool io_sink::code(const unsigned char *data, std::size_t len) noexcept
{
    zs_->next_in = const_cast<std::uint8_t *>(data);
    zs_->avail_in = static_cast<std::uint32_t>(len);
    return deflate_pending(flush::none);
}

bool io_sink::code_staged() noexcept
{
    const std::size_t n = staged_;
    staged_ = 0;
    return n == 0 || code(in_.get(), n);
}

bool io_sink::sync() noexcept
{
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    if (zinit_ && dirty_) {
        if (!code_staged()) return false;
        zs_->avail_in = 0;
        if (!deflate_pending(members_ ? flush::end : flush::sync)) return false;
        /* The next member starts afresh, with a header of its own. */
        if (members_) stream_start(zs_.get(), level_buf_.get(), false);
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
        /* A member ended at the last sync point needs no other. */
        bool ok = (members_ && !dirty_) || (code_staged() && deflate_pending(flush::end));
        zinit_ = false;
        zs_.reset();
        level_buf_.reset();
        in_.reset();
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
    staged_ = 0;
    release();
    fd_.reset();
}
