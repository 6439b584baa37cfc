/*
 * Grammar of the policy file. Every list rule is left-recursive, so the
 * parser stack stays shallow whatever the length of a line or of the file.
 * A list rule takes a negated element ("!" atom) itself, rather than
 * through a rule of its own, which spares the parser one reduction for
 * every element of every list.
 * After a syntax error the rest of the line is skipped and parsing resumes
 * at the next end of line, so one run reports the errors of many lines.
 *
 * Values discarded while recovering (or when a parse is abandoned) are
 * freed by the destructors below, so no parse leaks, whatever its input.
 */
%code requires {
#include "plugins/keloers/lang/parse.h"
}

%code {
#include <cstring>

#include "plugins/keloers/lang/alias.h"
#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/timewin.h"
#include "plugins/keloers/lang/toke.h"

/* The generated parser is wrapped below so that it returns 0 or 1. */
#define yyparse gram_yyparse

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static const char *gram_message(const char *msgid);
#define YY_(msgid) gram_message(msgid)

bool parse_error = false;
int errorlineno = -1;
char *errorfile = nullptr;
bool verbose = false;

static struct cmndspec *new_cmndspec(struct runascontainer *runas, struct cmndopts opts,
                                     struct member *cmnd);
static void inherit_cmndspec(struct cmndspec *cs);
static void check_window(const struct cmndspec *cs);
static struct runascontainer *new_runas(struct member *users, struct member *groups);
static struct privilege *new_privilege(struct member *hosts, struct cmndspec *cmnds);
}

%define api.token.prefix {TOK_}
%expect 0

%union {
    struct cmndspec *cmndspec;
    struct defaults *defaults;
    struct member *member;
    struct privilege *privilege;
    struct runascontainer *runas;
    struct kelo_command command;
    struct cmndopts opts;
    time_t when;
    char *string;
    int tok;
}

%token <command> COMMAND 257
%token <string> ALIAS 258
%token <string> DEFVAR 259
%token <string> NTWKADDR 260
%token <string> NETGROUP 261
%token <string> USERGROUP 262
%token <string> WORD 263
%token <tok> DEFAULTS 264
%token <tok> DEFAULTS_HOST 265
%token <tok> DEFAULTS_USER 266
%token <tok> DEFAULTS_RUNAS 267
%token <tok> DEFAULTS_CMND 268
%token <tok> NOPASSWD 269
%token <tok> PASSWD 270
%token <tok> NOEXEC 271
%token <tok> EXEC 272
%token <tok> SETENV 273
%token <tok> NOSETENV 274
%token <tok> LOG_INPUT 275
%token <tok> NOLOG_INPUT 276
%token <tok> LOG_OUTPUT 277
%token <tok> NOLOG_OUTPUT 278
%token <tok> ALL 279
%token <tok> EOL 280
%token <tok> HOSTALIAS 281
%token <tok> CMNDALIAS 282
%token <tok> USERALIAS 283
%token <tok> RUNASALIAS 284
%token <tok> ERROR 285
%token <when> START_TIME 286
%token <when> END_TIME 287

%type <cmndspec> cmndspec_seq cmndspec_def
%type <defaults> defaults_items defaults_item
%type <member> host_seq host_atom cmnd_seq cmnd_atom
%type <member> user_seq user_atom group_seq group_atom
%type <privilege> privilege_seq
%type <runas> runas_part
%type <opts> tag_seq

%destructor { efree($$); } <string>
%destructor { efree($$.cmnd); efree($$.args); } <command>
%destructor { free_member_chain($$); } <member>
%destructor { free_cmndspec_chain($$); } <cmndspec>
%destructor { free_privilege_chain($$); } <privilege>
%destructor { free_defaults_chain($$); } <defaults>
%destructor {
    if ($$ != nullptr) {
        free_member_chain($$->runasusers);
        free_member_chain($$->runasgroups);
        efree($$);
    }
} <runas>

%start policy

%%

policy          : %empty
                | statements
                ;

statements      : statement
                | statements statement
                ;

statement       : EOL
                | error EOL { yyerrok; }
                | user_seq privilege_seq { add_userspec($1, $2); }
                | USERALIAS user_alias_seq
                | HOSTALIAS host_alias_seq
                | CMNDALIAS cmnd_alias_seq
                | RUNASALIAS runas_alias_seq
                | DEFAULTS defaults_items { add_defaults(DEFAULTS, nullptr, $2); }
                | DEFAULTS_USER user_seq defaults_items { add_defaults(DEFAULTS_USER, $2, $3); }
                | DEFAULTS_RUNAS user_seq defaults_items { add_defaults(DEFAULTS_RUNAS, $2, $3); }
                | DEFAULTS_HOST host_seq defaults_items { add_defaults(DEFAULTS_HOST, $2, $3); }
                | DEFAULTS_CMND cmnd_seq defaults_items { add_defaults(DEFAULTS_CMND, $2, $3); }
                ;

