/*
 * keloreplay -e: one recorded session written out as an asciicast v2
 * recording (see cast_json.h for the text), at once, without pauses and
 * without touching the terminal.
 *
 * The header gives the size the caller chose (sessions do not record the
 * terminal's), the start time and the command line of the "log" file.
 * Each chunk of the output streams the filter selects becomes an "o"
 * event, each chunk of typed input (ttyin, when it was logged) an "i"
 * event; redirected standard input was not typed and is left out. An
 * event's time is the sum of the record's pauses so far, as the replay
 * would wait them (divided by the speed factor, capped by the maximum
 * wait); records of the timing file's own index (withheld input) count
 * their pause and add nothing. Long chunks come as several events with the
 * same time.
 */
#ifndef KELOERS_REPLAY_CAST_EXPORT_H
#define KELOERS_REPLAY_CAST_EXPORT_H

#include <string_view>

#include "plugins/keloers/replay/replay.h"

struct export_options {
    const char *output; /* a file, or "-" for standard output */
    unsigned width;
    unsigned height;
};

/*
 * Writes the session named by id and returns the exit status (0). Every
 * failure is fatal, with the file it concerns named; the session's files
 * are all opened, and its "log" file read, before an output file is
 * created or truncated. An output file is created with mode 0600, and a symbolic
 * link or anything but a regular file in its place is refused.
 */
int export_session(const replay_options &opts, const export_options &eo, const char *id);

class session_source;
/* The export loop over any source, with the header's start time and command line. */
int export_play(const replay_options &opts, const export_options &eo, session_source &source,
                long long tstamp, std::string_view cmd);

/*
 * For the program's cleanup: writes out the events converted before a
 * fatal error (a damaged stream), so that the output holds every whole
 * event up to it. Quiet, and does nothing once a write has failed.
 */
void export_cleanup();

#endif
