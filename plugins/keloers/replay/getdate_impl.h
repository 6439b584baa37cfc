/*
 * What the date grammar and its scanner share: the parser's variables,
 * one set per get_date call, and the scanner's entry point.
 */
#ifndef KELOERS_REPLAY_GETDATE_IMPL_H
#define KELOERS_REPLAY_GETDATE_IMPL_H

enum MERIDIAN { MERam = 0, MERpm = 1, MER24 = 2 };
enum DSTMODE { DSTon = 0, DSToff = 1, DSTmaybe = 2 };

/* Numbers in the text larger than this make the whole text invalid. */
inline constexpr long long getdate_number_max = 2147483647;

struct date_state {
    const char *yyInput; /* next character to scan */
    long long yyYear, yyMonth, yyDay;
    long long yyHour, yyMinutes, yySeconds;
    MERIDIAN yyMeridian;
    long long yyTimezone; /* minutes west of UTC */
    DSTMODE yyDSTmode;
    long long yyDayOrdinal, yyDayNumber;
    long long yyRelSeconds, yyRelMonth;
    int yyHaveDate, yyHaveDay, yyHaveRel, yyHaveTime, yyHaveZone;
    /* a number or a sum went out of range: the text is invalid */
    bool overflow;
};

/* Resets nothing: parses text into the variables st was given; true when it is a date expression.
 */
bool getdate_parse_text(const char *text, struct date_state *st);

/* The next token of st->yyInput, its value in *lval (getdate_gram.h has the tokens). */
int getdate_lex(long long *lval, struct date_state *st);

#endif