defaults_items  : defaults_item
                | defaults_items ',' defaults_item { list_append($1, $3); $$ = $1; }
                ;

defaults_item   : DEFVAR { $$ = new_default($1, nullptr, 1); }
                | '!' DEFVAR { $$ = new_default($2, nullptr, 0); }
                | DEFVAR '=' WORD { $$ = new_default($1, $3, 1); }
                | DEFVAR '+' WORD { $$ = new_default($1, $3, '+'); }
                | DEFVAR '-' WORD { $$ = new_default($1, $3, '-'); }
                ;

privilege_seq   : host_seq '=' cmndspec_seq { $$ = new_privilege($1, $3); }
                | privilege_seq ':' host_seq '=' cmndspec_seq {
                    list_append($1, new_privilege($3, $5));
                    $$ = $1;
                }
                ;

host_seq        : host_atom
                | '!' host_atom { $$ = $2; $$->negated = 1; }
                | host_seq ',' host_atom { list_append($1, $3); $$ = $1; }
                | host_seq ',' '!' host_atom { $4->negated = 1; list_append($1, $4); $$ = $1; }
                ;

host_atom       : ALIAS { $$ = new_member($1, ALIAS); }
                | ALL { $$ = new_member(nullptr, ALL); }
                | NETGROUP { $$ = new_member($1, NETGROUP); }
                | NTWKADDR { $$ = new_member($1, NTWKADDR); }
                | WORD { $$ = new_member($1, WORD); }
                ;

cmndspec_seq    : cmndspec_def { check_window($1); $$ = $1; }
                | cmndspec_seq ',' cmndspec_def {
                    list_append($1, $3);
                    inherit_cmndspec($3);
                    check_window($3);
                    $$ = $1;
                }
                ;

cmndspec_def    : runas_part tag_seq cmnd_atom { $$ = new_cmndspec($1, $2, $3); }
                | runas_part tag_seq '!' cmnd_atom {
                    $4->negated = 1;
                    $$ = new_cmndspec($1, $2, $4);
                }
                ;

runas_part      : %empty { $$ = nullptr; }
                | '(' user_seq ')' { $$ = new_runas($2, nullptr); }
                | '(' user_seq ':' group_seq ')' { $$ = new_runas($2, $4); }
                | '(' ':' group_seq ')' { $$ = new_runas(nullptr, $3); }
                ;

tag_seq         : %empty {
                    $$.tags.nopasswd = $$.tags.noexec = $$.tags.setenv = TAG_UNSET;
                    $$.tags.log_input = $$.tags.log_output = TAG_UNSET;
                    $$.window_start = $$.window_end = TIME_UNSET;
                }
                | tag_seq NOPASSWD { $$ = $1; $$.tags.nopasswd = 1; }
                | tag_seq PASSWD { $$ = $1; $$.tags.nopasswd = 0; }
                | tag_seq NOEXEC { $$ = $1; $$.tags.noexec = 1; }
                | tag_seq EXEC { $$ = $1; $$.tags.noexec = 0; }
                | tag_seq SETENV { $$ = $1; $$.tags.setenv = 1; }
                | tag_seq NOSETENV { $$ = $1; $$.tags.setenv = 0; }
                | tag_seq LOG_INPUT { $$ = $1; $$.tags.log_input = 1; }
                | tag_seq NOLOG_INPUT { $$ = $1; $$.tags.log_input = 0; }
                | tag_seq LOG_OUTPUT { $$ = $1; $$.tags.log_output = 1; }
                | tag_seq NOLOG_OUTPUT { $$ = $1; $$.tags.log_output = 0; }
                | tag_seq START_TIME { $$ = $1; $$.window_start = $2; }
                | tag_seq END_TIME { $$ = $1; $$.window_end = $2; }
                ;

cmnd_seq        : cmnd_atom
                | '!' cmnd_atom { $$ = $2; $$->negated = 1; }
                | cmnd_seq ',' cmnd_atom { list_append($1, $3); $$ = $1; }
                | cmnd_seq ',' '!' cmnd_atom { $4->negated = 1; list_append($1, $4); $$ = $1; }
                ;

