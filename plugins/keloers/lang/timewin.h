/*
 * Times of a rule's window. The policy writes them as "START=" or "END="
 * and fourteen digits with a "Z", YYYYMMDDHHMMSS in UTC; the directory
 * keeps them in the generalized time of LDAP, which allows a fraction
 * of a second and an offset from UTC as well. Both read into seconds
 * since the epoch without consulting the time zone, and only years from
 * 1970 to 9999 are accepted, so every valid time is non-negative and
 * TIME_UNSET (-1) can never be one.
 *
 * A window admits a request at a time t when start <= t < end; an unset
 * bound does not limit.
 */
#ifndef KELOERS_LANG_TIMEWIN_H
#define KELOERS_LANG_TIMEWIN_H

#include <ctime>
#include <string>
#include <string_view>

#define TIME_UNSET (static_cast<time_t>(-1))

/* The fourteen digits and "Z" of the policy form; false if not a valid time. */
bool policy_time_parse(std::string_view text, time_t *out);
/* The policy form of t (fourteen digits and "Z"). */
std::string policy_time_format(time_t t);

/*
 * A generalized time (YYYYMMDDHH[MM[SS]][(.|,)fraction](Z|(+|-)HH[MM])).
 * A time with a fraction of a second lies between two whole seconds:
 * round_up takes the later one. False if the text is not such a time or
 * lies outside the years 1970 to 9999 once brought to UTC.
 */
bool generalized_time_parse(std::string_view text, bool round_up, time_t *out);

/* Whether t lies in the window [start, end). */
inline bool time_in_window(time_t start, time_t end, time_t t)
{
    return (start == TIME_UNSET || t >= start) && (end == TIME_UNSET || t < end);
}

#endif
