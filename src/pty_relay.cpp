/*
 * The relay chain of pseudo-terminal mode, as the event loop drives it:
 * which descriptors need attention (fd_set_iobs), moving the data through
 * the I/O plugins (perform_io), and the final flush of the command's
 * output. The chain itself is built by fork_pty (exec_pty.cpp).
 *
 * Invariants: nothing here allocates once the command runs (one fixed
 * buffer per link; the flush's descriptor sets are made with the chain);
 * keyboard input is read only while the terminal is raw, and the terminal
 * is written only while the front end is in its foreground; a descriptor
 * one link closes is forgotten by every link.
 */
#include <sys/select.h>
#include <poll.h>
#include <ctime>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/list.h"
#include "src/exec_pty.h"
#include "src/signals.h"

namespace
{

/*
 * Calls one logging entry of every I/O plugin. The signals from the
 * keyboard are held by perform_io, once for its whole pass: two changes of
 * the mask per chunk would be half the relay's system calls.
 */
template <int (*io_plugin::*Entry)(const char *, unsigned int)>
bool log_chunk(const char *buf, unsigned int n)
{
    struct plugin_container *plugin;
    tq_foreach_fwd(&io_plugins, plugin)
    {
        auto entry = plugin->u.io->*Entry;
        if (entry != nullptr && entry(buf, n) == 0) return false;
    }
    return true;
}

/* The keyboard's signals held while the plugins may be called (none to call: nothing held). */
class keyboard_signals_held
{
  public:
    keyboard_signals_held() : held_(!tq_empty(&io_plugins))
    {
        if (held_) sigprocmask(SIG_BLOCK, &relay.ttyblock, &omask_);
    }
    ~keyboard_signals_held()
    {
        if (held_) sigprocmask(SIG_SETMASK, &omask_, nullptr);
    }
    keyboard_signals_held(const keyboard_signals_held &) = delete;
    keyboard_signals_held &operator=(const keyboard_signals_held &) = delete;

  private:
    bool held_;
    sigset_t omask_;
};

/*
 * The master is shared by two links (keyboard in, screen out). When one
 * link closes a descriptor, no other link may keep its number: select on
 * it would fail, or a later open would reuse it.
 */
void close_iob_fd(int &fd)
{
    const int closing = fd;
    fd = -1;
    if (closing == -1 || !relay.close_link_fd(closing)) return;
    for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd == closing) iob->rfd = -1;
        if (iob->wfd == closing) iob->wfd = -1;
    }
}

/*
 * A plugin refused a chunk. Only the monitor can reach the command's
 * process group (it leads a session of its own), so it is the one asked to
 * end it, as on a time-out; its report then ends the loop as usual. Asked
 * once: every further request would cost the monitor another grace period.
 */
void end_command()
{
    static bool asked;
    if (asked) return;
    asked = true;
    schedule_signal(SIGALRM);
}

/*
 * Once a plugin refused a chunk, every link is cut: a log that cannot take
 * a chunk would miss it and all that follows, so from then on nothing is
 * passed on in either direction, the refused chunk included. What was
 * passed on before is in every log; the command, whose end has been asked
 * for, just loses its audience.
 */
bool pass_on(struct io_buffer *iob, int added)
{
    if (!iob->cut && iob->action(iob->buf + iob->len - added, static_cast<unsigned int>(added)))
        return true;
    if (!iob->cut) {
        for (auto *link = relay.iobufs; link != nullptr; link = link->next)
            link->cut = true;
        end_command();
    }
    iob->len -= added;
    return false;
}

} // namespace

bool log_ttyin(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_ttyin>(buf, n);
}
bool log_ttyout(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_ttyout>(buf, n);
}
bool log_stdin(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_stdin>(buf, n);
}
bool log_stdout(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_stdout>(buf, n);
}
bool log_stderr(const char *buf, unsigned int n)
{
    return log_chunk<&io_plugin::log_stderr>(buf, n);
}

struct io_buffer *io_buf_new(int rfd, int wfd, bool (*action)(const char *, unsigned int),
                             struct io_buffer *head)
{
    /* Value-initialised, so every field and the buffer start out zero. */
    auto *iob = new (emalloc(sizeof(struct io_buffer))) io_buffer{};
    iob->rfd = rfd;
    iob->wfd = wfd;
    iob->action = action;
    iob->next = head;
    return iob;
}

int safe_close(int fd)
{
    if (fd < 3 || fd == usertty()) {
        errno = EINVAL;
        return -1;
    }
    return close(fd);
}