cmnd_atom       : ALL { $$ = new_member(nullptr, ALL); }
                | ALIAS { $$ = new_member($1, ALIAS); }
                | COMMAND { $$ = new_command($1); }
                ;

user_alias_seq  : user_alias_def
                | user_alias_seq ':' user_alias_def
                ;

user_alias_def  : ALIAS '=' user_seq {
                    const char *s = alias_add($1, USERALIAS, $3);
                    if (s != nullptr) {
                        yyerror(s);
                        YYERROR;
                    }
                }
                ;

host_alias_seq  : host_alias_def
                | host_alias_seq ':' host_alias_def
                ;

host_alias_def  : ALIAS '=' host_seq {
                    const char *s = alias_add($1, HOSTALIAS, $3);
                    if (s != nullptr) {
                        yyerror(s);
                        YYERROR;
                    }
                }
                ;

cmnd_alias_seq  : cmnd_alias_def
                | cmnd_alias_seq ':' cmnd_alias_def
                ;

cmnd_alias_def  : ALIAS '=' cmnd_seq {
                    const char *s = alias_add($1, CMNDALIAS, $3);
                    if (s != nullptr) {
                        yyerror(s);
                        YYERROR;
                    }
                }
                ;

runas_alias_seq : runas_alias_def
                | runas_alias_seq ':' runas_alias_def
                ;

runas_alias_def : ALIAS '=' user_seq {
                    const char *s = alias_add($1, RUNASALIAS, $3);
                    if (s != nullptr) {
                        yyerror(s);
                        YYERROR;
                    }
                }
                ;

user_seq        : user_atom
                | '!' user_atom { $$ = $2; $$->negated = 1; }
                | user_seq ',' user_atom { list_append($1, $3); $$ = $1; }
                | user_seq ',' '!' user_atom { $4->negated = 1; list_append($1, $4); $$ = $1; }
                ;

user_atom       : ALIAS { $$ = new_member($1, ALIAS); }
                | ALL { $$ = new_member(nullptr, ALL); }
                | NETGROUP { $$ = new_member($1, NETGROUP); }
                | USERGROUP { $$ = new_member($1, USERGROUP); }
                | WORD { $$ = new_member($1, WORD); }
                ;

group_seq       : group_atom
                | '!' group_atom { $$ = $2; $$->negated = 1; }
                | group_seq ',' group_atom { list_append($1, $3); $$ = $1; }
                | group_seq ',' '!' group_atom { $4->negated = 1; list_append($1, $4); $$ = $1; }
                ;

group_atom      : ALIAS { $$ = new_member($1, ALIAS); }
                | ALL { $$ = new_member(nullptr, ALL); }
                | WORD { $$ = new_member($1, WORD); }
                ;

%%

/* The grammar's token numbers are the kind codes of the parse tree. */
#define SAME_TOKEN(t) static_assert(static_cast<int>(TOK_##t) == static_cast<int>(t))
SAME_TOKEN(COMMAND); SAME_TOKEN(ALIAS); SAME_TOKEN(DEFVAR); SAME_TOKEN(NTWKADDR);
SAME_TOKEN(NETGROUP); SAME_TOKEN(USERGROUP); SAME_TOKEN(WORD); SAME_TOKEN(DEFAULTS);
SAME_TOKEN(DEFAULTS_HOST); SAME_TOKEN(DEFAULTS_USER); SAME_TOKEN(DEFAULTS_RUNAS);
SAME_TOKEN(DEFAULTS_CMND); SAME_TOKEN(NOPASSWD); SAME_TOKEN(PASSWD); SAME_TOKEN(NOEXEC);
SAME_TOKEN(EXEC); SAME_TOKEN(SETENV); SAME_TOKEN(NOSETENV); SAME_TOKEN(LOG_INPUT);
SAME_TOKEN(NOLOG_INPUT); SAME_TOKEN(LOG_OUTPUT); SAME_TOKEN(NOLOG_OUTPUT); SAME_TOKEN(ALL);
SAME_TOKEN(EOL); SAME_TOKEN(HOSTALIAS); SAME_TOKEN(CMNDALIAS); SAME_TOKEN(USERALIAS);
SAME_TOKEN(RUNASALIAS); SAME_TOKEN(ERROR); SAME_TOKEN(START_TIME); SAME_TOKEN(END_TIME);
#undef SAME_TOKEN

#undef yyparse

int yyparse(void)
{
    /* Running out of parser stack abandons the parse like any other end. */
    return gram_yyparse() == 0 ? 0 : 1;
}

