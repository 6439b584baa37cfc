/*
 * kelo -l: what the caller (or, for root, the user of -U) may run on
 * this host, in short form or with -ll one block per rule; and
 * kelo -l command: whether that command would be allowed, and why.
 */
#include <cstring>

#include "common/gettext.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/timewin.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

std::string member_text(const struct member *m)
{
    std::string s = m->negated ? "!" : "";
    if (m->type == ALL) return s + "ALL";
    if (m->type == COMMAND) {
        const struct kelo_command *c = member_command(m);
        return s + c->cmnd + (c->args != nullptr ? std::string(" ") + c->args : "");
    }
    return s + m->name;
}

std::string members_text(const struct member_list *list)
{
    std::string s;
    for (const struct member *m = list->first; m != nullptr; m = m->next)
        s += (s.empty() ? "" : ", ") + member_text(m);
    return s;
}

std::string runas_text(const struct cmndspec *cs)
{
    std::string users = members_text(&cs->runasuserlist);
    std::string groups = members_text(&cs->runasgrouplist);
    if (users.empty() && groups.empty())
        users = def_str(I_RUNAS_DEFAULT) != nullptr ? def_str(I_RUNAS_DEFAULT) : "root";
    return "(" + users + (groups.empty() ? "" : " : " + groups) + ")";
}

std::string tags_text(const struct cmndtag &t)
{
    std::string s;
    auto tag = [&](int v, const char *on, const char *off) {
        if (v == 1 || v == IMPLIED_BY_ALL)
            s += std::string(on) + ": ";
        else if (v == 0)
            s += std::string(off) + ": ";
    };
    tag(t.nopasswd, "NOPASSWD", "PASSWD");
    tag(t.noexec, "NOEXEC", "EXEC");
    if (t.setenv != IMPLIED_BY_ALL) tag(t.setenv, "SETENV", "NOSETENV");
    tag(t.log_input, "LOG_INPUT", "NOLOG_INPUT");
    tag(t.log_output, "LOG_OUTPUT", "NOLOG_OUTPUT");
    return s;
}

/* The window as written, "START=...: END=...: " (empty when there is none). */
std::string window_text(const struct cmndspec *cs)
{
    std::string s;
    if (cs->window_start != TIME_UNSET) s += "START=" + policy_time_format(cs->window_start) + ": ";
    if (cs->window_end != TIME_UNSET) s += "END=" + policy_time_format(cs->window_end) + ": ";
    return s;
}

/* The Defaults entries that apply to this request, as written. */
std::string applied_defaults(int what)
{
    std::string s;
    struct defaults *d;
    tq_foreach_fwd(&defaults, d)
    {
        if (!defaults_applies(d, what)) continue;
        s += (s.empty() ? "" : ", ") + std::string(d->op == 0 ? "!" : "") + d->var;
        if (d->val != nullptr)
            s += std::string(d->op == '+' ? "+=" : d->op == '-' ? "-=" : "=") + d->val;
    }
    return s;
}

void list_privileges(int longer, const char *who)
{
    std::string defs = applied_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
    if (!defs.empty())
        say_info(_("Matching Defaults entries for %s on %s:\n    %s\n\n"), who, kelo_user.host,
                 defs.c_str());
    bool any = false;
    struct userspec *us;
    tq_foreach_fwd(&userspecs, us)
    {
        if (userlist_matches(kelo_user.pw, &us->users) != MATCH_ALLOW) continue;
        struct privilege *priv;
        tq_foreach_fwd(&us->privileges, priv)
        {
            if (hostlist_matches(&priv->hostlist) != MATCH_ALLOW) continue;
            if (!any)
                say_info(_("User %s may run the following commands on %s:\n"), who, kelo_user.host);
            any = true;
            if (longer) say_info(_("\nKeloers entry: %s\n"), rule_where(us).c_str());
            for (struct cmndspec *cs = priv->cmndlist.first; cs != nullptr; cs = cs->next) {
                if (!longer) {
                    say_info("    %s\n", cmndspec_text(cs).c_str());
                    continue;
                }
                say_info(_("    RunAs: %s\n"), runas_text(cs).c_str());
                std::string tags = tags_text(cs->tags) + window_text(cs);
                if (!tags.empty()) say_info(_("    Options: %s\n"), tags.c_str());
                say_info(_("    Command: %s\n"), member_text(cs->cmnd).c_str());
            }
        }
    }
    if (!any)
        say_info(_("User %s is not allowed to run %s on %s.\n"), who, getprogname(),
                 kelo_user.host);
}

