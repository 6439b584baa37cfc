/*
 * Alias checks. The references are recorded per statement by a parse
 * sink; the checks then walk them as they would walk the tree: first a
 * definition pass that reports undefined and cyclic references, then a
 * removal pass that takes every alias reachable from a reference out of
 * the tree, so that what remains is unused.
 *
 * Both passes walk alias members with an explicit stack rather than by
 * recursion: a generated policy may chain aliases deeper than the process
 * stack would allow.
 */
#include "plugins/keloers/vikelo/alias_check.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/alias.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/redblack.h"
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

/* The problems found under one reference: undefined or already met in this pass. */
int check_alias(const alias_ref &top, bool strict, bool quiet)
{
    const char *name = &ref_names[top.name];
    int count = 0;
    std::vector<const struct member *> stack;

    struct alias *a = alias_find(name, top.type);
    if (a == nullptr) {
        if (!quiet) report(top, name, top.type, errno, strict);
        return 1;
    }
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
            if (!quiet) report(top, m->name, top.type, errno, strict);
            count++;
            continue;
        }
        stack.push_back(sub->members.first);
    }
    return count;
}

/*
 * Takes the alias and every alias it refers to out of the tree, innermost
 * first. The removed aliases are freed before the next parse, so they are
 * taken out with the tree's own operations, keeping their members where
 * the parse put them (alias_remove would copy them out to outlive it).
 */
void remove_recursive(const char *name, int type, std::vector<struct alias *> &freelist)
{
    struct frame {
        struct alias *a;
        const struct member *next;
    };
    std::vector<frame> stack;

    struct alias *a = alias_find(name, type);
    if (a == nullptr) return;
    stack.push_back({a, a->members.first});
    while (!stack.empty()) {
        frame &f = stack.back();
        if (f.next == nullptr) {
            struct alias *done = f.a;
            stack.pop_back();
            alias_seqno++;
            struct rbnode *node = rbfind(aliases, done);
            if (node != nullptr)
                freelist.push_back(static_cast<struct alias *>(rbdelete(aliases, node)));
            continue;
        }
        const struct member *m = f.next;
        f.next = m->next;
        if (m->type != ALIAS) continue;
        struct alias *sub = alias_find(m->name, type);
        if (sub != nullptr) stack.push_back({sub, sub->members.first});
    }
}

int print_unused(void *v, void *prefix)
{
    const auto *a = static_cast<const struct alias *>(v);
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

    for (const alias_ref &r : refs) {
        if (!r.in_rule) continue;
        alias_seqno++;
        int n = check_alias(r, strict, quiet);
        if (n > 0 && errors == 0 && first != nullptr) {
            first->file = ref_files[r.file];
            first->line = r.line;
        }
        errors += n;
    }

    std::vector<struct alias *> freelist;
    for (const alias_ref &r : refs) {
        alias_seqno++;
        remove_recursive(&ref_names[r.name], r.type, freelist);
    }
    for (struct alias *a : freelist)
        alias_free(a);

    if (!quiet && !no_aliases())
        alias_apply(print_unused, const_cast<char *>(strict ? _("Error") : _("Warning")));
    return strict ? errors : 0;
}
