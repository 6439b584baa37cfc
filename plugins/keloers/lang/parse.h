/*
 * The parse tree of a policy file: user rules, Defaults settings
 * and the records they are made of, the token numbers that lexer, parser
 * and records share, and the description of the request being matched.
 *
 * Ownership: every string and record hangs from exactly one owner, with two
 * exceptions. All Defaults entries of one line share one binding list (their
 * heads are copies of the same head), and a command entry that
 * inherits its run-as lists from the one before it in the same privilege
 * shares that one's members. Sharing only ever links an entry with the one
 * built just before it, which is what lets the teardown free each shared
 * list exactly once by comparing last-element pointers.
 */
#ifndef KELOERS_PARSE_H
#define KELOERS_PARSE_H

#include <cstdio>
#include <ctime>

#include "common/list.h"

struct passwd;
struct group;
struct stat;

/*
 * Token numbers. The same numbers are the kind codes of members, aliases
 * and Defaults entries. End of input is 0; single-character tokens are
 * their character code. The grammar assigns exactly these numbers.
 */
enum policy_token {
    COMMAND = 257,
    ALIAS = 258,
    DEFVAR = 259,
    NTWKADDR = 260,
    NETGROUP = 261,
    USERGROUP = 262,
    WORD = 263,
    DEFAULTS = 264,
    DEFAULTS_HOST = 265,
    DEFAULTS_USER = 266,
    DEFAULTS_RUNAS = 267,
    DEFAULTS_CMND = 268,
    NOPASSWD = 269,
    PASSWD = 270,
    NOEXEC = 271,
    EXEC = 272,
    SETENV = 273,
    NOSETENV = 274,
    LOG_INPUT = 275,
    NOLOG_INPUT = 276,
    LOG_OUTPUT = 277,
    NOLOG_OUTPUT = 278,
    ALL = 279,
    EOL = 280,
    HOSTALIAS = 281,
    CMNDALIAS = 282,
    USERALIAS = 283,
    RUNASALIAS = 284,
    ERROR = 285,
    START_TIME = 286, /* "START=" and a time: the window of a command entry opens */
    END_TIME = 287,   /* "END=" and a time: the window closes */
};

/* Tag values besides 0 (off) and 1 (on). */
#define TAG_UNSET (-1)
#define IMPLIED_BY_ALL 2

/* A command as written in a rule: escapes removed, arguments joined by blanks. */
struct kelo_command {
    char *cmnd;
    char *args; /* null when the rule gave no arguments */
};

/* One element of a user, host, run-as or command list. */
struct member {
    struct member *prev;
    struct member *next;
    char *name; /* kind COMMAND: a struct kelo_command *; kind ALL: null */
    short type;
    short negated;
};
TQ_DECLARE(member);

/* The command record of a member of kind COMMAND. */
inline struct kelo_command *member_command(const struct member *m)
{
    return reinterpret_cast<struct kelo_command *>(m->name);
}

struct cmndtag {
    signed int nopasswd : 3;
    signed int noexec : 3;
    signed int setenv : 3;
    signed int log_input : 3;
    signed int log_output : 3;
};

/* What a run of tags before a command says: the tags and the window. */
struct cmndopts {
    struct cmndtag tags;
    time_t window_start; /* TIME_UNSET (timewin.h) when not written */
    time_t window_end;
};

struct cmndspec {
    struct cmndspec *prev;
    struct cmndspec *next;
    struct member_list runasuserlist; /* may share members with the previous cmndspec */
    struct member_list runasgrouplist;
    struct member *cmnd;
    struct cmndtag tags;
    /*
     * The entry matches only from window_start (inclusive) to window_end
     * (exclusive); like the tags, an unset bound is inherited along the list.
     */
    time_t window_start;
    time_t window_end;
};
TQ_DECLARE(cmndspec);

struct privilege {
    struct privilege *prev;
    struct privilege *next;
    struct member_list hostlist;
    struct cmndspec_list cmndlist;
};
TQ_DECLARE(privilege);

struct userspec {
    struct userspec *prev;
    struct userspec *next;
    struct member_list users;
    struct privilege_list privileges;
    /* Where the rule starts: the tree's own copy of the name, valid until free_parse_tree. */
    const char *file;
    int lineno;
};
TQ_DECLARE(userspec);

struct defaults {
    struct defaults *prev;
    struct defaults *next;
    char *var;
    char *val;                  /* null when no value was written */
    struct member_list binding; /* shared by every entry of one line */
    int type;                   /* DEFAULTS, DEFAULTS_HOST, _USER, _RUNAS or _CMND */
    int op;                     /* 1 bare or "=", 0 "!", '+' for "+=", '-' for "-=" */
};
TQ_DECLARE(defaults);

