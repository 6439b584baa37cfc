/*
 * Date expressions against a table computed for a fixed "now" in a fixed
 * zone with summer time (a POSIX TZ string, so that no zone database is
 * needed): US Eastern, summer time from 13 March 2011 02:00 to 6 November
 * 2011 02:00. Expected times come from mktime, not from the parser.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/replay/getdate.h"

namespace
{
time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t utc(int y, int mo, int d, int h = 0, int mi = 0)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return timegm(&tm);
}

struct date_case {
    const char *text;
    time_t want;
};

class GetDate : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void check(time_t now, const date_case *cases, std::size_t n)
    {
        for (std::size_t i = 0; i < n; i++) {
            time_t got = get_date_at(cases[i].text, now);
            EXPECT_EQ(got, cases[i].want)
                << '"' << cases[i].text << "\" got " << got << " want " << cases[i].want;
        }
    }

  private:
    std::string saved_;
    bool had_ = false;
};
} // namespace

/* Wednesday 9 March 2011, 15:45:30, standard time, four days before the change. */
TEST_F(GetDate, Table)
{
    const time_t now = local(2011, 3, 9, 15, 45, 30);
    const time_t day = 86400;
    const date_case cases[] = {
        /* one date, written six ways */
        {"2011-03-05", local(2011, 3, 5)},
        {"03/05/2011", local(2011, 3, 5)},
        {"2011/03/05", local(2011, 3, 5)},
        {"5 march 2011", local(2011, 3, 5)},
        {"march 5, 2011", local(2011, 3, 5)},
        {"5-mar-2011", local(2011, 3, 5)},
        {"20110305", local(2011, 3, 5)},
        {"3/5/11", local(2011, 3, 5)},
        {"5 march (a note) 2011", local(2011, 3, 5)},
        {"5 march (a (nested) note) 2011", local(2011, 3, 5)},
        /* times of today */
        {"1030", local(2011, 3, 9, 10, 30)},
        {"10", local(2011, 3, 9, 10)},
        {"10:30 pm", local(2011, 3, 9, 22, 30)},
        {"10:30 P.M.", local(2011, 3, 9, 22, 30)},
        {"12:15 am", local(2011, 3, 9, 0, 15)},
        {"12:15 pm", local(2011, 3, 9, 12, 15)},
        {"3 pm", local(2011, 3, 9, 15)},
        {"10:30:15", local(2011, 3, 9, 10, 30, 15)},
        {"13:00 pm", -1},
        {"10:61", -1},
        {"24:00", -1},
        {"10:30:60", -1},
        /* zones */
        {"10:30 -0500", utc(2011, 3, 9, 15, 30)},
        {"10:30 est", utc(2011, 3, 9, 15, 30)},
        {"10:30 e.s.t.", utc(2011, 3, 9, 15, 30)},
        {"10:30 edt", utc(2011, 3, 9, 14, 30)},
        {"10:30 est dst", utc(2011, 3, 9, 14, 30)},
        {"10:30:00 +0100", utc(2011, 3, 9, 9, 30)},
        {"10:30 utc", utc(2011, 3, 9, 10, 30)},
        {"10:30 z", utc(2011, 3, 9, 10, 30)},
        {"5 march at 10:00", utc(2011, 3, 5, 12, 0)}, /* "at" is a zone */
        /* words for now and relative items */
        {"tomorrow", now + day},
        {"yesterday", now - day},
        {"today", now},
        {"now", now},
        {"", local(2011, 3, 9)},
        {"3 days ago", now - 3 * day},
        {"-3 days", now - 3 * day},
        {"3 days 2 hours ago", now - 3 * day - 7200},
        {"+90 minutes", now + 5400},
        {"30 seconds", now + 30},
        {"2 fortnight", now + 28 * day},
        {"1 year", local(2012, 3, 9, 15, 45, 30)},
        {"next week", now + 14 * day}, /* "next" is 2; plain seconds cross the change */
        {"1 month", local(2011, 4, 9, 15, 45, 30)}, /* months keep the local time */
        {"2 months ago", local(2011, 1, 9, 15, 45, 30)},
        /* weekdays: today is a Wednesday */
        {"friday", local(2011, 3, 11)},
        {"fri", local(2011, 3, 11)},
        {"Friday,", local(2011, 3, 11)},
        {"wednesday", local(2011, 3, 9)},
        {"next friday", local(2011, 3, 18)}, /* after the change, still midnight */
        {"last friday", local(2011, 3, 4)},
        {"third tues", local(2011, 3, 29)}, /* the next one is the first */
        {"friday 10:00", local(2011, 3, 11, 10)},
        /* months and the current year */
        {"Dec. 25", local(2011, 12, 25)},
        {"DECEMBER 25", local(2011, 12, 25)},
        {"dec 25", local(2011, 12, 25)},
        {"25 dec", local(2011, 12, 25)},
        {"sept 1", local(2011, 9, 1)},
        {"march 5 10:30 2012",
         local(2012, 3, 5, 10, 30)}, /* time and date: the number is the year */
        {"10:30 2011-03-05", local(2011, 3, 5, 10, 30)},
        /* around the change itself */
        {"2011-03-13 01:30", local(2011, 3, 13, 1, 30)},
        {"2011-03-13 03:30", local(2011, 3, 13, 3, 30)},
        {"2011-11-06 12:00", local(2011, 11, 6, 12)},
        {"2011-07-04 12:00", utc(2011, 7, 4, 16)},
        /* refused */
        {"march 5 march 6", -1},
        {"10:00 11:00", -1},
        {"est pst", -1},
        {"friday monday", -1},
        {"1969-12-31", -1},
        {"2039-01-01", -1},
        {"feb 30", -1},
        {"69/1/1", -1},
        {"1/1/69", -1},
        {"blah", -1},
        {"10:", -1},
        {"march march", -1},
        {"(unclosed", local(2011, 3, 9)},
        {"jan 31 1 month", -1}, /* no 31 February */
        {"99999999999 seconds", -1},
        {"2147483647 years", -1},
        {"\xff", -1},
    };
    check(now, cases, std::size(cases));
}