namespace
{

/* Descriptor sets for flush_output, made once for the whole chain. */
struct {
    fd_set *readfds = nullptr;
    fd_set *writefds = nullptr;
    size_t bytes = 0;
} flush_sets;

int chain_maxfd()
{
    int maxfd = -1;
    for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd > maxfd) maxfd = iob->rfd;
        if (iob->wfd > maxfd) maxfd = iob->wfd;
    }
    return maxfd;
}

void size_flush_sets(int maxfd)
{
    const size_t bytes = fdset_bytes(maxfd);
    if (bytes <= flush_sets.bytes) return;
    efree(flush_sets.readfds);
    efree(flush_sets.writefds);
    flush_sets.readfds = static_cast<fd_set *>(emalloc(bytes));
    flush_sets.writefds = static_cast<fd_set *>(emalloc(bytes));
    flush_sets.bytes = bytes;
}

} // namespace

void prepare_flush(void)
{
    size_flush_sets(chain_maxfd());
}

namespace
{

/*
 * The links that carry input to the command: the keyboard and redirected
 * standard input. A command that stopped does not read, so waiting for
 * them to drain would wait for ever.
 */
bool feeds_command(const struct io_buffer *iob)
{
    return (iob->rfd != -1 && iob->rfd == usertty()) || iob->action == log_stdin;
}

/*
 * Empties drained buffers and passes an end of input on to the writer. A
 * pass of its own over the whole chain, so that a descriptor closed here
 * cannot already sit in a set built for an earlier link.
 */
void settle_links(bool output_only)
{
    for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd == -1 && iob->wfd == -1) continue;
        if (output_only && feeds_command(iob)) continue;
        if (iob->off == iob->len) {
            iob->off = iob->len = 0;
            if (iob->rfd == -1) close_iob_fd(iob->wfd);
        }
    }
}

} // namespace

void fd_set_iobs(fd_set *readfds, fd_set *writefds)
{
    settle_links(false);
    for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
        if (iob->rfd != -1 && (relay.ttymode == TTYMODE_RAW || iob->rfd != usertty()) &&
            iob->len != IOBUF_SIZE)
            fdset_add(iob->rfd, readfds);
        if (iob->wfd != -1 && (relay.foreground || iob->wfd != usertty()) && iob->len > iob->off)
            fdset_add(iob->wfd, writefds);
    }
}

