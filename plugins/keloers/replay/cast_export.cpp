/*
 * The export loop: the timing records in order, each chunk converted as it
 * is read, the lines collected in one buffer that is written out whenever
 * it fills. Memory stays bounded whatever the session holds: a chunk is
 * read in pieces, and each stream holds back at most one incomplete
 * character.
 */
#include "plugins/keloers/replay/cast_export.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/cast_json.h"
#include "plugins/keloers/replay/replay_clock.h"
#include "plugins/keloers/replay/session_files.h"

namespace
{
/* The buffer is written out when it holds this much. */
constexpr std::size_t flush_at = 64 * 1024;
/* A chunk is read and converted in pieces of (at most) this size. */
constexpr unsigned piece_size = 32 * 1024;

class cast_output
{
  public:
    explicit cast_output(const char *path);
    cast_output(const cast_output &) = delete;
    cast_output &operator=(const cast_output &) = delete;

    std::string &text() { return buf_; }
    /* Writes the buffer out when it is full enough. */
    void next()
    {
        if (buf_.size() >= flush_at) flush();
    }
    /* Writes everything out; false with errno on failure. */
    bool write_out();
    void flush()
    {
        if (!write_out()) fail();
    }
    /* Writes everything out and closes the file; failures are fatal. */
    void finish();

  private:
    [[noreturn]] void fail();

    const char *path_;
    unique_fd owned_;
    int fd_ = STDOUT_FILENO;
    std::string buf_;
};

/* The one export of the process, for export_cleanup. */
cast_output *active = nullptr;

cast_output::cast_output(const char *path) : path_(path)
{
    buf_.reserve(flush_at + piece_size * 6 + 64);
    if (std::strcmp(path, "-") == 0) return;
    /* O_NONBLOCK: a fifo in its place cannot hang the open; it is refused below */
    owned_ = open_fd(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (!owned_) error(1, _("unable to create %s"), path);
    struct stat sb;
    if (fstat(owned_.get(), &sb) != 0) error(1, _("unable to create %s"), path);
    if (!S_ISREG(sb.st_mode))
        errorx(1, _("unable to create %s: %s"), path, _("not a regular file"));
    int flags = fcntl(owned_.get(), F_GETFL);
    if (flags == -1 || fcntl(owned_.get(), F_SETFL, flags & ~O_NONBLOCK) == -1 ||
        ftruncate(owned_.get(), 0) != 0)
        error(1, _("unable to create %s"), path);
    fd_ = owned_.get();
}

bool cast_output::write_out()
{
    std::size_t off = 0;
    while (off < buf_.size()) {
        ssize_t n = write(fd_, buf_.data() + off, buf_.size() - off);
        if (n >= 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            /* standard output may have been left non-blocking by whoever opened it */
            struct pollfd pfd = {fd_, POLLOUT, 0};
            if (poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
        }
        buf_.erase(0, off);
        return false;
    }
    buf_.clear();
    return true;
}

void cast_output::fail()
{
    active = nullptr;
    if (fd_ == STDOUT_FILENO) error(1, _("writing to standard output"));
    error(1, _("unable to write %s"), path_);
}

void cast_output::finish()
{
    flush();
    active = nullptr;
    if (owned_ && owned_.close() != 0) error(1, _("unable to write %s"), path_);
}

std::uint64_t later(std::uint64_t now, std::int64_t wait)
{
    if (wait <= 0) return now;
    auto w = static_cast<std::uint64_t>(wait);
    return w > UINT64_MAX - now ? UINT64_MAX : now + w;
}
} // namespace

void export_cleanup()
{
    if (active != nullptr) {
        cast_output *out = active;
        active = nullptr;
        (void)out->write_out();
    }
}

int export_session(const replay_options &opts, const export_options &eo, const char *id)
{
    session_files s(opts.session_dir, id);
    for (int i : {IOFD_STDOUT, IOFD_STDERR, IOFD_TTYOUT})
        if (opts.replay_filter & (1u << i)) s.open(i);
    /* Typed input is in only when it was logged; an empty file adds nothing. */
    s.open_if_present(IOFD_TTYIN);
    s.open(IOFD_TIMING);
    log_info log = s.read_log();
    local_source source(s, opts.decimal_point);
    return export_play(opts, eo, source, static_cast<long long>(log.tstamp), log.cmd);
}

int export_play(const replay_options &opts, const export_options &eo, session_source &source,
                long long tstamp, std::string_view cmd)
{
    cast_output out(eo.output);
    active = &out;
    cast_header_line({eo.width, eo.height, tstamp, cmd}, out.text());

    cast_text text[IOFD_MAX];
    std::uint64_t now = 0;
    std::string data;
    timing_record rec;
    while (source.next_record(rec)) {
        now = later(now, replay_wait_ns(rec.delay, opts.speed, opts.max_wait));
        const int i = rec.index;
        if (i == IOFD_TIMING || !source.has_stream(i)) continue;
        /* Output the filter selects, and typed input. */
        if (i != IOFD_TTYIN && (i == IOFD_STDIN || (opts.replay_filter & (1u << i)) == 0)) continue;
        const char code = i == IOFD_TTYIN ? 'i' : 'o';
        source.read_chunk(i, rec.nbytes, [&](const char *p, std::size_t n) {
            data.clear();
            text[i].feed(std::string_view(p, n), data);
            if (data.empty()) return;
            cast_event_line(now, code, data, out.text());
            out.next();
        });
    }
    for (int i = 0; i < IOFD_TIMING; i++) {
        data.clear();
        text[i].finish(data);
        if (!data.empty()) cast_event_line(now, i == IOFD_TTYIN ? 'i' : 'o', data, out.text());
    }
    out.finish();
    return 0;
}
