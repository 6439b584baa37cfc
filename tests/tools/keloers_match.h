/*
 * Whole-policy evaluation for tests and for looking at a policy: parse a
 * file, describe one request, and report which user rule and
 * command entry decide, with their tags, and which Defaults
 * entries apply. Not installed.
 */
#ifndef KELOERS_MATCH_TOOL_H
#define KELOERS_MATCH_TOOL_H

#include <string>
#include <vector>

#include "plugins/keloers/lang/parse.h"

struct match_request {
    std::string user;              /* invoking user: a name or "#uid" */
    std::string host;              /* full host name; empty: this host's name */
    std::string runas_user;        /* -u; empty: not given */
    std::string runas_group;       /* -g; empty: not given */
    std::vector<std::string> argv; /* the command and its arguments */
    std::string interfaces;        /* "addr/mask ...", or "host" for this host's own; empty: none */
    time_t now = -1;               /* when the request is made; -1: the clock */
    /* Parse only the rules that can be the user's, as the policy plugin does. */
    bool caller_rules_only = false;
};

struct match_outcome {
    bool ok = false;   /* parsed and the request could be described */
    std::string error; /* why not */
    int verdict = -1;  /* MATCH_ALLOW, MATCH_DENY or MATCH_NONE */
    int userspec = 0;  /* 1-based in file order; 0 when nothing decided */
    int privilege = 0;
    int cmndspec = 0;
    std::string where; /* "file:line" of the deciding rule */
    struct cmndtag tags {
    };
    std::string cmnd_safe;             /* what the deciding command rule certified */
    std::string runas;                 /* the target "user:group" matched against */
    std::vector<std::string> defaults; /* applied entries, in file order */
};

/*
 * Parses path into the global tree (errors on stderr); false with *error
 * set. With caller (a name or "#uid"), the rules that can never be that
 * user's are dropped while parsing, as the policy plugin drops them.
 */
bool match_parse(const char *path, std::string *error, const char *caller = nullptr);
/* Evaluates req against the tree of the last successful match_parse. */
match_outcome match_parsed(const match_request &req);
/* Both: parses path and evaluates req against it. */
match_outcome match_policy(const char *path, const match_request &req);
/* Gives back what the last match_policy holds (records, caches, interfaces). */
void match_release(void);
/* The outcome as "key: value" lines. */
std::string format_outcome(const match_outcome &out);

#endif
