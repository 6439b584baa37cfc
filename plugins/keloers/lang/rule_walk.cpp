/*
 * The decision over the rules that apply, and what keeps the rules of
 * other users out of the tree.
 */
#include "plugins/keloers/lang/rule_walk.h"

#include "common/alloc.h"

namespace
{

stale_predicate stale_source = nullptr;

/* A rule of plain names only, none the caller's, can never match him. */
bool for_others_only(const struct userspec *us)
{
    for (const struct member *m = us->users.first; m != nullptr; m = m->next) {
        if (m->type != WORD || userpw_matches(m->name, kelo_user.name, kelo_user.pw)) return false;
    }
    return true;
}

} // namespace

const struct parse_sink caller_rules_sink = {for_others_only, nullptr, nullptr};

void rules_set_stale(stale_predicate stale)
{
    stale_source = stale;
}

bool rules_stale(const struct userspec *us, time_t now)
{
    return stale_source != nullptr && stale_source(us->file, now);
}

struct rule_reach rules_reach(void)
{
    /* Every privilege has an entry: the first one visited answers both. */
    return walk_rules(rule_order::as_written,
                      [](const struct rule_place &) { return walk_step::stop; });
}

struct rule_match evaluate_request(void)
{
    struct rule_match m;
    bool set_aside = false;
    m.reach = walk_rules(rule_order::last_first, [&](const struct rule_place &p) {
        if (!p.in_window || (set_aside && p.stale)) return walk_step::next;
        if (runaslist_matches(&p.cs->runasuserlist, &p.cs->runasgrouplist) != MATCH_ALLOW)
            return walk_step::next;
        const int verdict = cmnd_matches(p.cs->cmnd);
        if (verdict == MATCH_NONE) return walk_step::next;
        if (verdict == MATCH_ALLOW && p.stale) {
            set_aside = true;
            efree(kelo_user.cmnd_safe);
            kelo_user.cmnd_safe = nullptr;
            return walk_step::next;
        }
        m.verdict = verdict;
        m.us = p.us;
        m.priv = p.priv;
        m.cs = p.cs;
        return walk_step::stop;
    });
    m.stale = set_aside && m.verdict != MATCH_ALLOW;
    return m;
}
