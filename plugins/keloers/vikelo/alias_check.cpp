/*
 * Alias checks. The references are recorded per statement by a parse
 * sink; the checks then walk them in the order of the tree: each reference
 * of a rule, in a pass of its own, reports the undefined and cyclic aliases
 * under it; the aliases any reference reaches (Defaults bindings too) are
 * used, and every other alias is reported as unused.
 *
 * The walk follows alias members with an explicit stack rather than by
 * recursion: a generated policy may chain aliases deeper than the process
 * stack would allow.
 */
#include "plugins/keloers/vikelo/alias_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"

namespace
{

/* One alias reference; names and files are kept in shared pools. */
struct alias_ref {
    uint32_t name; /* offset into ref_names */
    uint32_t file; /* index into ref_files */
    int line;
    uint16_t type; /* HOSTALIAS, CMNDALIAS, USERALIAS or RUNASALIAS */
    bool in_rule;  /* from a user rule (checked), else a Defaults binding (only used) */
};

std::vector<alias_ref> refs;
std::string ref_names;              /* NUL-terminated names, one after another */
std::vector<std::string> ref_files; /* file names, each once per run of statements */
bool consuming;

/* The place of the statement the lexer has just finished. */
void note_ref(const struct member *m, int type, bool in_rule)
{
    if (m->type != ALIAS) return;
    const char *file = keloers != nullptr ? keloers : "";
    if (ref_files.empty() || ref_files.back() != file) ref_files.emplace_back(file);
    int line = last_token_eol ? kelolineno - 1 : kelolineno;
    refs.push_back({static_cast<uint32_t>(ref_names.size()),
                    static_cast<uint32_t>(ref_files.size() - 1), line < 0 ? 0 : line,
                    static_cast<uint16_t>(type), in_rule});
    ref_names.append(m->name);
    ref_names.push_back('\0');
}

void note_list(const struct member_list *list, int type, bool in_rule)
{
    for (const struct member *m = list->first; m != nullptr; m = m->next)
        note_ref(m, type, in_rule);
}

/* The order of the tree walk: users, then per privilege hosts, run-as users, command. */
bool sink_userspec(const struct userspec *us)
{
    note_list(&us->users, USERALIAS, true);
    for (const struct privilege *priv = us->privileges.first; priv != nullptr; priv = priv->next) {
        note_list(&priv->hostlist, HOSTALIAS, true);
        for (const struct cmndspec *cs = priv->cmndlist.first; cs != nullptr; cs = cs->next) {
            note_list(&cs->runasuserlist, RUNASALIAS, true);
            note_ref(cs->cmnd, CMNDALIAS, true);
        }
    }
    return consuming;
}

/* The entries of one line share their binding: it is looked at once. */
bool sink_defaults(const struct defaults *chain)
{
    int kind = 0;
    switch (chain->type) {
    case DEFAULTS_HOST:
        kind = HOSTALIAS;
        break;
    case DEFAULTS_USER:
        kind = USERALIAS;
        break;
    case DEFAULTS_RUNAS:
        kind = RUNASALIAS;
        break;
    case DEFAULTS_CMND:
        kind = CMNDALIAS;
        break;
    }
    if (kind != 0) note_list(&chain->binding, kind, false);
    return consuming;
}

const struct parse_sink ref_sink = {sink_userspec, sink_defaults};

const char *alias_type_name(int type)
{
    switch (type) {
    case HOSTALIAS:
        return "Host";
    case CMNDALIAS:
        return "Cmnd";
    case USERALIAS:
        return "User";
    case RUNASALIAS:
        return "Runas";
    default:
        return "Unknown";
    }
}

/* The problem with one reference, at the place of the rule it stands in. */
void report(const alias_ref &top, const char *name, int type, int errnum, bool strict)
{
    const char *kind = alias_type_name(type);
    char *msg = nullptr;
    if (errnum == ELOOP) {
        if (strict)
            easprintf(&msg, _("Error: cycle in %s_Alias `%s'"), kind, name);
        else
            easprintf(&msg, _("Warning: cycle in %s_Alias `%s'"), kind, name);
    } else if (strict) {
        easprintf(&msg, _("Error: %s_Alias `%s' referenced but not defined"), kind, name);
    } else {
        easprintf(&msg, _("Warning: %s_Alias `%s' referenced but not defined"), kind, name);
    }
    warningx(_(">>> %s: %s near line %d <<<"), ref_files[top.file].c_str(), msg, top.line);
    efree(msg);
}

/*
 * The aliases reached from the references: every alias alias_find hands
 * out is noted here, and what is never noted is unused. (The same set as
 * taking each reached alias out of the tree, without rebuilding the tree.)
 */
std::vector<const struct alias *> reached;

/*
 * Walks the aliases under one reference in one pass: each is handed out
 * once, so a second meeting (a cycle, or the same alias through two
 * members) and a missing alias are problems. Reports them unless quiet or
 * told not to; returns how many there were.
 */
int walk_reference(const alias_ref &top, bool report_problems, bool strict, bool quiet)
{
    const char *name = &ref_names[top.name];
    bool tell = report_problems && !quiet;
    int count = 0;
    std::vector<const struct member *> stack;

    alias_seqno++;
    struct alias *a = alias_find(name, top.type);
    if (a == nullptr) {
        if (tell) report(top, name, top.type, errno, strict);
        return 1;
    }
    reached.push_back(a);
    stack.push_back(a->members.first);
    while (!stack.empty()) {
        const struct member *m = stack.back();
        if (m == nullptr) {
            stack.pop_back();
            continue;
        }
        stack.back() = m->next;
        if (m->type != ALIAS) continue;
        struct alias *sub = alias_find(m->name, top.type);
        if (sub == nullptr) {
            if (tell) report(top, m->name, top.type, errno, strict);
            count++;
            continue;
        }
        reached.push_back(sub);
        stack.push_back(sub->members.first);
    }
    return count;
}

/* The callback of alias_apply: reached is sorted by then. */
int print_unused(void *v, void *prefix)
{
    const auto *a = static_cast<const struct alias *>(v);
    if (std::binary_search(reached.begin(), reached.end(), a)) return 0;
    warningx(_("%s: unused %s_Alias %s"), static_cast<const char *>(prefix),
             alias_type_name(a->type), a->name);
    return 0;
}

} // namespace

void alias_refs_begin(bool consume)
{
    refs.clear();
    ref_names.clear();
    ref_files.clear();
    consuming = consume;
    parse_sink = &ref_sink;
}

void alias_refs_end(void)
{
    parse_sink = nullptr;
}

int check_aliases(bool strict, bool quiet, struct alias_error_place *first)
{
    int errors = 0;

    reached.clear();
    for (const alias_ref &r : refs) {
        if (!r.in_rule) continue;
        int n = walk_reference(r, true, strict, quiet);
        if (n > 0 && errors == 0 && first != nullptr) {
            first->file = ref_files[r.file];
            first->line = r.line;
        }
        errors += n;
    }
    /* Defaults bindings only use aliases: whatever they reach is not unused. */
    for (const alias_ref &r : refs)
        if (!r.in_rule) (void)walk_reference(r, false, strict, quiet);

    if (!quiet && !no_aliases()) {
        std::sort(reached.begin(), reached.end());
        alias_apply(print_unused, const_cast<char *>(strict ? _("Error") : _("Warning")));
    }
    reached.clear();
    reached.shrink_to_fit();
    return strict ? errors : 0;
}
