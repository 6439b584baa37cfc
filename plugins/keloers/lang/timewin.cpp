/*
 * Reading and writing the times of a rule's window, with calendar
 * arithmetic of our own: timegm and strftime would do, but through the
 * C library's time zone state, which a set-user-id caller can reach.
 */
#include "plugins/keloers/lang/timewin.h"

#include <cstdint>
#include <cstdio>

namespace
{

constexpr int YEAR_MIN = 1970;
constexpr int YEAR_MAX = 9999;

bool leap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be 1 to 12, since it indexes the table; both parsers test it earlier in
// the same || chain.
int days_in_month(int64_t y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

/* Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar. */
int64_t days_from_civil(int64_t y, int m, int d)
{
    // January and February count as the end of the previous year, which puts the leap day last,
    // where it cannot shift the months before it.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is moved down first to get the floor:
    // year -1 falls in era -1, as year 399 of it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months are numbered from March as 0, and (153 * month + 2) / 5 gives the days before each:
    // 31 for April, 61 for May.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself, era 4 gives 584388 and doe is 135080, so the result is 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, using the same March-based years and 400-year eras.
void civil_from_days(int64_t z, int64_t *y, int *m, int *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. On the era's last day, 146096,
    // they leave 145999 and so year 399; without the last term it would be 146000 and a wrong year
    // 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

/* n decimal digits at the front of *text, consumed; false if fewer. */
bool digits(std::string_view *text, size_t n, int64_t *out)
{
    // On failure neither the text nor *out is changed, because both are written only after all n
    // characters have passed.
    if (text->size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = (*text)[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    text->remove_prefix(n);
    *out = v;
    return true;
}

bool is_digit(std::string_view text)
{
    return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// 9999-12-31 23:59:59 UTC, the last time a four-digit year can express.
const int64_t LAST_SECOND = days_from_civil(YEAR_MAX, 12, 31) * 86400 + 86399;

} // namespace

// Accepts exactly "YYYYMMDDHHMMSSZ" and sets *out only on success: "20240229120000Z" gives
// 1709208000.
bool policy_time_parse(std::string_view text, time_t *out)
{
    int64_t y, mo, d, h, mi, s;
    if (text.size() != 15 || text[14] != 'Z') return false;
    if (!digits(&text, 4, &y) || !digits(&text, 2, &mo) || !digits(&text, 2, &d) ||
        !digits(&text, 2, &h) || !digits(&text, 2, &mi) || !digits(&text, 2, &s))
        return false;
    if (y < YEAR_MIN || y > YEAR_MAX || mo < 1 || mo > 12 || d < 1 ||
        d > days_in_month(y, static_cast<int>(mo)) || h > 23 || mi > 59 || s > 59)
        return false;
    *out =
        static_cast<time_t>(days_from_civil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 +
                            h * 3600 + mi * 60 + s);
    return true;
}

std::string policy_time_format(time_t t)
{
    auto v = static_cast<int64_t>(t);
    // Clamping comes before the division: a negative time would leave a negative remainder, and
    // one past the limit a five-digit year.
    if (v < 0) v = 0;
    if (v > LAST_SECOND) v = LAST_SECOND;
    int64_t y;
    int m, d;
    civil_from_days(v / 86400, &y, &m, &d);
    int64_t rest = v % 86400;
    char buf[32];
    snprintf(buf, sizeof(buf), "%04lld%02d%02d%02lld%02lld%02lldZ", static_cast<long long>(y), m, d,
             static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
             static_cast<long long>(rest % 60));
    return buf;
}

// Minutes, seconds and a fraction are optional, but a zone is required. The result is floored to a
// whole second, or raised to the next one if round_up is set and something was cut off.
bool generalized_time_parse(std::string_view text, bool round_up, time_t *out)
{
    int64_t y, mo, d, h, mi = 0, s = 0;
    if (!digits(&text, 4, &y) || !digits(&text, 2, &mo) || !digits(&text, 2, &d) ||
        !digits(&text, 2, &h))
        return false;
    int64_t unit = 3600; /* what a fraction is a fraction of: the last field written */
    if (is_digit(text)) {
        if (!digits(&text, 2, &mi)) return false;
        unit = 60;
        if (is_digit(text)) {
            if (!digits(&text, 2, &s)) return false;
            unit = 1;
        }
    }
    // Second 60 is accepted for leap seconds and runs into the next minute. The year is not
    // limited here, because the zone offset can still move the time into range.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<int>(mo)) || h > 23 ||
        mi > 59 || s > 60)
        return false;

    /* The fraction, exactly to nine digits; any further non-zero digit only rounds. */
    int64_t frac_seconds = 0;
    bool remainder = false;
    if (!text.empty() && (text[0] == '.' || text[0] == ',')) {
        text.remove_prefix(1);
        if (!is_digit(text)) return false;
        int64_t num = 0, scale = 1;
        size_t n = 0;
        while (is_digit(text)) {
            if (n < 9) {
                num = num * 10 + (text[0] - '0');
                scale *= 10;
            } else if (text[0] != '0') {
                remainder = true;
            }
            text.remove_prefix(1);
            n++;
        }
        // The fraction scales the last field written: "2024022912.5Z" has unit 3600, so 5 * 3600 /
        // 10 adds 1800 seconds. With at most nine digits kept, the product fits easily in 64 bits.
        frac_seconds = num * unit / scale;
        remainder = remainder || num * unit % scale != 0;
    }

    int64_t offset = 0;
    if (text == "Z") {
        text.remove_prefix(1);
    } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        int sign = text[0] == '+' ? 1 : -1;
        text.remove_prefix(1);
        int64_t oh, om = 0;
        if (!digits(&text, 2, &oh)) return false;
        if (!text.empty() && !digits(&text, 2, &om)) return false;
        if (oh > 23 || om > 59) return false;
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00 at
        // "+0200" becomes 10:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (!text.empty()) return false;

    int64_t t = days_from_civil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 +
                mi * 60 + s + frac_seconds - offset;
    if (remainder && round_up) t++;
    // Checked last, so that the offset and the rounding are both included: 23:30 on 1969-12-31 at
    // "-0100" is 1800 and passes.
    if (t < 0 || t > LAST_SECOND) return false;
    *out = static_cast<time_t>(t);
    return true;
}
