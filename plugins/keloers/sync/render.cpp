/*
 * Rendering: aliases first, then the rules and Defaults entries by
 * keloOrder, ties by DN (byte order of the DN as the server gives it),
 * so that the last of them decides as the last line of a file does.
 * Each statement is one line, after a comment naming its DN, so that a
 * file:line from kelo leads back to the entry.
 */
#include "plugins/keloers/sync/render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/gettext.h"
#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/timewin.h"
#include "plugins/keloers/lang/toke.h"
#include "plugins/keloers/sync/hooks.h"
#include "plugins/keloers/sync/policy_check.h"
#include "plugins/keloers/vikelo/alias_check.h"

namespace
{

std::string join(const std::vector<std::string> &v, const char *sep)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++)
        s += (i > 0 ? sep : "") + v[i];
    return s;
}

// Every type but the three named falls to Cmnd_Alias, so a new kind of alias needs a case of its
// own here.
const char *alias_keyword(int type)
{
    switch (type) {
    case USERALIAS:
        return "User_Alias";
    case RUNASALIAS:
        return "Runas_Alias";
    case HOSTALIAS:
        return "Host_Alias";
    default:
        return "Cmnd_Alias";
    }
}

// Each tag has three states: 1 writes the first word, 0 the second, and -1 writes nothing, which
// same_tag later expects to find unset. With nopasswd 1, setenv 0 and the rest -1 the result is
// "NOPASSWD: NOSETENV: "; the trailing blank lets the command follow directly.
std::string tags_text(const policy_entry &e)
{
    std::string s;
    auto tag = [&](int v, const char *on, const char *off) {
        if (v == 1) s += std::string(on) + ": ";
        if (v == 0) s += std::string(off) + ": ";
    };
    tag(e.nopasswd, "NOPASSWD", "PASSWD");
    tag(e.noexec, "NOEXEC", "EXEC");
    tag(e.setenv, "SETENV", "NOSETENV");
    tag(e.log_input, "LOG_INPUT", "NOLOG_INPUT");
    tag(e.log_output, "LOG_OUTPUT", "NOLOG_OUTPUT");
    if (e.start != -1) s += "START=" + policy_time_format(e.start) + ": ";
    if (e.end != -1) s += "END=" + policy_time_format(e.end) + ": ";
    return s;
}

// The run-as list and tags are repeated before every command, so that each command in the parsed
// tree can be compared with the entry by itself. Users alice, hosts ALL, nopasswd 1 and two
// commands give " alice ALL = NOPASSWD: /bin/ls, NOPASSWD: /bin/id".
std::string rule_line(const policy_entry &e)
{
    std::string prefix;
    // With groups but no users the list before the colon stays empty: the group wheel alone gives
    // "( : wheel) ".
    if (!e.runas_users.empty() || !e.runas_groups.empty()) {
        prefix = "(" + join(e.runas_users, ", ");
        if (!e.runas_groups.empty()) prefix += " : " + join(e.runas_groups, ", ");
        prefix += ") ";
    }
    prefix += tags_text(e);
    std::string cmnds;
    for (size_t i = 0; i < e.commands.size(); i++)
        cmnds += (i > 0 ? ", " : "") + prefix + e.commands[i];
    /*
     * The blank in front keeps the first value off the start of the line,
     * where "#include" would be a directive: no value can name a file.
     */
    return " " + join(e.users, ", ") + " " + join(e.hosts, ", ") + " = " + cmnds;
}

// The binding's sign and members stand right after the keyword, and a binding of 0 adds nothing.
// DEFAULTS_USER with alice and bob and the option !lecture gives "Defaults:alice,bob !lecture".
std::string defaults_line(const policy_entry &e)
{
    std::string s = "Defaults";
    switch (e.binding) {
    case DEFAULTS_USER:
        s += ":";
        break;
    case DEFAULTS_RUNAS:
        s += ">";
        break;
    case DEFAULTS_HOST:
        s += "@";
        break;
    case DEFAULTS_CMND:
        s += "!";
        break;
    default:
        break;
    }
    if (e.binding != 0) s += join(e.binding_members, ",");
    return s + " " + join(e.options, ", ");
}

/* What one setting must parse to: its name and its operator. */
void option_shape(const std::string &o, std::string *var, int *op)
{
    // The operator is looked for directly after the name, which ends at the first character that
    // is not a lower-case letter or "_". "!lecture" gives lecture and 0, "env_keep+=HOME" gives
    // env_keep and '+', and a bare name or one with "=" gives 1.
    size_t i = o[0] == '!' ? 1 : 0;
    size_t n = 0;
    while (i + n < o.size() && ((o[i + n] >= 'a' && o[i + n] <= 'z') || o[i + n] == '_'))
        n++;
    *var = o.substr(i, n);
    std::string rest = o.substr(i + n);
    if (i == 1)
        *op = 0;
    else if (rest.rfind("+=", 0) == 0)
        *op = '+';
    else if (rest.rfind("-=", 0) == 0)
        *op = '-';
    else
        *op = 1;
}