/* The messages of the generated parser, spelt out so that the catalogue has them. */
static const char *gram_message(const char *msgid)
{
    if (strcmp(msgid, "memory exhausted") == 0)
        return _("yacc stack overflow");
    if (strcmp(msgid, "syntax error") == 0)
        return _("syntax error");
    if (strcmp(msgid, "syntax error: cannot back up") == 0)
        return _("syntax error: cannot back up");
    return _(msgid);
}

/*
 * The line reported is that of the token the parser was looking at: the
 * current line, or the one before when that token ended a line.
 */
void yyerror(const char *s)
{
    int line = last_token_eol ? kelolineno - 1 : kelolineno;
    if (line < 0)
        line = 0;

    if (errorlineno == -1) {
        errorlineno = line;
        errorfile = estrdup(keloers);
    }
    if (verbose && s != nullptr)
        warningx(_(">>> %s: %s near line %d <<<"), keloers != nullptr ? keloers : "", s, line);
    parse_error = true;
}

static struct runascontainer *new_runas(struct member *users, struct member *groups)
{
    auto *r = static_cast<struct runascontainer *>(emalloc(sizeof(struct runascontainer)));
    r->runasusers = users;
    r->runasgroups = groups;
    return r;
}

static struct privilege *new_privilege(struct member *hosts, struct cmndspec *cmnds)
{
    auto *p = static_cast<struct privilege *>(tree_alloc(sizeof(struct privilege)));
    list2tq(&p->hostlist, hosts);
    list2tq(&p->cmndlist, cmnds);
    list_init(p);
    return p;
}

static struct cmndspec *new_cmndspec(struct runascontainer *runas, struct cmndopts opts,
                                     struct member *cmnd)
{
    const struct cmndtag tags = opts.tags;
    auto *cs = static_cast<struct cmndspec *>(tree_alloc(sizeof(struct cmndspec)));
    if (runas != nullptr) {
        list2tq(&cs->runasuserlist, runas->runasusers);
        list2tq(&cs->runasgrouplist, runas->runasgroups);
        efree(runas);
    } else {
        tq_init(&cs->runasuserlist);
        tq_init(&cs->runasgrouplist);
    }
    cs->tags = tags;
    cs->window_start = opts.window_start;
    cs->window_end = opts.window_end;
    cs->cmnd = cmnd;
    list_init(cs);
    /* "ALL" implies SETENV, but only for itself: it is never inherited. */
    if (cmnd->type == ALL && !cmnd->negated && tags.setenv == TAG_UNSET)
        cs->tags.setenv = IMPLIED_BY_ALL;
    return cs;
}

/* Tags and run-as lists flow down a command list from the entry before. */
static void inherit_cmndspec(struct cmndspec *cs)
{
    const struct cmndspec *p = cs->prev;

    if (cs->tags.nopasswd == TAG_UNSET)
        cs->tags.nopasswd = p->tags.nopasswd;
    if (cs->tags.noexec == TAG_UNSET)
        cs->tags.noexec = p->tags.noexec;
    if (cs->tags.setenv == TAG_UNSET && p->tags.setenv != IMPLIED_BY_ALL)
        cs->tags.setenv = p->tags.setenv;
    if (cs->tags.log_input == TAG_UNSET)
        cs->tags.log_input = p->tags.log_input;
    if (cs->tags.log_output == TAG_UNSET)
        cs->tags.log_output = p->tags.log_output;
    if (cs->window_start == TIME_UNSET)
        cs->window_start = p->window_start;
    if (cs->window_end == TIME_UNSET)
        cs->window_end = p->window_end;
    if (tq_empty(&cs->runasuserlist) && tq_empty(&cs->runasgrouplist) &&
        (!tq_empty(&p->runasuserlist) || !tq_empty(&p->runasgrouplist))) {
        cs->runasuserlist = p->runasuserlist;
        cs->runasgrouplist = p->runasgrouplist;
    }
}

/*
 * A window that closes before it opens admits nothing: that is a mistake
 * in the file, not a rule, and the file is refused for it.
 */
static void check_window(const struct cmndspec *cs)
{
    if (cs->window_start != TIME_UNSET && cs->window_end != TIME_UNSET &&
        cs->window_start >= cs->window_end)
        yyerror(_("the time window is empty: START is not before END"));
}

void init_parser(const char *path, bool quiet)
{
    free_parse_tree();
    forget_parse_sources();
    efree(keloers);
    keloers = estrdup(path);
    parse_error = false;
    errorlineno = -1;
    efree(errorfile);
    errorfile = nullptr;
    verbose = !quiet;
}
