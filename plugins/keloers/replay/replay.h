/*
 * Replaying one recorded session on standard output.
 */
#ifndef KELOERS_REPLAY_REPLAY_H
#define KELOERS_REPLAY_REPLAY_H

#include <string_view>

struct replay_options {
    const char *session_dir;
    unsigned replay_filter; /* bit 1 << index for each stream to show */
    double speed;           /* every delay is divided by it */
    double max_wait;        /* no pause is longer, in seconds; 0: no cap */
    const char *decimal_point;
    bool keep_modes; /* leave the terminal modes the session set (term_guard.h) */
};

/*
 * Replays the session named by id and returns the exit status (0). Every
 * failure is fatal, with the file it concerns named in the message; a
 * stream that ends before its timing records say, or that cannot be read
 * or decompressed, ends the replay at once after what was read before.
 */
int replay_session(const replay_options &opts, const char *id);

class session_source;
/*
 * The replay loop over any source: every record waited for, the bytes of
 * the streams the filter selects written to standard output. Returns 0.
 */
int replay_play(const replay_options &opts, session_source &source);

/* "Replaying kelo session: " and the command line, made visible. */
void replay_announce(std::string_view cmd);

/*
 * Restores standard input's terminal mode and descriptor flags, if the
 * replay changed them; safe to call again. flush discards typed-ahead keys.
 */
void replay_restore_terminal(bool flush);

/* The self-pipe's read end, set up by the program for the termination signals. */
extern int replay_signal_fd;

#endif