namespace
{

/*
 * How a link is moved along. What is read is written at once (unless a
 * logged flood gathers it, below): a terminal refills the buffer a read
 * emptied while the write runs, and a second read before the write would
 * only wait for that refill, while the writer's reader waits for the data. The select between
 * chunks is what is saved: while the writer takes everything and the source keeps giving full
 * reads, the link goes round again, a few rounds per pass so that the other links and the signals
 * are served while one stream floods. A read well short of a terminal's buffer (4 KiB a read) says
 * the source is drained for now; another would only say EAGAIN.
 */
constexpr ssize_t short_read = 2048;
constexpr int rounds_per_pass = 16;

/*
 * While a source floods, a logged chunk is let grow before it is logged
 * and passed on: every chunk costs the I/O plugins a sync point and the
 * writes of its stream and timing record, and a terminal read right after
 * it woke us gives a few hundred bytes. Reads closer together than
 * flood_gap_ns are a flood; then the chunk waits for more, up to
 * gather_bytes, for at most gather_ns in all: nothing a person sees, and
 * the first chunk after a pause (a keystroke, its echo) is never held.
 */
constexpr long long flood_gap_ns = 2000000;
constexpr long long gather_ns = 500000;
constexpr int gather_bytes = 16384;
static_assert(gather_bytes <= IOBUF_SIZE, "a read into a full link would look like its end");

long long mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* A failure the relay cannot go on from: counted, and the last one kept. */
struct relay_errors {
    int count = 0;
    int last = 0;
    void add(int err)
    {
        count++;
        last = err;
    }
};

/*
 * One read into the link's room; returns the bytes added. *more is
 * cleared once the source is drained, ended or failed.
 */
int fill_link(struct io_buffer *iob, bool *more, relay_errors *errs)
{
    ssize_t n;
    do {
        n = read(iob->rfd, iob->buf + iob->len, static_cast<size_t>(IOBUF_SIZE - iob->len));
    } while (n == -1 && errno == EINTR);
    if (n > 0) {
        iob->len += static_cast<int>(n);
        if (n < short_read) *more = false;
        return static_cast<int>(n);
    }
    *more = false;
    if (n == -1) {
        switch (errno) {
        case EAGAIN:
            return 0;
        case ENXIO:
        case EBADF:
        case EIO:    /* Linux's word for a pseudo-terminal whose other side hung up */
        case EISDIR: /* the caller's input is a directory: there is nothing to relay */
            break;
        default:
            errs->add(errno);
            return 0;
        }
    }
    close_iob_fd(iob->rfd);
    return 0;
}

/* Writes what the link holds; true when all of it went. */
bool drain_link(struct io_buffer *iob, relay_errors *errs)
{
    ssize_t n;
    do {
        n = write(iob->wfd, iob->buf + iob->off, static_cast<size_t>(iob->len - iob->off));
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        switch (errno) {
        case EPIPE:
        case ENXIO:
        case EIO:
        case EBADF:
            /* The other side went away. */
            close_iob_fd(iob->rfd);
            close_iob_fd(iob->wfd);
            break;
        case EAGAIN:
            break;
        default:
            errs->add(errno);
            break;
        }
        return false;
    }
    iob->off += static_cast<int>(n);
    if (iob->off != iob->len) return false;
    iob->off = iob->len = 0;
    return true;
}

/* Lets a chunk of a flood grow (see flood_gap_ns); added counts what was read. */
void gather(struct io_buffer *iob, int &added, bool *more, relay_errors *errs)
{
    const long long now = mono_ns();
    const bool flood = now - iob->last_read_ns < flood_gap_ns;
    iob->last_read_ns = now;
    if (!flood || tq_empty(&io_plugins)) return;
    const long long deadline = now + gather_ns;
    while (iob->rfd != -1 && iob->len < gather_bytes) {
        const long long left = deadline - mono_ns();
        if (left <= 0) break;
        const struct timespec wait = {0, static_cast<long>(left)};
        struct pollfd p = {iob->rfd, POLLIN, 0};
        if (ppoll(&p, 1, &wait, nullptr) != 1) break;
        bool again = true;
        const int n = fill_link(iob, &again, errs);
        if (n == 0) break;
        added += n;
        *more = again;
    }
}

/*
 * One link for one pass. What was just read is offered to its writer at
 * once rather than after another select; the descriptor is non-blocking,
 * so one that is not ready just says EAGAIN. The terminal is still written
 * to only while we are in its foreground.
 */
void move_link(struct io_buffer *iob, bool readable, bool writable, relay_errors *errs)
{
    const bool may_write = iob->wfd != -1 && (relay.foreground || iob->wfd != usertty());
    for (int round = 0; round < rounds_per_pass; round++) {
        const bool room = iob->rfd != -1 && iob->len < IOBUF_SIZE;
        int added = readable && room ? fill_link(iob, &readable, errs) : 0;
        if (added > 0) gather(iob, added, &readable, errs);
        if (added > 0 && !pass_on(iob, added)) added = 0;
        if (iob->wfd == -1 || iob->len == iob->off || !(writable || (added > 0 && may_write)))
            return;
        if (!drain_link(iob, errs) || !readable) return;
        writable = may_write;
    }
}

} // namespace

int perform_io(fd_set *readfds, fd_set *writefds, struct command_status *cstat)
{
    relay_errors errs;
    const keyboard_signals_held held;
    for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
        const bool readable = iob->rfd != -1 && fdset_has(iob->rfd, readfds);
        const bool writable = iob->wfd != -1 && fdset_has(iob->wfd, writefds);
        move_link(iob, readable, writable, &errs);
    }
    if (errs.count != 0 && cstat != nullptr) {
        cstat->type = CS_ERRNO;
        cstat->val = errs.last;
    }
    return errs.count;
}

void flush_output(void)
{
    const int maxfd = chain_maxfd();
    if (maxfd == -1) return;
    /* Made by fork_pty already; only a chain built some other way gets them here. */
    size_flush_sets(maxfd);
    fd_set *readfds = flush_sets.readfds, *writefds = flush_sets.writefds;
    const size_t bytes = fdset_bytes(maxfd);

    for (;;) {
        memset(readfds, 0, bytes);
        memset(writefds, 0, bytes);
        int pending = 0;
        /* Only the command's output is flushed; no more input is relayed. */
        settle_links(true);
        for (auto *iob = relay.iobufs; iob != nullptr; iob = iob->next) {
            if (feeds_command(iob)) continue;
            if (iob->rfd != -1 && iob->len != IOBUF_SIZE) fdset_add(iob->rfd, readfds);
            if (iob->wfd != -1 && iob->len > iob->off) {
                fdset_add(iob->wfd, writefds);
                pending++;
            }
        }
        struct timeval poll = {0, 0};
        const int nready =
            select(maxfd + 1, readfds, writefds, nullptr, pending > 0 ? nullptr : &poll);
        if (nready == 0) break;
        if (nready == -1) {
            if (errno == EINTR) continue;
            error(1, "%s", _("select failed"));
        }
        if (perform_io(readfds, writefds, nullptr) != 0) break;
    }
}