size_t count(const struct member_list *l)
{
    size_t n = 0;
    for (const struct member *m = l->first; m != nullptr; m = m->next)
        n++;
    return n;
}

// Ties an entry to the line its statement was written on. The pointer leads into render_policy's
// sorted vector, which must not change while these are in use.
struct placed {
    const policy_entry *e;
    int line;
};

// A tag the entry leaves open (-1) must be unset in the tree too, except that a command of ALL may
// bring IMPLIED_BY_ALL with it; the caller allows that for setenv alone.
bool same_tag(int want, int got, bool all_cmnd)
{
    if (want != -1) return want == got;
    return got == TAG_UNSET || (all_cmnd && got == IMPLIED_BY_ALL);
}

/* The parsed tree against the entries; false with *why at the first difference. */
bool tree_matches(const std::vector<placed> &stmts, size_t aliases_expected, std::string *why)
{
    // Two cursors over the parser's global lists, moved on in step with stmts: a rule uses up one
    // userspec, a settings entry one defaults per option. Aliases are looked up by name instead,
    // so they move neither.
    const struct userspec *us = userspecs.first;
    const struct defaults *d = defaults.first;
    for (const placed &p : stmts) {
        const policy_entry &e = *p.e;
        auto differs = [&](const char *what) {
            *why = escaped_text(e.dn) + ": " + _("its values do not stand for one ") + what;
            return false;
        };
        if (e.kind == entry_kind::alias) {
            // alias_find takes a second meeting in one pass for a cycle, so each lookup starts a
            // new pass.
            alias_seqno++;
            struct alias *a = alias_find(e.alias_name.c_str(), e.alias_type);
            if (a == nullptr || count(&a->members) != e.members.size()) return differs(_("alias"));
            continue;
        }
        if (e.kind == entry_kind::settings) {
            const struct member_list *binding = nullptr;
            for (const std::string &o : e.options) {
                std::string var;
                int op;
                option_shape(o, &var, &op);
                if (d == nullptr || d->type != (e.binding == 0 ? DEFAULTS : e.binding) ||
                    var != d->var || op != d->op)
                    return differs(_("Defaults entry"));
                if (binding == nullptr) binding = &d->binding;
                if (count(&d->binding) != e.binding_members.size())
                    return differs(_("Defaults entry"));
                d = d->next;
            }
            continue;
        }
        // The line number ties the userspec to this very entry, so a statement that slipped in or
        // went missing shows even where the counts agree.
        if (us == nullptr || us->lineno != p.line || count(&us->users) != e.users.size())
            return differs(_("rule"));
        // Just one privilege may follow the users: a ":" inside a value could open a second list
        // of hosts and commands on the same line.
        const struct privilege *priv = us->privileges.first;
        if (priv == nullptr || priv->next != nullptr || count(&priv->hostlist) != e.hosts.size())
            return differs(_("rule"));
        size_t n = 0;
        for (const struct cmndspec *cs = priv->cmndlist.first; cs != nullptr; cs = cs->next, n++) {
            bool all = cs->cmnd->type == ALL && !cs->cmnd->negated;
            if (count(&cs->runasuserlist) != e.runas_users.size() ||
                count(&cs->runasgrouplist) != e.runas_groups.size() ||
                !same_tag(e.nopasswd, cs->tags.nopasswd, false) ||
                !same_tag(e.noexec, cs->tags.noexec, false) ||
                !same_tag(e.setenv, cs->tags.setenv, all) ||
                !same_tag(e.log_input, cs->tags.log_input, false) ||
                !same_tag(e.log_output, cs->tags.log_output, false) ||
                cs->window_start != e.start || cs->window_end != e.end)
                return differs(_("rule"));
        }
        // A value that holds a "," shows here: the single command "/bin/a, /bin/b" parses to n = 2
        // against a size of 1.
        if (n != e.commands.size()) return differs(_("rule"));
        us = us->next;
    }
    if (us != nullptr || d != nullptr) {
        *why = _("the rendered policy holds more statements than the directory");
        return false;
    }
    // Every alias entry was found above, so an equal total means that no value brought in a
    // further definition.
    size_t aliases_found = 0;
    alias_apply(
        [](void *, void *cookie) {
            ++*static_cast<size_t *>(cookie);
            return 0;
        },
        &aliases_found);
    if (aliases_found != aliases_expected) {
        *why = _("the rendered policy defines other aliases than the directory");
        return false;
    }
    return true;
}

