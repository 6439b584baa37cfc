/*
 * The scanner of date expressions: numbers (with their sign), words looked
 * up in the tables below, comments in parentheses skipped, any other
 * character a token of its own. Only ASCII letters and digits count: the
 * alphabet of dates does not change with the locale.
 */
#include <cstring>

#include "plugins/keloers/replay/getdate_impl.h"
#include "plugins/keloers/replay/getdate_gram.h"

namespace
{
// Turns date text into tokens, one per call of getdate_lex, which moves yyInput past what it
// consumed and gives 0 at the end. Numbers and single characters are settled there; a run of
// letters and dots is copied to a buffer and handed to LookupWord, which tries the tables in a
// fixed order and edits the buffer as it goes. The row that matches supplies both the token and
// its value. Of the parser's shared state only yyInput and overflow are touched here.
struct TABLE {
    // Must be lower case, because words are folded before the lookup; a null name ends the table.
    const char *name;
    int type;
    // Its meaning depends on type: a month from 1, a weekday from 0 for Sunday, a count of months,
    // minutes or seconds, or a zone's minutes west of UTC.
    long long value;
};

// Three-letter forms need no row, since find matches them by prefix. Other short forms such as
// "sept" or "thurs" do, because they are compared whole.
const TABLE MonthDayTable[] = {
    {"january", WORD_MONTH, 1},
    {"february", WORD_MONTH, 2},
    {"march", WORD_MONTH, 3},
    {"april", WORD_MONTH, 4},
    {"may", WORD_MONTH, 5},
    {"june", WORD_MONTH, 6},
    {"july", WORD_MONTH, 7},
    {"august", WORD_MONTH, 8},
    {"september", WORD_MONTH, 9},
    {"sept", WORD_MONTH, 9},
    {"october", WORD_MONTH, 10},
    {"november", WORD_MONTH, 11},
    {"december", WORD_MONTH, 12},
    {"sunday", WORD_DAY, 0},
    {"monday", WORD_DAY, 1},
    {"tuesday", WORD_DAY, 2},
    {"tues", WORD_DAY, 2},
    {"wednesday", WORD_DAY, 3},
    {"wednes", WORD_DAY, 3},
    {"thursday", WORD_DAY, 4},
    {"thur", WORD_DAY, 4},
    {"thurs", WORD_DAY, 4},
    {"friday", WORD_DAY, 5},
    {"saturday", WORD_DAY, 6},
    {nullptr, 0, 0},
};

// Names are singular; LookupWord takes off a plural "s". Years are counted in months because their
// length in minutes varies, while a fortnight is a fixed 14 * 1440 = 20160 minutes.
const TABLE UnitsTable[] = {
    {"year", UNIT_MONTHS, 12},
    {"month", UNIT_MONTHS, 1},
    {"fortnight", UNIT_MINUTES, 20160},
    {"week", UNIT_MINUTES, 10080},
    {"day", UNIT_MINUTES, 1440},
    {"hour", UNIT_MINUTES, 60},
    {"minute", UNIT_MINUTES, 1},
    {"min", UNIT_MINUTES, 1},
    {"second", UNIT_SECONDS, 1},
    {"sec", UNIT_SECONDS, 1},
    {nullptr, 0, 0},
};

/* There is no ordinal "second": that word is the unit. */
const TABLE OtherTable[] = {
    {"tomorrow", UNIT_MINUTES, 1440},
    {"yesterday", UNIT_MINUTES, -1440},
    {"today", UNIT_MINUTES, 0},
    {"now", UNIT_MINUTES, 0},
    {"last", NUM_UNSIGNED, -1},
    {"this", UNIT_MINUTES, 0},
    {"next", NUM_UNSIGNED, 2},
    {"first", NUM_UNSIGNED, 1},
    {"third", NUM_UNSIGNED, 3},
    {"fourth", NUM_UNSIGNED, 4},
    {"fifth", NUM_UNSIGNED, 5},
    {"sixth", NUM_UNSIGNED, 6},
    {"seventh", NUM_UNSIGNED, 7},
    {"eighth", NUM_UNSIGNED, 8},
    {"ninth", NUM_UNSIGNED, 9},
    {"tenth", NUM_UNSIGNED, 10},
    {"eleventh", NUM_UNSIGNED, 11},
    {"twelfth", NUM_UNSIGNED, 12},
    {"ago", WORD_AGO, 1},
    {nullptr, 0, 0},
};

/* Minutes west of UTC; a summer-time zone carries its standard offset. */
const TABLE TimezoneTable[] = {
    {"gmt", WORD_ZONE, 0},       {"ut", WORD_ZONE, 0},
    {"utc", WORD_ZONE, 0},       {"wet", WORD_ZONE, 0},
    {"bst", WORD_DAYZONE, 0},    {"wat", WORD_ZONE, 60},
    {"at", WORD_ZONE, 120},      {"ast", WORD_ZONE, 240},
    {"adt", WORD_DAYZONE, 240},  {"est", WORD_ZONE, 300},
    {"edt", WORD_DAYZONE, 300},  {"cst", WORD_ZONE, 360},
    {"cdt", WORD_DAYZONE, 360},  {"mst", WORD_ZONE, 420},
    {"mdt", WORD_DAYZONE, 420},  {"pst", WORD_ZONE, 480},
    {"pdt", WORD_DAYZONE, 480},  {"yst", WORD_ZONE, 540},
    {"ydt", WORD_DAYZONE, 540},  {"hst", WORD_ZONE, 600},
    {"hdt", WORD_DAYZONE, 600},  {"cat", WORD_ZONE, 600},
    {"ahst", WORD_ZONE, 600},    {"nt", WORD_ZONE, 660},
    {"idlw", WORD_ZONE, 720},    {"cet", WORD_ZONE, -60},
    {"met", WORD_ZONE, -60},     {"mewt", WORD_ZONE, -60},
    {"mest", WORD_DAYZONE, -60}, {"swt", WORD_ZONE, -60},
    {"sst", WORD_DAYZONE, -60},  {"fwt", WORD_ZONE, -60},
    {"fst", WORD_DAYZONE, -60},  {"eet", WORD_ZONE, -120},
    {"bt", WORD_ZONE, -180},     {"zp4", WORD_ZONE, -240},
    {"zp5", WORD_ZONE, -300},    {"zp6", WORD_ZONE, -360},
    {"wast", WORD_ZONE, -420},   {"wadt", WORD_DAYZONE, -420},
    {"cct", WORD_ZONE, -480},    {"jst", WORD_ZONE, -540},
    {"east", WORD_ZONE, -600},   {"eadt", WORD_DAYZONE, -600},
    {"gst", WORD_ZONE, -600},    {"nzt", WORD_ZONE, -720},
    {"nzst", WORD_ZONE, -720},   {"nzdt", WORD_DAYZONE, -720},
    {"idle", WORD_ZONE, -720},   {nullptr, 0, 0},
};

/* Single letters; there is no "j". */
const TABLE MilitaryTable[] = {
    {"a", WORD_ZONE, 60},   {"b", WORD_ZONE, 120},  {"c", WORD_ZONE, 180},  {"d", WORD_ZONE, 240},
    {"e", WORD_ZONE, 300},  {"f", WORD_ZONE, 360},  {"g", WORD_ZONE, 420},  {"h", WORD_ZONE, 480},
    {"i", WORD_ZONE, 540},  {"k", WORD_ZONE, 600},  {"l", WORD_ZONE, 660},  {"m", WORD_ZONE, 720},
    {"n", WORD_ZONE, -60},  {"o", WORD_ZONE, -120}, {"p", WORD_ZONE, -180}, {"q", WORD_ZONE, -240},
    {"r", WORD_ZONE, -300}, {"s", WORD_ZONE, -360}, {"t", WORD_ZONE, -420}, {"u", WORD_ZONE, -480},
    {"v", WORD_ZONE, -540}, {"w", WORD_ZONE, -600}, {"x", WORD_ZONE, -660}, {"y", WORD_ZONE, -720},
    {"z", WORD_ZONE, 0},    {nullptr, 0, 0},
};

/* Only the first 19 characters of a word are kept. */
constexpr std::size_t word_max = 19;

// Takes a plain char, so a negative byte is simply no digit; isdigit would need a cast to unsigned
// char first.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The entry of table equal to word, or (abbrev) sharing its first three letters. */
const TABLE *find(const TABLE *table, const char *word, bool abbrev = false)
{
    for (const TABLE *tp = table; tp->name != nullptr; tp++) {
        // With abbrev the rest of the word is not looked at, so the caller must check its length
        // first: otherwise "marble" would be March. The first matching row wins.
        if (abbrev ? std::strncmp(tp->name, word, 3) == 0 : std::strcmp(tp->name, word) == 0)
            return tp;
    }
    return nullptr;
}

int found(const TABLE *tp, long long *lval)
{
    *lval = tp->value;
    return tp->type;
}

// Changes buff in place, and the order of the steps matters. *lval is written only when a meridian
// or a table row matches; WORD_DST and WORD_OTHER leave it as it was.
int LookupWord(char *buff, long long *lval)
{
    for (char *p = buff; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');

    // Has to come before the dot is cut below: "a.m." is four characters ending in a dot and would
    // become "a.m", which nothing matches.
    if (std::strcmp(buff, "am") == 0 || std::strcmp(buff, "a.m.") == 0) {
        *lval = MERam;
        return WORD_MERIDIAN;
    }
    if (std::strcmp(buff, "pm") == 0 || std::strcmp(buff, "p.m.") == 0) {
        *lval = MERpm;
        return WORD_MERIDIAN;
    }

    std::size_t len = std::strlen(buff);
    bool abbrev = len == 3 || (len == 4 && buff[3] == '.');
    // The cut lasts for the later tables too, so "sec." is found as "sec" and "est." as "est".
    if (len == 4 && buff[3] == '.') buff[3] = '\0';
    if (const TABLE *tp = find(MonthDayTable, buff, abbrev)) return found(tp, lval);

    if (const TABLE *tp = find(TimezoneTable, buff)) return found(tp, lval);
    if (std::strcmp(buff, "dst") == 0) return WORD_DST;

    if (const TABLE *tp = find(UnitsTable, buff)) return found(tp, lval);
    // Measured again because the dot may have been cut since.
    len = std::strlen(buff);
    // "days" is looked up as "day" and gives 1440 minutes. The exact name was tried first, and
    // only one "s" is removed.
    if (len > 0 && buff[len - 1] == 's') {
        buff[len - 1] = '\0';
        const TABLE *tp = find(UnitsTable, buff);
        // The single letter "s" needs this as well, or the military table would be given an empty
        // word.
        buff[len - 1] = 's'; /* back for "this" */
        if (tp != nullptr) return found(tp, lval);
    }

    // Ordinals come back as NUM_UNSIGNED, so "third friday" scans just like "3 friday"; "last" is
    // the one that carries a negative value, -1.
    if (const TABLE *tp = find(OtherTable, buff)) return found(tp, lval);

    if (len == 1 && is_alpha(buff[0])) {
        if (const TABLE *tp = find(MilitaryTable, buff)) return found(tp, lval);
    }

    /* "e.s.t." */
    bool dotted = false;
    // q never gets ahead of p, so the dots can be squeezed out within the same buffer.
    char *q = buff;
    for (char *p = buff; *p != '\0'; p++) {
        if (*p == '.')
            dotted = true;
        else
            *q++ = *p;
    }
    *q = '\0';
    // Without dots the word is unchanged and the zone table has already refused it. "e.s.t."
    // becomes "est" here and gives 300.
    if (dotted) {
        if (const TABLE *tp = find(TimezoneTable, buff)) return found(tp, lval);
    }
    return WORD_OTHER;
}
} // namespace

int getdate_lex(long long *lval, struct date_state *st)
{
    for (;;) {
        // Stops at the terminating null too, as that is not a space.
        while (is_space(*st->yyInput))
            st->yyInput++;
        char c = *st->yyInput;

        if (is_digit(c) || c == '-' || c == '+') {
            // 0 means no sign was written, which keeps "+3" (NUM_SIGNED) apart from "3"
            // (NUM_UNSIGNED). "2011-03-05" scans as 2011 unsigned, then -3 and -5 signed.
            int sign = 0;
            if (c == '-' || c == '+') {
                sign = c == '-' ? -1 : 1;
                /* a lone sign is skipped */
                if (!is_digit(*++st->yyInput)) continue;
            }
            long long n = 0;
            for (; is_digit(*st->yyInput); st->yyInput++) {
                // Once past the limit n stops growing, so it is at most 2147483647 * 10 + 9 and
                // cannot overflow a long long. The remaining digits are still consumed, or they
                // would become a second number.
                if (n <= getdate_number_max) n = n * 10 + (*st->yyInput - '0');
            }
            // The token is returned all the same; the flag is what marks the text invalid. The
            // size is checked before the sign is applied, so -2147483648 is out of range too.
            if (n > getdate_number_max) st->overflow = true;
            *lval = sign < 0 ? -n : n;
            return sign != 0 ? NUM_SIGNED : NUM_UNSIGNED;
        }

        if (is_alpha(c)) {
            char buff[word_max + 1] = {};
            std::size_t len = 0;
            // Dots belong to the word so that "p.m." and "e.s.t." arrive whole, but a word cannot
            // begin with one.
            for (; is_alpha(*st->yyInput) || *st->yyInput == '.'; st->yyInput++) {
                // Letters beyond the limit are dropped but still consumed, so a long word stays
                // one token.
                if (len < word_max) buff[len++] = *st->yyInput;
            }
            buff[len] = '\0';
            return LookupWord(buff, lval);
        }

        if (c == '(') {
            int depth = 0;
            // The first pass reads the opening parenthesis itself and raises depth to 1, hence the
            // test at the end. Nested pairs are counted: "(a (b) c) 5" goes on at the 5.
            do {
                c = *st->yyInput;
                // An unclosed comment runs to the end of the text. yyInput is left on the null, so
                // later calls return 0 as well.
                if (c == '\0') return 0;
                st->yyInput++;
                if (c == '(')
                    depth++;
                else if (c == ')')
                    depth--;
            } while (depth > 0);
            continue;
        }

        /* the end of the text stays the end however often it is asked for */
        if (c == '\0') return 0;
        st->yyInput++;
        // The cast keeps bytes above 127 positive where char is signed; 0 cannot occur here, so it
        // remains the mark of the end.
        return static_cast<unsigned char>(c);
    }
}
