/*
 * The directory's entries as a policy file, and the proof that the file
 * says what the entries say.
 *
 * Values are elements of the policy language written as in a file, so
 * the language itself decides what each one is. That also means a value
 * could try to be more than one element (a ",", a ":", a tag, a comment).
 * The rendered text is therefore parsed with the language library and
 * its tree compared with the entries, statement by statement: the line
 * of every rule, the number of every list, the tags and windows, the
 * settings and the aliases. Any difference, any parse error, and any
 * undefined or cyclic alias refuses the whole text.
 */
#ifndef KELOERS_SYNC_RENDER_H
#define KELOERS_SYNC_RENDER_H

#include <ctime>
#include <string>
#include <vector>

#include "plugins/keloers/lang/replica_header.h"
#include "plugins/keloers/sync/entries.h"

struct render_options {
    std::string source; /* where the entries came from, for the header (empty: no header) */
    time_t now = 0;     /* with drop_expired, rules whose window has ended by now are left out */
    bool drop_expired = false;
    std::string label = "directory"; /* the file name the parser's messages give */
};

struct render_result {
    std::string text;
    size_t rules = 0;         /* rule entries in the directory, expired ones included */
    size_t rules_written = 0; /* those in the text */
    time_t next_change = -1;  /* the next start or end of a window after now, or -1 */
};

/*
 * Sorts and renders the entries and checks the result. False with *error
 * saying why the text cannot be used (the parser's own messages have
 * gone to standard error as warnings).
 */
bool render_policy(std::vector<policy_entry> entries, const render_options &opts,
                   render_result *out, std::string *error);

#endif
