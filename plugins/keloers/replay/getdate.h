/*
 * Free-form dates as people write them ("march 5, 2011 10:30 pm",
 * "2011-03-05", "tomorrow", "3 days ago", "last friday") turned into
 * seconds since the epoch, relative to the current time and the local
 * time zone (TZ).
 */
#ifndef KELOERS_REPLAY_GETDATE_H
#define KELOERS_REPLAY_GETDATE_H

#include <ctime>

/*
 * The time text names, or -1 when it is not a date expression or names a
 * date outside 1970-2038. A result that would be exactly -1 is 0.
 */
time_t get_date(const char *text);

/* get_date with `now` in place of the current time. */
time_t get_date_at(const char *text, time_t now);

#endif
