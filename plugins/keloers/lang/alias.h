/*
 * The aliases of the parsed policy, in one red-black tree ordered by name
 * and then kind, so one name may be defined once per kind.
 *
 * Look-ups carry a pass stamp: a caller starting an independent expansion
 * raises alias_seqno first, and alias_find hands each alias out at most once
 * per pass (ELOOP the second time), which ends cycles of aliases. The stamp
 * is as wide as the counter and only counts once set, so the check holds for
 * every pass number, 0 and wrapped values included.
 */
#ifndef KELOERS_ALIAS_H
#define KELOERS_ALIAS_H

#include "plugins/keloers/lang/parse.h"

struct rbtree;

struct alias {
    char *name;
    unsigned short type; /* HOSTALIAS, CMNDALIAS, USERALIAS or RUNASALIAS */
    unsigned int seqno;  /* pass in which alias_find last returned it; 0 when new */
    bool stamped;        /* seqno is meaningful: the alias was handed out before */
    bool detached;       /* removed: the members are ordinary allocations, not the arena's */
    struct member_list members;
};

extern struct rbtree *aliases;
extern unsigned int alias_seqno;

void init_aliases(void);
/* null when added; else the (static) message for a duplicate, the new alias freed */
const char *alias_add(char *name, int type, struct member *members);
/* null with errno ENOENT (no such alias) or ELOOP (already handed out this pass) */
struct alias *alias_find(const char *name, int type);
/*
 * Taken out of the tree and handed to the caller, who frees it with
 * alias_free; null with errno ENOENT. Its members are moved out of the
 * tree's arena, so they stay valid across init_parser.
 */
struct alias *alias_remove(const char *name, int type);
void alias_apply(int (*func)(void *, void *), void *cookie);
bool no_aliases(void);
void alias_free(void *a);
int alias_compare(const void *a, const void *b);

#endif
