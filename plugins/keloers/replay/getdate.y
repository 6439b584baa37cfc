/*
 * Grammar of date expressions, and the conversion of what it recognised
 * into a time. The scanner (getdate_lex.cpp) classifies words and numbers;
 * the actions fill the variables of one date_state; get_date_at turns
 * them into seconds since the epoch.
 *
 * The text is a user's, so every sum and product of its numbers is
 * checked: one that leaves the range of the arithmetic makes the text
 * invalid instead of wrapping into some other date.
 */
%code requires {
#include "plugins/keloers/replay/getdate_impl.h"
}

%code {
#include "plugins/keloers/replay/getdate.h"

#include <cstring>

namespace
{
long long mul(struct date_state *st, long long a, long long b)
{
    long long r;
    if (__builtin_mul_overflow(a, b, &r)) st->overflow = true;
    return r;
}

long long add(struct date_state *st, long long a, long long b)
{
    long long r;
    if (__builtin_add_overflow(a, b, &r)) st->overflow = true;
    return r;
}

long long neg(struct date_state *st, long long a)
{
    return mul(st, a, -1);
}

/* "-0500" is five hours west: minutes west of UTC. */
long long zone_of(long long hhmm)
{
    return -(hhmm / 100 * 60 + hhmm % 100);
}

void bare_number(struct date_state *st, long long n)
{
    if (st->yyHaveTime && st->yyHaveDate && !st->yyHaveRel) {
        st->yyYear = n;
    } else if (n > 10000) {
        st->yyHaveDate++;
        st->yyDay = n % 100;
        st->yyMonth = (n / 100) % 100;
        st->yyYear = n / 10000;
    } else {
        st->yyHaveTime++;
        if (n < 100) {
            st->yyHour = n;
            st->yyMinutes = 0;
        } else {
            st->yyHour = n / 100;
            st->yyMinutes = n % 100;
        }
        st->yySeconds = 0;
        st->yyMeridian = MER24;
    }
}

void getdate_error(struct date_state *, const char *) {}
} // namespace
}

%define api.prefix {getdate_}
%define api.pure full
%define api.value.type {long long}
%parse-param {struct date_state *st}
%lex-param {struct date_state *st}
/*
 * Each conflict is between a number standing alone and the number as the
 * start of a longer item; the shift, taking the longer item, is the
 * intended reading: "3 days" is a relative item, not the hour 3 and a day,
 * "5 march" a date, "10:30 -0500" a time in a zone, "2 friday" an ordinal.
 */
%expect 10

%token WORD_AGO 257
%token WORD_DAY 258
%token WORD_DAYZONE 259
%token WORD_OTHER 260
%token WORD_MERIDIAN 261
%token UNIT_MINUTES 262
%token WORD_MONTH 263
%token UNIT_MONTHS 264
%token UNIT_SECONDS 265
%token NUM_SIGNED 266
%token NUM_UNSIGNED 267
%token WORD_ZONE 268
%token WORD_DST 269

%%

date_expr
    : %empty
    | date_expr date_item
    ;

date_item
    : time_of_day { st->yyHaveTime++; }
    | zone_spec { st->yyHaveZone++; }
    | calendar_date { st->yyHaveDate++; }
    | weekday_spec { st->yyHaveDay++; }
    | relative_spec { st->yyHaveRel++; }
    | bare_number
    ;

time_of_day
    : NUM_UNSIGNED WORD_MERIDIAN {
        st->yyHour = $1;
        st->yyMinutes = 0;
        st->yySeconds = 0;
        st->yyMeridian = static_cast<MERIDIAN>($2);
    }
    | NUM_UNSIGNED ':' NUM_UNSIGNED meridian_opt {
        st->yyHour = $1;
        st->yyMinutes = $3;
        st->yySeconds = 0;
        st->yyMeridian = static_cast<MERIDIAN>($4);
    }
    | NUM_UNSIGNED ':' NUM_UNSIGNED NUM_SIGNED {
        st->yyHour = $1;
        st->yyMinutes = $3;
        st->yyMeridian = MER24;
        st->yyDSTmode = DSToff;
        st->yyTimezone = zone_of($4);
    }
    | NUM_UNSIGNED ':' NUM_UNSIGNED ':' NUM_UNSIGNED meridian_opt {
        st->yyHour = $1;
        st->yyMinutes = $3;
        st->yySeconds = $5;
        st->yyMeridian = static_cast<MERIDIAN>($6);
    }
    | NUM_UNSIGNED ':' NUM_UNSIGNED ':' NUM_UNSIGNED NUM_SIGNED {
        st->yyHour = $1;
        st->yyMinutes = $3;
        st->yySeconds = $5;
        st->yyMeridian = MER24;
        st->yyDSTmode = DSToff;
        st->yyTimezone = zone_of($6);
    }
    ;

