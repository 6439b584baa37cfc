/*
 * A red-black tree of opaque pointers, ordered by a comparison function.
 * Two sentinels per tree: `nil` stands for every absent child, and `root`
 * sits above the real root (its left child), so no operation tests a link
 * for null and the real root never needs special handling.
 */
#ifndef KELOERS_REDBLACK_H
#define KELOERS_REDBLACK_H

enum rbcolor { red = 0, black = 1 };

enum rbtraversal { preorder = 0, inorder = 1, postorder = 2 };

struct rbnode {
    struct rbnode *left;
    struct rbnode *right;
    struct rbnode *parent;
    void *data;
    enum rbcolor color;
};

struct rbtree {
    int (*compar)(const void *, const void *);
    struct rbnode root;
    struct rbnode nil;
};

#define rbapply(t, f, c, o) rbapply_node((t), (t)->root.left, (f), (c), (o))
#define rbisempty(t) ((t)->root.left == &(t)->nil && (t)->root.right == &(t)->nil)
#define rbfirst(t) ((t)->root.left)
#define rbroot(t) (&(t)->root)
#define rbnil(t) (&(t)->nil)

struct rbtree *rbcreate(int (*compar)(const void *, const void *));
/* null when inserted; else the node already holding an equal element */
struct rbnode *rbinsert(struct rbtree *tree, void *data);
struct rbnode *rbfind(struct rbtree *tree, const void *key);
int rbapply_node(struct rbtree *tree, struct rbnode *node, int (*func)(void *, void *),
                 void *cookie, enum rbtraversal order);
/* frees the node and returns its element */
void *rbdelete(struct rbtree *tree, struct rbnode *node);
void rbdestroy(struct rbtree *tree, void (*destroy)(void *));

#endif
