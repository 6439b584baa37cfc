/*
 * The rules of the parsed policy that apply to the request in kelo_user,
 * walked in one place for everything that asks what they say: the
 * decision (evaluate_request), which refusal it is, the listings, whether
 * a listing needs a password, and the developer tools.
 *
 * A user rule applies when its user list matches the caller, one of its
 * privileges when its host list matches this host; the command entries of
 * those privileges are what a walk visits. Two things keep an entry that
 * applies from being in force now: its time window (judged at
 * request_time), and a source of rules that is too old to be trusted alone
 * (rules_set_stale: a replica of the directory that has not been confirmed
 * current for too long). The entries of a stale source still refuse what
 * they refuse, but allow nothing that the rest of the policy does not.
 */
#ifndef KELOERS_RULE_WALK_H
#define KELOERS_RULE_WALK_H

#include <ctime>

#include "plugins/keloers/lang/lookup.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/timewin.h"

/* One command entry of a rule that applies, and whether it is in force. */
struct rule_place {
    struct userspec *us;
    struct privilege *priv;
    struct cmndspec *cs;
    bool in_window; /* inside its time window at request_time */
    bool stale;     /* from a source of rules too old to allow alone */
};

inline bool in_force(const struct rule_place &p)
{
    return p.in_window && !p.stale;
}

/* As the file is written (listings), or from its end (decisions: the last match wins). */
enum class rule_order { as_written, last_first };
enum class walk_step { next, stop };

/* How far the rules reached the request, up to where a walk stopped. */
struct rule_reach {
    bool user = false; /* a rule names the caller */
    bool host = false; /* and one of its privileges this host */
};

/*
 * Which sources of rules are stale: a predicate on the file a rule comes
 * from and the time of the request (null, the default: none is).
 */
using stale_predicate = bool (*)(const char *file, time_t now);
void rules_set_stale(stale_predicate stale);
bool rules_stale(const struct userspec *us, time_t now);

/*
 * Visits every command entry of the rules that apply, in order, until
 * visit (called with a const rule_place &) returns walk_step::stop.
 */
template <typename Visit> struct rule_reach walk_rules(rule_order order, Visit &&visit)
{
    const bool fwd = order == rule_order::as_written;
    const time_t now = request_time();
    struct rule_reach reach;
    for (struct userspec *us = fwd ? userspecs.first : userspecs.last; us != nullptr;
         us = fwd ? us->next : us->prev) {
        if (userlist_matches(kelo_user.pw, &us->users) != MATCH_ALLOW) continue;
        reach.user = true;
        const bool stale = rules_stale(us, now);
        for (struct privilege *priv = fwd ? us->privileges.first : us->privileges.last;
             priv != nullptr; priv = fwd ? priv->next : priv->prev) {
            if (hostlist_matches(&priv->hostlist) != MATCH_ALLOW) continue;
            reach.host = true;
            for (struct cmndspec *cs = fwd ? priv->cmndlist.first : priv->cmndlist.last;
                 cs != nullptr; cs = fwd ? cs->next : cs->prev) {
                const struct rule_place place = {
                    us, priv, cs, time_in_window(cs->window_start, cs->window_end, now), stale};
                if (visit(place) == walk_step::stop) return reach;
            }
        }
    }
    return reach;
}

/* Whether any rule names the caller, and one of those this host, whatever the request. */
struct rule_reach rules_reach(void);

/* What decided a request: MATCH_NONE with null records when no entry did. */
struct rule_match {
    int verdict = MATCH_NONE;
    struct userspec *us = nullptr;
    struct privilege *priv = nullptr;
    struct cmndspec *cs = nullptr;
    /* An entry of a stale source would have allowed it; nothing else does. */
    bool stale = false;
    /* Whether any rule named the caller and this host (complete unless an entry decided). */
    struct rule_reach reach;
};

/*
 * The decision: the entries in force are tried from the last to the first,
 * and the first whose run-as lists match and whose command list decides
 * ends the search, so the last matching entry of the file wins and a
 * negated one that matches last refuses. A stale source's entry that would
 * allow is passed over, with every other entry of a stale source after it,
 * as if the file did not have them; what it certified goes with it.
 */
struct rule_match evaluate_request(void);

/*
 * A parse sink that drops, as the file is parsed, every rule that can never
 * apply to the caller already in kelo_user (request_caller comes first): one
 * whose users are all plain names or "#uid", none of them the caller's.
 * The rules that remain decide every request of that caller as the whole
 * file does.
 */
extern const struct parse_sink caller_rules_sink;

#endif
