/*
 * kelo -l: what the caller (or, for root, the user of -U) may run on
 * this host, in short form or with -ll one block per rule; and
 * kelo -l command: whether that command would be allowed, and why.
 */
#include <cstring>

#include "common/gettext.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/rule_text.h"
#include "plugins/keloers/lang/rule_walk.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* The Defaults entries that apply to this request, as written. */
std::string applied_defaults(int what)
{
    std::string s;
    struct defaults *d;
    tq_foreach_fwd(&defaults, d)
    {
        if (defaults_applies(d, what)) s += (s.empty() ? "" : ", ") + defaults_setting_text(d);
    }
    return s;
}

/* Whether the user may run anything at all here; scripts ask with "kelo -n -l". */
bool list_privileges(int longer, const char *who)
{
    std::string defs = applied_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
    if (!defs.empty())
        say_info(_("Matching Defaults entries for %s on %s:\n    %s\n\n"), who, kelo_user.host,
                 defs.c_str());
    const struct privilege *shown = nullptr;
    walk_rules(rule_order::as_written, [&](const struct rule_place &p) {
        if (shown == nullptr)
            say_info(_("User %s may run the following commands on %s:\n"), who, kelo_user.host);
        if (longer && p.priv != shown)
            say_info(_("\nKeloers entry: %s\n"), rule_where(p.us).c_str());
        shown = p.priv;
        if (!longer) {
            say_info("    %s\n", cmndspec_text(p.cs).c_str());
            return walk_step::next;
        }
        say_info(_("    RunAs: %s\n"), runas_text(p.cs).c_str());
        std::string tags = tags_text(p.cs->tags) + window_text(p.cs);
        if (!tags.empty()) say_info(_("    Options: %s\n"), tags.c_str());
        say_info(_("    Command: %s\n"), member_text(p.cs->cmnd).c_str());
        return walk_step::next;
    });
    if (shown == nullptr)
        say_info(_("User %s is not allowed to run %s on %s.\n"), who, getprogname(),
                 kelo_user.host);
    return shown != nullptr;
}

/*
 * Only root, or a caller whom the policy lets run ALL now, may look at
 * another user's rules.
 */
bool may_list_others(void)
{
    if (policy.caller.uid == 0) return true;
    bool all = false;
    walk_rules(rule_order::as_written, [&](const struct rule_place &p) {
        all = in_force(p) && p.cs->cmnd->type == ALL && !p.cs->cmnd->negated;
        return all ? walk_step::stop : walk_step::next;
    });
    return all;
}

/* Whether -U names the caller himself: by his name, or by "#" and his uid. */
bool lists_self(const char *name)
{
    unsigned int id;
    if (name[0] == '#') return kelo_strtoid(name + 1, &id) && id == policy.caller.uid;
    return strcmp(name, policy.caller.user.c_str()) == 0;
}

/* The user -U names, as -u would name him (an unknown "#uid" is made up); a reference or null. */
struct passwd *lookup_listed_user(const char *name)
{
    return lookup_user(name, policy.pw != nullptr ? policy.pw->pw_gid : 0);
}

} // namespace

std::string why_text(const policy_decision &d)
{
    std::string s;
    if (d.rule.verdict == MATCH_ALLOW) {
        s = std::string(_("allowed by ")) + rule_where(d.rule.us) + ": " + cmndspec_text(d.rule.cs);
    } else if (d.rule.stale) {
        s = _("refused: only directory rules older than replica_max_age allow it");
    } else if (d.rule.cs != nullptr) {
        s = std::string(_("refused by the negated entry ")) + cmndspec_text(d.rule.cs) + _(" at ") +
            rule_where(d.rule.us);
    } else {
        s = _("refused: no rule allows it");
    }
    s += "\n";
    std::string defs =
        applied_defaults(BIND_GENERIC | BIND_HOST | BIND_USER | BIND_RUNAS | BIND_CMND);
    if (!defs.empty()) s += std::string(_("Defaults applied: ")) + defs + "\n";
    return s;
}

int policy_list(int argc, char *const argv[], int longer, const char *list_user)
{
    if (!policy.broken.empty()) {
        say_error("%s: %s\n", getprogname(), policy.broken.c_str());
        log_problem(policy.broken);
        return -1;
    }
    begin_request();
    std::string who = policy.caller.user;
    struct passwd *other = nullptr;
    if (list_user != nullptr && !lists_self(list_user)) {
        if (!may_list_others()) {
            say_error(_("%s: sorry, you may not list the privileges of %s\n"), getprogname(),
                      list_user);
            return 0;
        }
        /* A "#uid" is a user as it is for -u: by number, when the database knows it. */
        if ((other = lookup_listed_user(list_user)) == nullptr) {
            say_error(_("%s: unknown user: %s\n"), getprogname(), list_user);
            return 0;
        }
    }
    /* The caller proves who he is by his own rules, before another user's are read. */
    auth_outcome auth;
    const bool proved = authenticate(auth_needed_for_list(false), &auth);
    auth_finish();
    if (!proved) {
        if (other != nullptr) pw_delref(other);
        log_auth_failure(nullptr, auth);
        return 0;
    }
    if (other != nullptr) {
        /* The file was read for the caller's rules only: read it again for this user's. */
        who = other->pw_name;
        bool ok = parse_for(other);
        if (ok) begin_request_for(other);
        pw_delref(other);
        if (!ok) {
            say_error("%s: %s\n", getprogname(), policy.broken.c_str());
            return -1;
        }
    }
    if (argc == 0) return list_privileges(longer, who.c_str()) ? 1 : 0;

    policy_decision d;
    std::string error;
    if (!request_target(requested_runas_user(), requested_runas_group(), &error)) {
        say_error("%s: %s\n", getprogname(), error.c_str());
        return 0;
    }
    for (int i = 1; i < argc; i++)
        d.args.emplace_back(argv[i]);
    /* Matched as check_policy matches it: on the file opened, which is then let go. */
    unique_fd fd;
    struct stat sb;
    if (resolve_command(argv[0], &d.matched, &fd, &sb) != resolved::found) {
        say_error(_("%s: %s: command not found\n"), getprogname(), argv[0]);
        return 0;
    }
    request_command(d.matched, d.args, &sb);
    d.rule = evaluate_request();
    if (d.rule.verdict == MATCH_ALLOW && kelo_user.cmnd_safe != nullptr &&
        kelo_user.cmnd_safe[0] == '/')
        d.certified = kelo_user.cmnd_safe;
    update_defaults(BIND_RUNAS | BIND_CMND);
    if (d.rule.verdict == MATCH_ALLOW) {
        std::string line = command_name(d);
        for (const std::string &a : d.args)
            line += " " + a;
        say_info("%s\n", line.c_str());
    }
    say_info("%s", why_text(d).c_str());
    return d.rule.verdict == MATCH_ALLOW ? 1 : 0;
}
