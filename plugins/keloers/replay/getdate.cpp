/*
 * From the parsed variables to a time: the calendar date and time of day
 * in the zone given (or the local one), then the relative offsets, then
 * the weekday, each step corrected for a summer-time change it crosses.
 */
#include "plugins/keloers/replay/getdate.h"

#include "plugins/keloers/replay/getdate_impl.h"

namespace
{
constexpr long long EPOCH_YEAR = 1970;
constexpr long long END_YEAR = 2038;
constexpr int TM_YEAR_ORIGIN = 1900;

bool local_tm(time_t t, struct tm *tm)
{
    return localtime_r(&t, tm) != nullptr;
}

/* a - b in seconds, for two broken-down times. */
long long difftm(const struct tm *a, const struct tm *b)
{
    long long ay = a->tm_year + (TM_YEAR_ORIGIN - 1);
    long long by = b->tm_year + (TM_YEAR_ORIGIN - 1);
    long long days = a->tm_yday - b->tm_yday + ((ay >> 2) - (by >> 2)) - (ay / 100 - by / 100) +
                     ((ay / 100 >> 2) - (by / 100 >> 2)) + (ay - by) * 365;
    return 60 * (60 * (24 * days + (a->tm_hour - b->tm_hour)) + (a->tm_min - b->tm_min)) +
           (a->tm_sec - b->tm_sec);
}

long long ToSeconds(long long hours, long long minutes, long long seconds, MERIDIAN meridian)
{
    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return -1;
    switch (meridian) {
    case MER24:
        if (hours < 0 || hours > 23) return -1;
        return (hours * 60 + minutes) * 60 + seconds;
    case MERam:
        if (hours < 1 || hours > 12) return -1;
        if (hours == 12) hours = 0;
        return (hours * 60 + minutes) * 60 + seconds;
    case MERpm:
        if (hours < 1 || hours > 12) return -1;
        if (hours == 12) hours = 0;
        return ((hours + 12) * 60 + minutes) * 60 + seconds;
    }
    return -1;
}

/* The time of a calendar date and time of day in st's zone, or -1. */
long long Convert(const struct date_state *st, long long month, long long day, long long year,
                  long long hours, long long minutes, long long seconds, MERIDIAN meridian,
                  DSTMODE dst)
{
    int days_in_month[12] = {31, 0, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 0) year = -year;
    if (year < 69) {
        year += 2000;
    } else if (year < 100) {
        year += 1900;
        if (year < EPOCH_YEAR) year += 100;
    }
    days_in_month[1] = (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    if (year < EPOCH_YEAR || year > END_YEAR || month < 1 || month > 12 || day < 1 ||
        day > days_in_month[month - 1])
        return -1;

    long long days = day - 1;
    for (long long m = 0; m < month - 1; m++)
        days += days_in_month[m];
    for (long long y = EPOCH_YEAR; y < year; y++)
        days += y % 4 == 0 ? 366 : 365;
    long long when = days * 86400 + st->yyTimezone * 60;

    long long tod = ToSeconds(hours, minutes, seconds, meridian);
    if (tod < 0) return -1;
    when += tod;

    struct tm tm;
    if (dst == DSTon ||
        (dst == DSTmaybe && local_tm(static_cast<time_t>(when), &tm) && tm.tm_isdst > 0))
        when -= 3600;
    return when;
}

/* future - start, corrected by the hour a summer-time change between them moves. */
bool DSTcorrect(long long start, long long future, long long *result)
{
    struct tm s, f;
    if (!local_tm(static_cast<time_t>(start), &s) || !local_tm(static_cast<time_t>(future), &f))
        return false;
    *result = (future - start) + ((s.tm_hour + 1) % 24 - (f.tm_hour + 1) % 24) * 3600LL;
    return true;
}

/* The offset to the ordinal-th weekday from start (1: the next one, today counting). */
bool RelativeDate(long long start, long long ordinal, long long weekday, long long *result)
{
    struct tm tm;
    if (!local_tm(static_cast<time_t>(start), &tm)) return false;
    long long t = start + 86400 * ((weekday - tm.tm_wday + 7) % 7);
    long long weeks = ordinal > 0 ? ordinal - 1 : ordinal;
    if (__builtin_mul_overflow(weeks, 7LL * 86400, &weeks) || __builtin_add_overflow(t, weeks, &t))
        return false;
    return DSTcorrect(start, t, result);
}

/*
 * The offset to the same day and time of day months later. A day the
 * target month lacks (january 31 plus one month) is no date: false.
 */
bool RelativeMonth(const struct date_state *st, long long start, long long months,
                   long long *result)
{
    *result = 0;
    if (months == 0) return true;
    struct tm tm;
    if (!local_tm(static_cast<time_t>(start), &tm)) return false;
    long long index = (tm.tm_year + TM_YEAR_ORIGIN) * 12LL + tm.tm_mon;
    if (__builtin_add_overflow(index, months, &index)) return false;
    long long t = Convert(st, index % 12 + 1, tm.tm_mday, index / 12, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, MER24, DSTmaybe);
    if (t == -1) return false;
    return DSTcorrect(start, t, result);
}
} // namespace

time_t get_date_at(const char *text, time_t now)
{
    struct tm local, utc;
    if (!local_tm(now, &local) || gmtime_r(&now, &utc) == nullptr) return -1;

    struct date_state st = {};
    st.yyYear = local.tm_year + TM_YEAR_ORIGIN;
    st.yyMonth = local.tm_mon + 1;
    st.yyDay = local.tm_mday;
    st.yyMeridian = MER24;
    /* the standard offset: minutes west, without the hour of summer time */
    st.yyTimezone = difftm(&utc, &local) / 60 + (local.tm_isdst > 0 ? 60 : 0);
    st.yyDSTmode = DSTmaybe;

    if (!getdate_parse_text(text, &st)) return -1;
    if (st.yyHaveTime > 1 || st.yyHaveZone > 1 || st.yyHaveDate > 1 || st.yyHaveDay > 1) return -1;

    long long start;
    if (st.yyHaveDate || st.yyHaveTime || st.yyHaveDay) {
        start = Convert(&st, st.yyMonth, st.yyDay, st.yyYear, st.yyHour, st.yyMinutes, st.yySeconds,
                        st.yyMeridian, st.yyDSTmode);
        if (start < 0) return -1;
    } else {
        start = now;
        if (!st.yyHaveRel) start -= (local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec;
    }

    long long offset;
    if (__builtin_add_overflow(start, st.yyRelSeconds, &start) ||
        !RelativeMonth(&st, start, st.yyRelMonth, &offset) ||
        __builtin_add_overflow(start, offset, &start))
        return -1;

    if (st.yyHaveDay && !st.yyHaveDate) {
        if (!RelativeDate(start, st.yyDayOrdinal, st.yyDayNumber, &offset) ||
            __builtin_add_overflow(start, offset, &start))
            return -1;
    }
    return start == -1 ? 0 : static_cast<time_t>(start);
}

time_t get_date(const char *text)
{
    return get_date_at(text, time(nullptr));
}
