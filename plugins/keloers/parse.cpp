/*
 * The parse tree: its globals, the constructors the grammar calls, and the
 * teardown that frees a finished tree (and the partial values the parser
 * discards while recovering from an error).
 *
 * Shared lists are freed exactly once: sharing only links an entry with the
 * one built just before it, so an entry whose list ends in the same element
 * as the neighbour freed just before it owns nothing of its own.
 */
#include "parse.h"

#include "alias.h"
#include "alloc.h"
#include "toke.h"

struct kelo_user kelo_user;
struct userspec_list userspecs;
struct defaults_list defaults;

struct member *new_member(char *name, int type)
{
    auto *m = static_cast<struct member *>(emalloc(sizeof(struct member)));
    m->name = name;
    m->type = static_cast<short>(type);
    m->negated = 0;
    list_init(m);
    return m;
}

struct defaults *new_default(char *var, char *val, int op)
{
    auto *d = static_cast<struct defaults *>(emalloc(sizeof(struct defaults)));
    d->var = var;
    d->val = val;
    tq_init(&d->binding);
    d->type = 0;
    d->op = op;
    list_init(d);
    return d;
}

void add_defaults(int type, struct member *binding, struct defaults *defs)
{
    struct member_list head;

    list2tq(&head, binding);
    for (struct defaults *d = defs; d != nullptr; d = d->next) {
        d->type = type;
        d->binding = head;
    }
    tq_append(&defaults, defs);
}

void add_userspec(struct member *users, struct privilege *privs)
{
    auto *u = static_cast<struct userspec *>(emalloc(sizeof(struct userspec)));
    list2tq(&u->users, users);
    list2tq(&u->privileges, privs);
    list_init(u);
    tq_append(&userspecs, u);
}

void free_member(struct member *m)
{
    if (m->type == COMMAND) {
        struct kelo_command *c = member_command(m);
        efree(c->cmnd);
        efree(c->args);
    }
    efree(m->name);
    efree(m);
}

void free_members(struct member_list *list)
{
    struct member *m;
    while ((m = static_cast<struct member *>(tq_pop(list))) != nullptr)
        free_member(m);
}

void free_member_chain(struct member *chain)
{
    while (chain != nullptr) {
        struct member *next = chain->next;
        free_member(chain);
        chain = next;
    }
}

/* Frees list unless it ends where the one freed just before it ended. */
static void free_unshared(struct member_list *list, const struct member **prevlast)
{
    const struct member *last = list->last;
    if (last != *prevlast) free_members(list);
    *prevlast = last;
}

static void free_cmndspec(struct cmndspec *cs, const struct member **prevuser,
                          const struct member **prevgroup)
{
    free_unshared(&cs->runasuserlist, prevuser);
    free_unshared(&cs->runasgrouplist, prevgroup);
    free_member(cs->cmnd);
    efree(cs);
}

static void free_cmndspecs(struct cmndspec_list *list)
{
    const struct member *prevuser = nullptr, *prevgroup = nullptr;
    struct cmndspec *cs;
    while ((cs = static_cast<struct cmndspec *>(tq_pop(list))) != nullptr)
        free_cmndspec(cs, &prevuser, &prevgroup);
}

void free_cmndspec_chain(struct cmndspec *chain)
{
    const struct member *prevuser = nullptr, *prevgroup = nullptr;
    while (chain != nullptr) {
        struct cmndspec *next = chain->next;
        free_cmndspec(chain, &prevuser, &prevgroup);
        chain = next;
    }
}

static void free_privilege(struct privilege *p)
{
    free_members(&p->hostlist);
    free_cmndspecs(&p->cmndlist);
    efree(p);
}

void free_privilege_chain(struct privilege *chain)
{
    while (chain != nullptr) {
        struct privilege *next = chain->next;
        free_privilege(chain);
        chain = next;
    }
}

static void free_default(struct defaults *d, const struct member **prevlast)
{
    free_unshared(&d->binding, prevlast);
    efree(d->var);
    efree(d->val);
    efree(d);
}

void free_defaults_chain(struct defaults *chain)
{
    const struct member *prevlast = nullptr;
    while (chain != nullptr) {
        struct defaults *next = chain->next;
        free_default(chain, &prevlast);
        chain = next;
    }
}

void free_parse_tree(void)
{
    struct userspec *us;
    while ((us = static_cast<struct userspec *>(tq_pop(&userspecs))) != nullptr) {
        free_members(&us->users);
        struct privilege *priv;
        while ((priv = static_cast<struct privilege *>(tq_pop(&us->privileges))) != nullptr)
            free_privilege(priv);
        efree(us);
    }
    tq_init(&userspecs);

    const struct member *prevlast = nullptr;
    struct defaults *d;
    while ((d = static_cast<struct defaults *>(tq_pop(&defaults))) != nullptr)
        free_default(d, &prevlast);
    tq_init(&defaults);

    init_aliases();
    init_lexer();
}
