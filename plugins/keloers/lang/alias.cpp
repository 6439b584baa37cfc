/*
 * Aliases of the policy file, kept in a red-black tree by name and kind.
 */
#include "plugins/keloers/lang/alias.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "common/gettext.h"
#include "plugins/keloers/lang/redblack.h"

struct rbtree *aliases = nullptr;
unsigned int alias_seqno = 0;

int alias_compare(const void *v1, const void *v2)
{
    const auto *a1 = static_cast<const struct alias *>(v1);
    const auto *a2 = static_cast<const struct alias *>(v2);

    if (a1 == nullptr) return -1;
    if (a2 == nullptr) return 1;
    int res = strcmp(a1->name, a2->name);
    if (res == 0) res = static_cast<int>(a1->type) - static_cast<int>(a2->type);
    return res;
}

/* A key for look-ups; the name is only read. */
static struct alias alias_key(const char *name, int type)
{
    struct alias key {
    };
    key.name = const_cast<char *>(name);
    key.type = static_cast<unsigned short>(type);
    return key;
}

struct alias *alias_find(const char *name, int type)
{
    struct alias key = alias_key(name, type);
    struct rbnode *node = rbfind(aliases, &key);
    if (node == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    auto *a = static_cast<struct alias *>(node->data);
    if (a->stamped && a->seqno == alias_seqno) {
        errno = ELOOP;
        return nullptr;
    }
    a->seqno = alias_seqno;
    a->stamped = true;
    return a;
}

const char *alias_add(char *name, int type, struct member *members)
{
    static char errbuf[512];

    if (parse_sink != nullptr && parse_sink->alias != nullptr) {
        enum sink_alias taken = parse_sink->alias(name, type, members);
        if (taken != SINK_ALIAS_KEEP) {
            if (taken == SINK_ALIAS_DUPLICATE)
                snprintf(errbuf, sizeof(errbuf), _("Alias `%s' already defined"), name);
            efree(name);
            free_member_chain(members);
            tree_rewind();
            return taken == SINK_ALIAS_DUPLICATE ? errbuf : nullptr;
        }
    }

    /*
     * One block for the alias and its name, taken just before rbinsert takes
     * the node: the three then lie together, so a comparison on the way down
     * a large tree touches one place in memory rather than two or three.
     */
    size_t len = strlen(name) + 1;
    auto *a = static_cast<struct alias *>(emalloc(sizeof(struct alias) + len));
    a->name = static_cast<char *>(memcpy(a + 1, name, len));
    efree(name);
    a->type = static_cast<unsigned short>(type);
    a->seqno = 0;
    a->stamped = false;
    a->detached = false;
    list2tq(&a->members, members);
    /* The members live in the tree's arena, which must keep them from here on. */
    tree_commit();
    if (rbinsert(aliases, a) != nullptr) {
        snprintf(errbuf, sizeof(errbuf), _("Alias `%s' already defined"), a->name);
        alias_free(a);
        return errbuf;
    }
    return nullptr;
}

void alias_apply(int (*func)(void *, void *), void *cookie)
{
    rbapply(aliases, func, cookie, inorder);
}

bool no_aliases(void)
{
    return rbisempty(aliases);
}

/* The name shares the alias's block. */
void alias_free(void *v)
{
    auto *a = static_cast<struct alias *>(v);
    if (a->detached) {
        struct member *m;
        while ((m = static_cast<struct member *>(tq_pop(&a->members))) != nullptr) {
            free_member(m);
            efree(m);
        }
    } else {
        free_members(&a->members);
    }
    efree(a);
}

struct alias *alias_remove(const char *name, int type)
{
    struct alias key = alias_key(name, type);
    struct rbnode *node = rbfind(aliases, &key);
    if (node == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    auto *a = static_cast<struct alias *>(rbdelete(aliases, node));

    /*
     * The caller owns what it removed, beyond the next init_parser, which
     * frees the arena the members were parsed into; so they move into
     * allocations of their own. Aliases are removed seldom and few.
     */
    struct member_list moved;
    tq_init(&moved);
    for (struct member *m = a->members.first, *next; m != nullptr; m = next) {
        next = m->next;
        tq_append(&moved, member_detach(m));
    }
    a->members = moved;
    a->detached = true;
    return a;
}

void init_aliases(void)
{
    if (aliases != nullptr) rbdestroy(aliases, alias_free);
    aliases = rbcreate(alias_compare);
}
