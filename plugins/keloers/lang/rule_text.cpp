/*
 * The rules of the parse tree as text: a rule's place ("file:line"), a
 * command entry with its run-as lists and tags, a member, a Defaults
 * setting.
 */
#include "plugins/keloers/lang/rule_text.h"

#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/timewin.h"

// The "!" goes in front of whatever follows, so a negated command with arguments reads like
// "!/bin/ls -l". For a command, null arguments add nothing, not even a trailing space.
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

namespace
{
std::string members_text(const struct member_list *list)
{
    std::string s;
    // The separator is added only once some text exists, so an empty list gives an empty string,
    // which runas_text relies on to tell that no list was written.
    for (const struct member *m = list->first; m != nullptr; m = m->next)
        s += (s.empty() ? "" : ", ") + member_text(m);
    return s;
}
} // namespace

std::string runas_text(const struct cmndspec *cs)
{
    std::string users = members_text(&cs->runasuserlist);
    std::string groups = members_text(&cs->runasgrouplist);
    // The default target stands in only when both lists are empty. An entry with groups alone
    // keeps its user part blank and comes out as "( : adm)".
    if (users.empty() && groups.empty())
        users = def_str(I_RUNAS_DEFAULT) != nullptr ? def_str(I_RUNAS_DEFAULT) : "root";
    return "(" + users + (groups.empty() ? "" : " : " + groups) + ")";
}

std::string tags_text(const struct cmndtag &t)
{
    std::string s;
    // A value that is neither set, cleared nor implied by ALL prints nothing, so unspecified tags
    // leave no trace.
    auto tag = [&](int v, const char *on, const char *off) {
        if (v == 1 || v == IMPLIED_BY_ALL)
            s += std::string(on) + ": ";
        else if (v == 0)
            s += std::string(off) + ": ";
    };
    tag(t.nopasswd, "NOPASSWD", "PASSWD");
    tag(t.noexec, "NOEXEC", "EXEC");
    // SETENV that merely follows from ALL is left out here, because the lambda would print it as
    // if the rule spelled it out.
    if (t.setenv != IMPLIED_BY_ALL) tag(t.setenv, "SETENV", "NOSETENV");
    tag(t.log_input, "LOG_INPUT", "NOLOG_INPUT");
    tag(t.log_output, "LOG_OUTPUT", "NOLOG_OUTPUT");
    return s;
}

/* The window as written, "START=...: END=...: " (empty when there is none). */
std::string window_text(const struct cmndspec *cs)
{
    std::string s;
    // Each bound is tested separately, so a window open at one end shows just the other.
    if (cs->window_start != TIME_UNSET) s += "START=" + policy_time_format(cs->window_start) + ": ";
    if (cs->window_end != TIME_UNSET) s += "END=" + policy_time_format(cs->window_end) + ": ";
    return s;
}

std::string rule_where(const struct userspec *us)
{
    return std::string(us->file != nullptr ? us->file : "?") + ":" + std::to_string(us->lineno);
}

std::string cmndspec_text(const struct cmndspec *cs)
{
    // Tags and window bring their own trailing ": " and may be empty, so only the run-as part
    // needs a space after it, as in "(root) NOPASSWD: /bin/ls".
    return runas_text(cs) + " " + tags_text(cs->tags) + window_text(cs) + member_text(cs->cmnd);
}

std::string defaults_setting_text(const struct defaults *d)
{
    // An op of 0 is the negated form; '+' and '-' matter only when there is a value, and any other
    // op prints a plain "=".
    std::string s = std::string(d->op == 0 ? "!" : "") + d->var;
    if (d->val != nullptr)
        s += std::string(d->op == '+' ? "+=" : d->op == '-' ? "-=" : "=") + d->val;
    return s;
}
