/*
 * The replay loop: for each timing record, wait until it is due, then copy
 * the record's bytes of its stream to standard output. Streams and the
 * timing file are read through zlib, plain or gzip-compressed alike.
 *
 * Every exit restores the terminal: the fatal paths below restore it
 * before printing (so the message is not drawn in raw mode) and cleanup
 * restores it again for the signals; both are idempotent. Restoring it
 * also puts back the modes the session left and discards what the
 * terminal answered to it (term_guard.h).
 */
#include "plugins/keloers/replay/replay.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/term.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/replay_clock.h"
#include "plugins/keloers/replay/session_files.h"
#include "plugins/keloers/replay/term_guard.h"
#include "plugins/keloers/replay/visible.h"

int replay_signal_fd = -1;

namespace
{
/* What the replay changed on standard input, to be undone on every exit. */
bool raw_mode = false;
int saved_stdin_flags = -1;

void write_all(replay_clock &clock, const char *buf, std::size_t len)
{
    term_guard_watch(buf, len);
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
} // namespace

void replay_announce(std::string_view cmd)
{
    std::printf(_("Replaying kelo session: %s"), visible(cmd).c_str());
    std::putchar('\n');
    if (std::fflush(stdout) != 0) error(1, _("writing to standard output"));
}

void replay_restore_terminal(bool flush)
{
    /* While standard input is still raw: the terminal's late answers are read, not echoed. */
    term_guard_finish();
    if (raw_mode && term_restore(STDIN_FILENO, flush)) raw_mode = false;
    if (saved_stdin_flags != -1 && fcntl(STDIN_FILENO, F_SETFL, saved_stdin_flags) != -1)
        saved_stdin_flags = -1;
}

int replay_session(const replay_options &opts, const char *id)
{
    session_files s(opts.session_dir, id);
    /* Index 5 is the timing file itself: never replayed as a stream. */
    for (int i = 0; i < IOFD_TIMING; i++)
        if (opts.replay_filter & (1u << i)) s.open(i);
    s.open(IOFD_TIMING);

    replay_announce(s.read_log().cmd);
    local_source source(s, opts.decimal_point);
    return replay_play(opts, source);
}

int replay_play(const replay_options &opts, session_source &source)
{
    int keyboard = setup_terminal() ? STDIN_FILENO : -1;
    term_guard_start(opts.keep_modes);
    replay_clock clock(keyboard, replay_signal_fd, opts.speed, opts.max_wait);

    timing_record rec;
    const chunk_piece out = [&](const char *p, std::size_t n) { write_all(clock, p, n); };
    while (source.next_record(rec)) {
        clock.wait(rec.delay);
        if (rec.index != IOFD_TIMING && (opts.replay_filter & (1u << rec.index)) != 0 &&
            source.has_stream(rec.index))
            source.read_chunk(rec.index, rec.nbytes, out);
        clock.check_signals();
    }

    replay_restore_terminal(true);
    return 0;
}