/* Parses text with the language library, as vikelo -c -s would check it. */
bool check_text(const std::string &text, const std::string &label, const std::vector<placed> &stmts,
                size_t aliases, std::string *error)
{
    // The stream reads text's own buffer and is opened for reading only, so the cast leads to no
    // write, but text must stay unchanged until fclose.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (fp == nullptr) {
        *error = strerror(errno);
        return false;
    }
    // While the text is parsed no include is followed; the former setting is put back right after.
    bool saved = sync_allow_includes(false);
    init_parser(label.c_str(), false);
    // False makes the sink only record and leaves the parser to build its own trees. With true it
    // would consume the statements, and tree_matches would have nothing to compare.
    alias_refs_begin(false);
    yyin = fp;
    int rc = yyparse();
    init_lexer();
    fclose(fp);
    sync_allow_includes(saved);
    /* The entry a line of the text stands for, named first. */
    auto at_entry = [&](int line, const std::string &why) {
        std::string dn = dn_at_line(text, line);
        return dn.empty() ? why : escaped_text(dn) + ": " + why;
    };
    bool ok = true;
    // yyparse can recover from a syntax error and still return 0, so the parser's own flag counts
    // as well.
    if (rc != 0 || parse_error) {
        *error = at_entry(errorlineno, _("the rendered policy does not parse, near line ") +
                                           std::to_string(errorlineno));
        ok = false;
    } else {
        /*
         * Quiet: an alias of the directory's that only the host's rules use
         * is no fault, and the first real one is said below.
         */
        alias_error_place place;
        // Strict is needed for the result: without it check_aliases returns 0 whatever it finds.
        if (check_aliases(true, true, &place) != 0) {
            std::string why =
                place.what + " (" + _("near line ") + std::to_string(place.line) + ")";
            if (place.undefined)
                why += std::string(": ") +
                       _("the directory's rules may name only the directory's aliases");
            *error = at_entry(place.line, why);
            ok = false;
        } else {
            ok = tree_matches(stmts, aliases, error);
        }
    }
    alias_refs_end();
    // This reset must come after tree_matches, which reads the parser's globals. Failures above
    // set ok rather than return, so that the sink is unhooked and the parser reset on those paths
    // too.
    init_parser(nullptr, true);
    return ok;
}

} // namespace

// The entries are taken by value, so sorting leaves the caller's order alone. *out is set only
// once the text has passed check_text.
bool render_policy(std::vector<policy_entry> entries, const render_options &opts,
                   render_result *out, std::string *error)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const policy_entry &a, const policy_entry &b) {
                         bool aa = a.kind == entry_kind::alias, ba = b.kind == entry_kind::alias;
                         if (aa != ba) return aa;
                         if (aa) {
                             if (a.alias_type != b.alias_type) return a.alias_type < b.alias_type;
                             if (a.alias_name != b.alias_name) return a.alias_name < b.alias_name;
                             return a.dn < b.dn;
                         }
                         if (a.order != b.order) return a.order < b.order;
                         return a.dn < b.dn;
                     });

    render_result r;
    std::string &t = r.text;
    int line = 1;
    if (!opts.source.empty()) {
        t += REPLICA_MARK "\n" REPLICA_SOURCE + opts.source + "\n";
        line += 2;
    }
    std::vector<placed> stmts;
    size_t nalias = 0;
    for (const policy_entry &e : entries) {
        if (e.kind == entry_kind::rule) {
            r.rules++;
            // Finds the earliest boundary still ahead, before expired rules are dropped. With now
            // 100, a window from 50 to 200 gives 200, and another rule starting at 150 brings it
            // down to 150.
            for (time_t b : {e.start, e.end})
                if (b != -1 && b > opts.now && (r.next_change == -1 || b < r.next_change))
                    r.next_change = b;
            // A window that ends exactly at now has ended. Leaving before the DN comment keeps the
            // rule out of the text, the line count and stmts, though r.rules has counted it.
            if (opts.drop_expired && e.end != -1 && e.end <= opts.now) continue;
            r.rules_written++;
        }
        if (e.kind == entry_kind::alias) nalias++;
        t += "# dn: " + e.dn + "\n";
        line++;
        stmts.push_back({&e, line});
        switch (e.kind) {
        case entry_kind::rule:
            t += rule_line(e);
            break;
        case entry_kind::settings:
            t += defaults_line(e);
            break;
        case entry_kind::alias:
            t += std::string(alias_keyword(e.alias_type)) + " " + e.alias_name + " = " +
                 join(e.members, ", ");
            break;
        }
        t += "\n";
        line++;
    }
    if (!check_text(t, opts.label, stmts, nalias, error)) return false;
    *out = std::move(r);
    return true;
}
