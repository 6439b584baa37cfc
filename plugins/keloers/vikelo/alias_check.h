/*
 * The alias checks of a parsed policy: every alias a rule uses is defined
 * and free of cycles; aliases nothing uses are reported.
 *
 * The references are gathered while the file is parsed, with the file and
 * line of the statement they stand in, so that each problem is reported
 * where it is. In check-only mode the statements are not even kept: the
 * parse then holds only the aliases, whatever the size of the file.
 */
#ifndef KELOERS_VIKELO_ALIAS_CHECK_H
#define KELOERS_VIKELO_ALIAS_CHECK_H

#include <string>

/*
 * From the next yyparse on, the alias references of every user rule and
 * Defaults line are recorded; with consume the statements themselves are
 * dropped from the tree once looked at. Forgets earlier references.
 */
void alias_refs_begin(bool consume);
/* Stops recording (the tree is built as usual again). */
void alias_refs_end(void);

/* Where the first alias error was found; line -1 when not known. */
struct alias_error_place {
    std::string file;
    int line = -1;
    std::string what;       /* "Cmnd_Alias `X' referenced but not defined", "cycle in ..." */
    bool undefined = false; /* not a cycle: an alias nobody defines */
};

/*
 * The checks over the recorded references: in strict mode the number of
 * undefined or cyclic references (the first one's place in *first), else
 * always 0. Unused aliases are reported but never counted.
 */
int check_aliases(bool strict, bool quiet, struct alias_error_place *first);

#endif
