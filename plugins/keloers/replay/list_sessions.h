/*
 * keloreplay -l: the sessions below a directory whose "log" file matches
 * a search expression, one line each.
 */
#ifndef KELOERS_REPLAY_LIST_SESSIONS_H
#define KELOERS_REPLAY_LIST_SESSIONS_H

#include <ctime>

/*
 * Parses argv (the words after the options, up to its null) as a search
 * expression and lists the matching sessions below session_dir. Returns
 * the exit status (0); expression errors, an unreadable directory and a
 * failed write are fatal.
 */
int list_sessions(char *const *argv, const char *session_dir);

/* A start time for the listing: "%h %e %T %Y", or without the year. Static buffer. */
const char *get_timestr(time_t tstamp, bool with_year);

#endif
