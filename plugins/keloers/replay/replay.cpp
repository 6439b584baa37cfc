/*
 * The replay loop: for each timing record, wait until it is due, then copy
 * the record's bytes of its stream to standard output. Streams and the
 * timing file are read through zlib, plain or gzip-compressed alike.
 *
 * Every exit restores the terminal: the fatal paths below restore it
 * before printing (so the message is not drawn in raw mode) and cleanup
 * restores it again for the signals; both are idempotent.
 */
#include "plugins/keloers/replay/replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/term.h"
#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/replay_clock.h"
#include "plugins/keloers/replay/visible.h"

int replay_signal_fd = -1;

namespace
{
struct gz_closer {
    void operator()(gzFile f) const { gzclose(f); }
};
using gz_file = std::unique_ptr<gzFile_s, gz_closer>;

/* What the replay changed on standard input, to be undone on every exit. */
bool raw_mode = false;
int saved_stdin_flags = -1;

struct session {
    char path[IOLOG_PATH_MAX]; /* the session directory, then one of its files */
    std::size_t len;           /* length of the directory part */
    gz_file streams[IOFD_MAX];

    /* path with name appended; the caller checked that it fits */
    const char *file(const char *name)
    {
        iolog_file_path(path, sizeof path, len, name);
        return path;
    }
};

[[noreturn]] void fatal_read(session &s, int index, gzFile f)
{
    const char *name = s.file(io_fnames[index]);
    int code = Z_OK;
    const char *msg = f != nullptr ? gzerror(f, &code) : nullptr;
    /* zlib names the descriptor ("<fd:7>: ..."); the message names the file instead */
    if (msg != nullptr && std::strncmp(msg, "<fd:", 4) == 0 && std::strstr(msg, ": ") != nullptr)
        msg = std::strstr(msg, ": ") + 2;
    replay_restore_terminal(false);
    if (code == Z_ERRNO) error(1, _("unable to read %s"), name);
    if (code != Z_OK && msg != nullptr && *msg != '\0')
        errorx(1, _("unable to read %s: %s"), name, msg);
    errorx(1, _("unable to read %s: %s"), name, _("unexpected end of file"));
}

/* Opens one file of the session with zlib, which reads plain and gzip alike. */
gz_file open_io_fd(session &s, int index)
{
    const char *name = s.file(io_fnames[index]);
    /* O_NONBLOCK: a fifo planted in a session cannot hang the open */
    unique_fd fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat sb;
    if (fd && fstat(fd.get(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        fd.reset();
        errno = EINVAL;
    }
    if (!fd) error(1, _("unable to open %s"), name);
    gzFile f = gzdopen(fd.get(), "rb");
    if (f == nullptr) error(1, _("unable to open %s"), name);
    (void)fd.release(); /* gzclose closes it */
    gzbuffer(f, 64 * 1024);
    return gz_file(f);
}

void write_all(replay_clock &clock, const char *buf, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, buf, len);
        if (n >= 0) {
            buf += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EPIPE) {
            /* a caught signal (SIGPIPE among them) ends the replay from here */
            int saved = errno;
            clock.check_signals();
            if (saved == EINTR) continue;
            errno = saved;
        } else if (errno == EAGAIN) {
            clock.wait_writable(STDOUT_FILENO);
            continue;
        }
        replay_restore_terminal(false);
        error(1, _("writing to standard output"));
    }
}

/* Copies the next nbytes of stream index to standard output. */
void copy_chunk(session &s, replay_clock &clock, int index, std::size_t nbytes)
{
    gzFile f = s.streams[index].get();
    char buf[16 * 1024];
    while (nbytes > 0) {
        unsigned want = nbytes < sizeof buf ? static_cast<unsigned>(nbytes) : sizeof buf;
        int n = gzread(f, buf, want);
        if (n > 0) write_all(clock, buf, static_cast<std::size_t>(n));
        /* a short read is the end of the stream, or damage: gzerror tells */
        if (n < static_cast<int>(want)) fatal_read(s, index, f);
        nbytes -= static_cast<std::size_t>(n);
    }
}

/* Reads the "log" file and announces the session. */
void announce(session &s)
{
    const char *name = s.file(iolog_log_name);
    unique_fd fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) error(1, _("unable to open %s"), name);
    log_info log;
    int rc = iolog_read_log(fd.get(), log);
    if (rc == -1) error(1, _("unable to read %s"), name);
    if (rc == static_cast<int>(log_status::short_file)) errorx(1, _("invalid log file %s"), name);
    std::printf(_("Replaying kelo session: %s"), visible(log.cmd).c_str());
    std::putchar('\n');
    if (std::fflush(stdout) != 0) error(1, _("writing to standard output"));
}