zone_spec
    : WORD_ZONE {
        st->yyTimezone = $1;
        st->yyDSTmode = DSToff;
    }
    | WORD_DAYZONE {
        st->yyTimezone = $1;
        st->yyDSTmode = DSTon;
    }
    | WORD_ZONE WORD_DST {
        st->yyTimezone = $1;
        st->yyDSTmode = DSTon;
    }
    ;

weekday_spec
    : WORD_DAY {
        st->yyDayOrdinal = 1;
        st->yyDayNumber = $1;
    }
    | WORD_DAY ',' {
        st->yyDayOrdinal = 1;
        st->yyDayNumber = $1;
    }
    | NUM_UNSIGNED WORD_DAY {
        st->yyDayOrdinal = $1;
        st->yyDayNumber = $2;
    }
    ;

calendar_date
    : NUM_UNSIGNED '/' NUM_UNSIGNED {
        st->yyMonth = $1;
        st->yyDay = $3;
    }
    | NUM_UNSIGNED '/' NUM_UNSIGNED '/' NUM_UNSIGNED {
        if ($1 > 99) {
            st->yyYear = $1;
            st->yyMonth = $3;
            st->yyDay = $5;
        } else {
            st->yyMonth = $1;
            st->yyDay = $3;
            st->yyYear = $5;
        }
    }
    | NUM_UNSIGNED NUM_SIGNED NUM_SIGNED {
        /* ISO 8601: the hyphens were read as signs */
        st->yyYear = $1;
        st->yyMonth = -$2;
        st->yyDay = -$3;
    }
    | NUM_UNSIGNED WORD_MONTH NUM_SIGNED {
        /* 5-mar-2011: the first hyphen was a lone sign, skipped */
        st->yyDay = $1;
        st->yyMonth = $2;
        st->yyYear = -$3;
    }
    | WORD_MONTH NUM_UNSIGNED {
        st->yyMonth = $1;
        st->yyDay = $2;
    }
    | WORD_MONTH NUM_UNSIGNED ',' NUM_UNSIGNED {
        st->yyMonth = $1;
        st->yyDay = $2;
        st->yyYear = $4;
    }
    | NUM_UNSIGNED WORD_MONTH {
        st->yyMonth = $2;
        st->yyDay = $1;
    }
    | NUM_UNSIGNED WORD_MONTH NUM_UNSIGNED {
        st->yyMonth = $2;
        st->yyDay = $1;
        st->yyYear = $3;
    }
    ;

relative_spec
    : relative_unit WORD_AGO {
        /* negates everything relative so far, not only the last unit */
        st->yyRelSeconds = neg(st, st->yyRelSeconds);
        st->yyRelMonth = neg(st, st->yyRelMonth);
    }
    | relative_unit
    ;

relative_unit
    : NUM_UNSIGNED UNIT_MINUTES {
        st->yyRelSeconds = add(st, st->yyRelSeconds, mul(st, mul(st, $1, $2), 60));
    }
    | NUM_SIGNED UNIT_MINUTES {
        st->yyRelSeconds = add(st, st->yyRelSeconds, mul(st, mul(st, $1, $2), 60));
    }
    | UNIT_MINUTES { st->yyRelSeconds = add(st, st->yyRelSeconds, mul(st, $1, 60)); }
    | NUM_SIGNED UNIT_SECONDS { st->yyRelSeconds = add(st, st->yyRelSeconds, $1); }
    | NUM_UNSIGNED UNIT_SECONDS { st->yyRelSeconds = add(st, st->yyRelSeconds, $1); }
    | UNIT_SECONDS { st->yyRelSeconds = add(st, st->yyRelSeconds, 1); }
    | NUM_SIGNED UNIT_MONTHS { st->yyRelMonth = add(st, st->yyRelMonth, mul(st, $1, $2)); }
    | NUM_UNSIGNED UNIT_MONTHS { st->yyRelMonth = add(st, st->yyRelMonth, mul(st, $1, $2)); }
    | UNIT_MONTHS { st->yyRelMonth = add(st, st->yyRelMonth, $1); }
    ;

bare_number
    : NUM_UNSIGNED { bare_number(st, $1); }
    ;

meridian_opt
    : %empty { $$ = MER24; }
    | WORD_MERIDIAN { $$ = $1; }
    ;

%%

/* Parses text into st; true when it was a date expression. */
bool getdate_parse_text(const char *text, struct date_state *st)
{
    st->yyInput = text;
    return getdate_parse(st) == 0 && !st->overflow;
}
