/*
 * The lexer of the policy language and the helpers its actions use: include
 * files (a stack of suspended files) and the unescaping of token text.
 *
 * Files are opened only through open_keloers, which the program linking
 * this library supplies (the editor locks and registers each file there).
 */
#ifndef KELOERS_TOKE_H
#define KELOERS_TOKE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include <sys/types.h>
#include <vector>

#include "plugins/keloers/lang/hooks.h"

extern FILE *yyin;
int yylex(void);
void yyrestart(FILE *fp);

extern char *keloers;  /* name of the file being read */
extern int kelolineno; /* line in that file, from 1 */
/* The last token was an end of line, so kelolineno is already one past it. */
extern bool last_token_eol;
/*
 * The line on which the statement being read began: the first text after
 * an end of line, or at the top of a file, sets it.
 */
extern int stmt_lineno;
extern bool stmt_start;

/* Drops every suspended file and resets the lexer for a new parse. */
void init_lexer(void);

/* The scanner's input buffers, for the include handling. */
typedef struct yy_buffer_state *YY_BUFFER_STATE;
void lexer_reset(void);
YY_BUFFER_STATE lexer_current_buffer(void);
FILE *lexer_buffer_stream(YY_BUFFER_STATE bs);
void lexer_switch_to_file(FILE *fp);
void lexer_switch_to_buffer(YY_BUFFER_STATE bs);
void lexer_delete_buffer(YY_BUFFER_STATE bs);
/*
 * Whether what was read of the current file ends inside a line (so that
 * a newline is still to be supplied at its end); a suspended file keeps
 * its own, and a new file starts with none.
 */
bool lexer_line_open(void);
void lexer_set_line_open(bool open);

/* Include handling. */
char *parse_include(const char *base, size_t len, size_t *giveback);
bool _push_include(char *path, bool isdir);
bool pop_include(void);
#define push_include(p) _push_include((p), false)
#define push_includedir(p) _push_include((p), true)

/*
 * What the parse read besides the main file, as the directives named it
 * ("%h" expanded): every file it included and opened, and every include
 * directory it was told to read, whether or not that held any file (a
 * file put there later is read by the next parse). Kept from one
 * init_parser to the next, past the lexer's reset, so a host can still
 * tell after the parse which files make up the policy.
 */
struct parse_source {
    std::string path;
    bool directory;
};
const std::vector<parse_source> &parse_sources(void);
void forget_parse_sources(void);

/*
 * A file that every listing of one include directory holds, whether or
 * not it is there: the directory by its device and inode, the file by its
 * name. The program's open_keloers_at answers for it. keloers-sync reads
 * the host's policy so with the replica it is about to install in the
 * replica's place, also before there is one. An empty name clears it.
 */
void set_listing_stand_in(dev_t dev, ino_t ino, const std::string &name);

/* Token text into yylval; false after reporting an allocation failure. */
bool fill_txt(const char *src, size_t len, size_t olen);
bool append(const char *src, size_t len);
bool fill_cmnd(const char *src, size_t len);
bool fill_args(const char *s, size_t len, bool addspace);
int hexchar(const char *s);
bool ipv6_valid(const char *s);

#endif
