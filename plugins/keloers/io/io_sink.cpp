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
 * point, so that it is coded in one call with the sync point's flush.
 */
constexpr std::size_t in_size = 64 * 1024;
/*
 * A file of members takes a member at each sync point, of at most this
 * much input: what a member holds (a timing record or two) is too short
 * to gain from matching, so it is coded in one call by the stateless
 * encoder at level 0, which keeps no history to reset, and always fits
 * the output buffer.
 */
constexpr std::size_t member_in = 16 * 1024;
static_assert(member_in + member_in / 8 + 64 < out_size);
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
    decltype(&isal_deflate) deflate = nullptr;
    decltype(&isal_deflate_stateless_init) stateless_init = nullptr;
    decltype(&isal_deflate_stateless) stateless = nullptr;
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
    if (!(find(&a.init, "isal_deflate_init") && find(&a.deflate, "isal_deflate") &&
          find(&a.stateless_init, "isal_deflate_stateless_init") &&
          find(&a.stateless, "isal_deflate_stateless")))
        return isal{};
    return a;
}

/* The loaded library, or null when it cannot be had (then no session compresses). */
const isal *encoder()
{
    static const isal loaded = load_isal();
    return loaded.deflate != nullptr ? &loaded : nullptr;
}

/* A stream with a gzip header of its own, at the fastest level. */
void stream_start(isal_zstream *zs, unsigned char *level_buf)
{
    encoder()->init(zs);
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
 * the sync point. A file of members may take one more member per
 * member_in of input, 23 bytes each, well within the term of n / 64.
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
        in_ = std::make_unique_for_overwrite<unsigned char[]>(members_ ? member_in : in_size);
        if (!members_) level_buf_ = std::make_unique_for_overwrite<unsigned char[]>(level_buf_size);
        zs_ = std::make_unique_for_overwrite<isal_zstream>();
    } catch (const std::bad_alloc &) {
        out_.reset();
        in_.reset();
        level_buf_.reset();
        errno = ENOMEM;
        return false;
    }
    if (!members_) stream_start(zs_.get(), level_buf_.get());
    zinit_ = true;
    return true;
}

/* What was gathered, as one whole gzip member. */
bool io_sink::end_member() noexcept
{
    if (staged_ == 0) return true;
    isal_zstream *zs = zs_.get();
    encoder()->stateless_init(zs);
    zs->gzip_flag = IGZIP_GZIP;
    zs->level = 0;
    zs->flush = NO_FLUSH;
    zs->end_of_stream = 1;
    zs->next_in = in_.get();
    zs->avail_in = static_cast<std::uint32_t>(staged_);
    zs->next_out = out_.get();
    zs->avail_out = static_cast<std::uint32_t>(out_size);
    staged_ = 0;
    if (encoder()->stateless(zs) != COMP_OK || zs->avail_in != 0) {
        errno = EIO;
        return false;
    }
    pending_ = out_size - zs->avail_out;
    return write_out();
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
    /* A sync point that left input behind would not hold what it promises. */
    if (zs_->avail_in != 0) {
        errno = EIO;
        return false;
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
    if (members_) {
        const auto *p = static_cast<const unsigned char *>(data);
        while (len > 0) {
            if (staged_ == member_in && !end_member()) return false;
            const std::size_t take = std::min(len, member_in - staged_);
            memcpy(in_.get() + staged_, p, take);
            staged_ += take;
            p += take;
            len -= take;
        }
        return true;
    }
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
        if (members_) {
            if (!end_member()) return false;
        } else {
            /* What was gathered and the flush marker, in one call. */
            zs_->next_in = in_.get();
            zs_->avail_in = static_cast<std::uint32_t>(staged_);
            staged_ = 0;
            if (!deflate_pending(flush::sync)) return false;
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
        /* Members end each at its sync point; what came after the last one is a member of its own.
         */
        bool ok = members_ ? end_member() : code_staged() && deflate_pending(flush::end);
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