/* Only root, or a caller whom the policy lets run ALL, may look at another user's rules. */
bool may_list_others(void)
{
    if (policy.caller.uid == 0) return true;
    struct userspec *us;
    tq_foreach_fwd(&userspecs, us)
    {
        if (userlist_matches(kelo_user.pw, &us->users) != MATCH_ALLOW) continue;
        struct privilege *priv;
        tq_foreach_fwd(&us->privileges, priv)
        {
            if (hostlist_matches(&priv->hostlist) != MATCH_ALLOW) continue;
            for (struct cmndspec *cs = priv->cmndlist.first; cs != nullptr; cs = cs->next)
                if (cs->cmnd->type == ALL && !cs->cmnd->negated &&
                    time_in_window(cs->window_start, cs->window_end, request_time()))
                    return true;
        }
    }
    return false;
}

} // namespace

std::string rule_where(const struct userspec *us)
{
    return std::string(us->file != nullptr ? us->file : "?") + ":" + std::to_string(us->lineno);
}

std::string cmndspec_text(const struct cmndspec *cs)
{
    return runas_text(cs) + " " + tags_text(cs->tags) + window_text(cs) + member_text(cs->cmnd);
}

std::string why_text(const policy_decision &d)
{
    std::string s;
    if (d.rule.verdict == MATCH_ALLOW) {
        s = std::string(_("allowed by ")) + rule_where(d.rule.us) + ": " + cmndspec_text(d.rule.cs);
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
    if (list_user != nullptr && strcmp(list_user, policy.caller.user.c_str()) != 0) {
        if (!may_list_others()) {
            say_error(_("%s: sorry, you may not list the privileges of %s\n"), getprogname(),
                      list_user);
            return 0;
        }
        struct passwd *pw = kelo_getpwnam(list_user);
        if (pw == nullptr) {
            say_error(_("%s: unknown user: %s\n"), getprogname(), list_user);
            return 0;
        }
        /* The file was read for the caller's rules only: read it again for this user's. */
        bool ok = parse_for(pw);
        if (ok) begin_request_for(pw);
        pw_delref(pw);
        if (!ok) {
            say_error("%s: %s\n", getprogname(), policy.broken.c_str());
            return -1;
        }
        who = list_user;
    }
    auth_outcome auth;
    const bool proved = authenticate(auth_needed_for_list(false), &auth);
    auth_finish();
    if (!proved) {
        log_auth_failure(nullptr, auth);
        return 0;
    }
    if (argc == 0) {
        list_privileges(longer, who.c_str());
        return 1;
    }

    policy_decision d;
    std::string error;
    if (!request_target(policy.settings.runas_user.c_str(), policy.settings.runas_group.c_str(),
                        &error)) {
        say_error("%s: %s\n", getprogname(), error.c_str());
        return 0;
    }
    for (int i = 1; i < argc; i++)
        d.args.emplace_back(argv[i]);
    if (resolve_command(argv[0], &d.matched) != resolved::found) {
        say_error(_("%s: %s: command not found\n"), getprogname(), argv[0]);
        return 0;
    }
    request_command(d.matched, d.args);
    d.rule = lookup_rules();
    update_defaults(BIND_RUNAS | BIND_CMND);
    if (d.rule.verdict == MATCH_ALLOW) {
        std::string line = d.matched;
        for (const std::string &a : d.args)
            line += " " + a;
        say_info("%s\n", line.c_str());
    }
    say_info("%s", why_text(d).c_str());
    return d.rule.verdict == MATCH_ALLOW ? 1 : 0;
}