/* Keys are read without waiting, on a terminal in raw mode that still signals. */
bool setup_terminal()
{
    if (!isatty(STDIN_FILENO)) return false;
    saved_stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
    if (saved_stdin_flags == -1 ||
        fcntl(STDIN_FILENO, F_SETFL, saved_stdin_flags | O_NONBLOCK) == -1) {
        saved_stdin_flags = -1;
        error(1, _("unable to set tty to raw mode"));
    }
    if (!term_raw(STDIN_FILENO, 1)) {
        replay_restore_terminal(false);
        errorx(1, _("unable to set tty to raw mode"));
    }
    raw_mode = true;
    return true;
}

[[noreturn]] void path_too_long(const replay_options &opts, const char *id)
{
    errno = ENAMETOOLONG;
    if (iolog_is_short_id(id))
        error(1, "%s/%.2s/%.2s/%.2s/timing", opts.session_dir, id, id + 2, id + 4);
    error(1, "%s/%s/timing", opts.session_dir, visible(id).c_str());
}
} // namespace

void replay_restore_terminal(bool flush)
{
    if (raw_mode && term_restore(STDIN_FILENO, flush)) raw_mode = false;
    if (saved_stdin_flags != -1 && fcntl(STDIN_FILENO, F_SETFL, saved_stdin_flags) != -1)
        saved_stdin_flags = -1;
}

int replay_session(const replay_options &opts, const char *id)
{
    session s;
    if (!iolog_id_is_safe(id))
        errorx(1, _("invalid session ID \"%s\": it must name a session below %s"),
               visible(id).c_str(), opts.session_dir);
    /* "/timing" is as long as the longest name: when it fits, all do */
    int len = iolog_session_path(s.path, sizeof s.path, opts.session_dir, id);
    if (len == -1 || iolog_file_path(s.path, sizeof s.path, static_cast<std::size_t>(len),
                                     io_fnames[IOFD_TIMING]) == -1)
        path_too_long(opts, id);
    s.len = static_cast<std::size_t>(len);

    /* Index 5 is the timing file itself: never replayed as a stream. */
    for (int i = 0; i < IOFD_TIMING; i++)
        if (opts.replay_filter & (1u << i)) s.streams[i] = open_io_fd(s, i);
    s.streams[IOFD_TIMING] = open_io_fd(s, IOFD_TIMING);
    gzFile timing = s.streams[IOFD_TIMING].get();

    announce(s);

    int keyboard = setup_terminal() ? STDIN_FILENO : -1;
    replay_clock clock(keyboard, replay_signal_fd, opts.speed, opts.max_wait);

    char line[IOLOG_TIMING_LINE_MAX + 1];
    while (gzgets(timing, line, sizeof line) != nullptr) {
        std::size_t n = std::strlen(line);
        bool complete = n > 0 && line[n - 1] == '\n';
        int index;
        struct timespec delay;
        std::size_t nbytes;
        if ((!complete && n == sizeof line - 1) ||
            !parse_timing(line, opts.decimal_point, &index, &delay, &nbytes)) {
            if (complete) line[n - 1] = '\0';
            replay_restore_terminal(false);
            errorx(1, _("invalid timing file line: %s"), visible(line).c_str());
        }
        clock.wait(delay);
        if (index != IOFD_TIMING && s.streams[index]) copy_chunk(s, clock, index, nbytes);
        clock.check_signals();
    }
    int code;
    gzerror(timing, &code);
    if (code != Z_OK) fatal_read(s, IOFD_TIMING, timing);

    replay_restore_terminal(true);
    return 0;
}