/* The last half hour of 2011. */
TEST_F(GetDate, TurnOfTheYear)
{
    const time_t now = local(2011, 12, 31, 23, 30);
    const date_case cases[] = {
        {"tomorrow", local(2012, 1, 1, 23, 30)},
        {"2 days", local(2012, 1, 2, 23, 30)},
        {"1 month", local(2012, 1, 31, 23, 30)},
        {"2 months", -1},             /* 31 February */
        {"jan 1", local(2011, 1, 1)}, /* the current year */
        {"1/1", local(2011, 1, 1)},
        {"jan 1, 2012", local(2012, 1, 1)},
        {"jan 1 2012", local(2011, 1, 1, 20, 12)}, /* without the comma 2012 is a time */
        {"monday", local(2012, 1, 2)},
        {"saturday", local(2011, 12, 31)},
        {"", local(2011, 12, 31)},
        {"00:15", local(2011, 12, 31, 0, 15)},
    };
    check(now, cases, std::size(cases));
}

/* Relative months across the change keep the hour of the day. */
TEST_F(GetDate, SummerTimeChange)
{
    const time_t now = local(2011, 10, 20, 9, 0); /* summer time */
    const date_case cases[] = {
        {"1 month", local(2011, 11, 20, 9, 0)}, /* standard time */
        {"1 month ago", local(2011, 9, 20, 9, 0)},
        {"next sunday", local(2011, 10, 30)},
        {"third sunday", local(2011, 11, 6)},
        {"2011-11-06 01:30 est", utc(2011, 11, 6, 6, 30)},
        {"2011-11-06 01:30 edt", utc(2011, 11, 6, 5, 30)},
    };
    check(now, cases, std::size(cases));
}

TEST_F(GetDate, CurrentTimeIsTheDefault)
{
    time_t before = time(nullptr);
    time_t got = get_date("now");
    EXPECT_GE(got, before);
    EXPECT_LE(got, time(nullptr));
}
