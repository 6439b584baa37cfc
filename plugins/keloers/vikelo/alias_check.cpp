/*
 * Alias checks. A parse sink records, as the file is parsed, every alias
 * definition (its name, kind, and the aliases among its members) and every
 * place that refers to an alias, with its file and line. The checks then
 * walk the references in the order of the tree: each reference of a rule,
 * in a pass of its own, reports the undefined and cyclic aliases under it;
 * the aliases any reference reaches (Defaults bindings too) are used, and
 * every other alias is reported as unused, in the alias tree's order.
 *
 * The definitions are looked up in a hash index of our own with the
 * semantics of alias_find (an alias handed out twice in one pass is a
 * cycle); check-only mode then keeps no alias tree at all. The walk
 * follows alias members with an explicit stack rather than by recursion: a
 * generated policy may chain aliases deeper than the process stack allows.
 */
#include "plugins/keloers/vikelo/alias_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"

namespace
{

/* One alias reference; names and files are kept in shared pools. */
struct alias_ref {
    uint32_t name; /* offset into names */
    uint32_t file; /* index into ref_files */
    int line;
    uint16_t type; /* HOSTALIAS, CMNDALIAS, USERALIAS or RUNASALIAS */
    bool in_rule;  /* from a user rule (checked), else a Defaults binding (only used) */
};

/* One alias definition and the aliases among its members, in order. */
struct alias_def {
    uint64_t hash; /* of name and type, kept for the index */
    uint64_t pass; /* the walk that last handed it out; 0 never */
    uint32_t name; /* offset into names */
    uint32_t subs; /* first of its alias members in sub_names */
    uint32_t nsubs;
    uint16_t type;
    bool reached; /* some reference leads to it */
};

std::string names; /* NUL-terminated names, one after another */
std::vector<alias_ref> refs;
std::vector<std::string> ref_files; /* file names, each once per run of statements */
std::vector<alias_def> defs;
std::vector<uint32_t> sub_names; /* offsets into names */
/*
 * The hash index over defs: per slot the upper half of the hash and the
 * index + 1 (0: free), so that a probe touches only the index until the
 * hash matches.
 */
std::vector<uint64_t> slots;
uint64_t pass;
bool consuming;

const char *name_at(uint32_t off)
{
    return &names[off];
}

uint32_t add_name(const char *s)
{
    auto off = static_cast<uint32_t>(names.size());
    names.append(s);
    names.push_back('\0');
    return off;
}

uint64_t hash_of(const char *name, int type)
{
    uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(type);
    for (const char *p = name; *p != '\0'; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    return h ^ (h >> 29);
}

constexpr uint64_t INDEX_MASK = 0xffffffffULL;

uint64_t slot_tag(uint64_t h)
{
    return h & ~INDEX_MASK;
}

/* The slot that holds name of kind type (whose hash is h), or the free one where it would go. */
uint64_t &slot_for(uint64_t h, const char *name, int type)
{
    size_t mask = slots.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
        uint64_t &s = slots[i];
        if (s == 0) return s;
        if ((s & ~INDEX_MASK) != slot_tag(h)) continue;
        const alias_def &d = defs[(s & INDEX_MASK) - 1];
        if (d.type == type && strcmp(name, name_at(d.name)) == 0) return s;
    }
}

void grow_index(void)
{
    std::vector<uint64_t> old;
    old.swap(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, 0);
    size_t mask = slots.size() - 1;
    for (uint64_t s : old) {
        if (s == 0) continue;
        size_t i = static_cast<size_t>(defs[(s & INDEX_MASK) - 1].hash) & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = s;
    }
}

alias_def *find_def(const char *name, int type)
{
    if (slots.empty()) return nullptr;
    uint64_t s = slot_for(hash_of(name, type), name, type);
    return s != 0 ? &defs[(s & INDEX_MASK) - 1] : nullptr;
}

/* As alias_find: null with errno ENOENT, or ELOOP when handed out in this pass already. */
alias_def *find_in_pass(const char *name, int type)
{
    alias_def *d = find_def(name, type);
    if (d == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (d->pass == pass) {
        errno = ELOOP;
        return nullptr;
    }
    d->pass = pass;
    return d;
}

/* The place of the statement the lexer has just finished. */
void note_ref(const struct member *m, int type, bool in_rule)
{
    if (m->type != ALIAS) return;
    const char *file = keloers != nullptr ? keloers : "";
    if (ref_files.empty() || ref_files.back() != file) ref_files.emplace_back(file);
    int line = last_token_eol ? kelolineno - 1 : kelolineno;
    refs.push_back({add_name(m->name), static_cast<uint32_t>(ref_files.size() - 1),
                    line < 0 ? 0 : line, static_cast<uint16_t>(type), in_rule});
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

/* The first definition of a name and kind stands; a second one is refused by the parser. */
enum sink_alias sink_alias(const char *name, int type, const struct member *members)
{
    /* Kept below three quarters full: linear probing stays within a cache line or two. */
    if (slots.empty() || (defs.size() + 1) * 4 > slots.size() * 3) grow_index();
    uint64_t h = hash_of(name, type);
    uint64_t &slot = slot_for(h, name, type);
    if (slot != 0) return consuming ? SINK_ALIAS_DUPLICATE : SINK_ALIAS_KEEP;

    alias_def d{};
    d.hash = h;
    d.name = add_name(name);
    d.type = static_cast<uint16_t>(type);
    d.subs = static_cast<uint32_t>(sub_names.size());
    for (const struct member *m = members; m != nullptr; m = m->next)
        if (m->type == ALIAS) sub_names.push_back(add_name(m->name));
    d.nsubs = static_cast<uint32_t>(sub_names.size()) - d.subs;
    defs.push_back(d);
    slot = slot_tag(h) | defs.size();
    return consuming ? SINK_ALIAS_TAKEN : SINK_ALIAS_KEEP;
}

const struct parse_sink ref_sink = {sink_userspec, sink_defaults, sink_alias};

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

/* The problem itself, without its place. */
std::string problem_text(const char *name, int type, int errnum)
{
    const char *kind = alias_type_name(type);
    char *msg = nullptr;
    if (errnum == ELOOP)
        easprintf(&msg, _("cycle in %s_Alias `%s'"), kind, name);
    else
        easprintf(&msg, _("%s_Alias `%s' referenced but not defined"), kind, name);
    std::string text = msg;
    efree(msg);
    return text;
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

struct frame {
    const alias_def *def;
    uint32_t next;
};
std::vector<frame> stack; /* of walk_reference, kept from one walk to the next */

/*
 * Walks the aliases under one reference in one pass: each is handed out
 * once, so a second meeting (a cycle, or the same alias through two
 * members) and a missing alias are problems. Reports them unless quiet or
 * told not to, describes the first in *first when it holds none; returns
 * how many there were.
 */
int walk_reference(const alias_ref &top, bool tell, bool strict, alias_error_place *first)
{
    int count = 0;
    auto problem = [&](const char *name, int errnum) {
        if (tell) report(top, name, top.type, errnum, strict);
        if (first != nullptr && first->what.empty()) {
            first->what = problem_text(name, top.type, errnum);
            first->undefined = errnum != ELOOP;
        }
    };

    pass++;
    const char *name = name_at(top.name);
    alias_def *d = find_in_pass(name, top.type);
    if (d == nullptr) {
        problem(name, errno);
        return 1;
    }
    d->reached = true;
    stack.clear();
    stack.push_back({d, 0});
    while (!stack.empty()) {
        frame &f = stack.back();
        if (f.next == f.def->nsubs) {
            stack.pop_back();
            continue;
        }
        const char *sub = name_at(sub_names[f.def->subs + f.next++]);
        alias_def *sd = find_in_pass(sub, top.type);
        if (sd == nullptr) {
            problem(sub, errno);
            count++;
            continue;
        }
        sd->reached = true;
        stack.push_back({sd, 0});
    }
    return count;
}

/* The alias tree's order: by name, then by kind. */
bool tree_order(const alias_def *a, const alias_def *b)
{
    int c = strcmp(name_at(a->name), name_at(b->name));
    return c != 0 ? c < 0 : a->type < b->type;
}

} // namespace

void alias_refs_begin(bool consume)
{
    names.clear();
    refs.clear();
    ref_files.clear();
    defs.clear();
    sub_names.clear();
    slots.clear();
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

    if (first != nullptr) {
        first->what.clear();
        first->undefined = false;
    }
    for (const alias_ref &r : refs) {
        if (!r.in_rule) continue;
        const bool wanted = errors == 0 && first != nullptr;
        int n = walk_reference(r, !quiet, strict, wanted ? first : nullptr);
        if (n > 0 && wanted) {
            first->file = ref_files[r.file];
            first->line = r.line;
        }
        errors += n;
    }
    /* Defaults bindings only use aliases: whatever they reach is not unused. */
    for (const alias_ref &r : refs)
        if (!r.in_rule) (void)walk_reference(r, false, strict, nullptr);

    if (!quiet) {
        std::vector<const alias_def *> unused;
        for (const alias_def &d : defs)
            if (!d.reached) unused.push_back(&d);
        std::sort(unused.begin(), unused.end(), tree_order);
        const char *prefix = strict ? _("Error") : _("Warning");
        for (const alias_def *d : unused)
            warningx(_("%s: unused %s_Alias %s"), prefix, alias_type_name(d->type),
                     name_at(d->name));
    }
    return strict ? errors : 0;
}
