/*
 * A search expression as the condition of a query on the central store's
 * kelo.sessions, with the same meaning as the local listing's: terms one
 * after another (or with "and") must all match, "or" separates
 * alternatives, "!" negates a term or group, "(" ")" group; plus "host
 * NAME". Exact terms compare bytes; "command" is a regular expression,
 * matched by PostgreSQL as a POSIX extended one ("(?e)") against the
 * command line as text (a command line that is not UTF-8 in its escaped
 * form); dates compare the start time. A term on a column that holds
 * nothing (a session whose start has not arrived) is false, its negation
 * true, as a local term on a field that does not match.
 *
 * Security invariant: no byte of the expression's arguments is ever part
 * of the SQL text. Every argument is a parameter ($1, $2, ...): bytes as
 * bytea in binary form, dates as numbers, a regular expression as text.
 */
#ifndef KELOERS_REPLAY_FLEET_SEARCH_H
#define KELOERS_REPLAY_FLEET_SEARCH_H

#include <string>
#include <vector>

#include "plugins/keloers/replay/search.h"

struct fleet_param {
    std::string value;
    bool binary; /* bytea in binary form; else text */
};

/*
 * The condition for list (an empty list: "true") appended to sql, its
 * parameters appended to params (numbered from params.size() + 1).
 */
void fleet_where(const search_list &list, std::string &sql, std::vector<fleet_param> &params);

#endif
