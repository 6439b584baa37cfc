/*
 * Search expressions over recorded sessions: the words after "-l" turned
 * into terms, and terms matched against a session's "log" file.
 *
 * Terms written one after another (or joined by "and") must all match;
 * "or" separates alternatives, so "and" binds tighter than "or":
 *   user alice or user bob             either user's sessions
 *   user alice tty pts/1 or user bob   alice on pts/1, or any of bob's
 * "!" negates the term (or group) it precedes; "(" and ")" group terms.
 * "host NAME" names the host a session was recorded on, which only the
 * central store knows (fleet_search.h); a local listing refuses it.
 */
#ifndef KELOERS_REPLAY_SEARCH_H
#define KELOERS_REPLAY_SEARCH_H

#include <ctime>
#include <memory>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

struct log_info;

/* Kinds of term. */
enum search_type {
    ST_EXPR = 1, /* a parenthesised group */
    ST_TTY = 2,
    ST_USER = 3,
    ST_PATTERN = 4, /* "command": a regular expression */
    ST_RUNASUSER = 5,
    ST_RUNASGROUP = 6, /* "group": the group the command ran as */
    ST_FROMDATE = 7,
    ST_TODATE = 8,
    ST_CWD = 9,
    ST_HOST = 10, /* the host a session was recorded on: the central store only */
};

/* Groups may nest this deep. */
inline constexpr int STACK_NODE_SIZE = 32;

/* A compiled regular expression, freed with its owner; it never moves. */
struct compiled_regex {
    regex_t re;
    bool compiled = false;
    compiled_regex() = default;
    compiled_regex(const compiled_regex &) = delete;
    compiled_regex &operator=(const compiled_regex &) = delete;
    ~compiled_regex()
    {
        if (compiled) regfree(&re);
    }
};

struct search_node;
using search_list = std::vector<search_node>;

struct search_node {
    search_type type = ST_EXPR;
    bool negated = false;  /* preceded by "!" */
    bool or_term = false;  /* preceded by "or": starts another alternative */
    std::string_view text; /* tty, user, runas, group, cwd, host; command's pattern */
    time_t tstamp = 0;     /* fromdate, todate */
    std::unique_ptr<compiled_regex> cmdre; /* command */
    search_list expr;                      /* group */
};

/*
 * Parses the words of argv (up to its null) into list. False, with the
 * translated message in err, for an unknown or ambiguous word, a missing
 * argument, a bad regular expression or date, unbalanced groups, groups
 * nested deeper than STACK_NODE_SIZE, or an "or" or "!" with no term after
 * it (at the end, or before ")").
 */
bool parse_search(char *const *argv, search_list &list, std::string &err);

/*
 * 1 when the session described by log matches list (an empty list matches
 * every session), 0 when not, -1 with the matcher's message in err when
 * the regular expression matcher failed.
 */
int match_search(const search_list &list, const log_info &log, std::string &err);

/* Whether a term of this type is anywhere in list, groups included. */
bool search_uses(const search_list &list, search_type type);

#endif