/* The run-as part of a rule while it is being parsed: two list chains. */
struct runascontainer {
    struct member *runasusers;
    struct member *runasgroups;
};

/* The request that rules are matched against. */
struct kelo_user {
    struct passwd *pw;
    struct passwd *_runas_pw;
    struct group *_runas_gr;
    struct stat *cmnd_stat;
    char *name;
    char *host;
    char *shost; /* host up to its first "."; also what "%h" expands to */
    char *cmnd;
    char *cmnd_args;
    char *cmnd_base;
    char *cmnd_safe; /* owned; set by a successful command match */
};

extern struct kelo_user kelo_user;
extern struct userspec_list userspecs;
extern struct defaults_list defaults;

/* Parser state, valid from one init_parser to the next. */
extern bool parse_error;
extern int errorlineno; /* -1 while there is no error */
extern char *errorfile;
extern bool verbose;

/* Frees the previous tree, resets aliases and lexer, prepares a new parse. */
void init_parser(const char *path, bool quiet);
/* 0 when the input was read to its end (see parse_error), 1 when abandoned. */
int yyparse(void);
void yyerror(const char *msg);

/*
 * Tree constructors used by the grammar. Strings passed in belong to the
 * callee from then on: they are copied into the tree's arena (a member's
 * text, or for kind COMMAND the kelo_command record and its strings, right
 * behind the member) and the originals freed. What they make lives until
 * the next free_parse_tree (and so init_parser), whether or not it was
 * linked into the tree: a list built by hand must not outlive that call.
 */
struct member *new_member(char *name, int type);
struct member *new_command(struct kelo_command cmnd);
struct defaults *new_default(char *var, char *val, int op);
void add_defaults(int type, struct member *binding, struct defaults *defs);
void add_userspec(struct member *users, struct privilege *privs);

/*
 * Memory for records and texts of the tree, from an arena that
 * free_parse_tree releases as a whole; it never fails. tree_strdup copies
 * a string there and frees the original (null stays null).
 */
void *tree_alloc(size_t size);
char *tree_strdup(char *s);

/*
 * Freeing, for the teardown and for values the parser discards: this
 * gives back what a record owns outside the arena, the arena itself waits
 * for free_parse_tree.
 */
void free_member(struct member *m);
void free_members(struct member_list *list);
void free_member_chain(struct member *chain);
void free_cmndspec_chain(struct cmndspec *chain);
void free_privilege_chain(struct privilege *chain);
void free_defaults_chain(struct defaults *chain);
void free_parse_tree(void);

/*
 * A copy of m, text and all, in one ordinary allocation laid out as in the
 * arena, for a record that must outlive the tree; m gives up what it owned
 * and the copy is freed by free_member and then efree.
 */
struct member *member_detach(struct member *m);

/*
 * A program that only needs to look at each statement once (the editor's
 * check-only mode), or that decides for one caller only and drops the rules
 * that can never be that caller's (the policy plugin), sets parse_sink
 * before yyparse; init_parser leaves it as it is. The sink is called with every user rule, with the
 * chain of entries of every Defaults line, and with every alias definition, as soon as the grammar
 * has built it, while keloers and kelolineno still name the line it ended on. A statement for which
 * it returns true is not added to userspecs or defaults, and an alias it takes (or refuses as a
 * duplicate) is not added to the alias tree; their records are given back at once, so that a parse
 * holds nothing however long the file is. What the sink keeps it must copy. Any member may be null
 * (that kind is kept as usual).
 */
enum sink_alias {
    SINK_ALIAS_KEEP = 0,     /* add it to the alias tree as usual */
    SINK_ALIAS_TAKEN = 1,    /* the sink has it; the tree does not */
    SINK_ALIAS_DUPLICATE = 2 /* the sink has one of that name and kind: the definition is refused */
};
struct parse_sink {
    bool (*userspec)(const struct userspec *us);
    bool (*defaults)(const struct defaults *chain);
    enum sink_alias (*alias)(const char *name, int type, const struct member *members);
};
extern const struct parse_sink *parse_sink;

/*
 * The arena keeps what it holds so far (an alias just defined, a kept
 * statement); tree_rewind drops everything allocated since, the records
 * of what the sink consumed.
 */
void tree_commit(void);
void tree_rewind(void);

/* The version of this grammar, reported by the editor. */
#define GRAMMAR_VERSION 40

#endif
