/*
 * A stable text form of the policy lexer's tokens and of a parsed tree, for
 * golden tests and for looking at what a policy file turns into.
 */
#ifndef KELOERS_DUMP_H
#define KELOERS_DUMP_H

#include <string>
#include <utility>
#include <vector>

struct member;

/*
 * Every file the open hook of open_hook.cpp was asked for, with its doedit
 * flag, in order. Programs that supply their own hook do not link that file.
 */
extern std::vector<std::pair<std::string, bool>> dump_opened;

std::string dump_quote(const char *s);
std::string dump_member(const struct member *m);
std::string dump_token(int tok);
/* Lexes the stream in yyin (after init_parser) to its end, one token a line. */
std::string dump_tokens(bool with_lines);
/* The tree in userspecs, defaults and the alias tree. */
std::string dump_tree(void);

struct dump_result {
    int result; /* of yyparse; -1 when the file did not open */
    bool parse_error;
    int errorlineno;
    std::string errorfile;
};
/* init_parser, open path, yyparse; the stream is closed afterwards. */
struct dump_result dump_parse_file(const char *path, bool quiet);
std::string dump_status(const struct dump_result &r);

#endif
