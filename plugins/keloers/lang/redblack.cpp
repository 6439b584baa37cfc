/*
 * Red-black tree with a leaf sentinel (`nil`) and a root sentinel whose
 * left child is the real root. Node memory comes from the never-failing
 * allocator, so no operation reports exhaustion.
 */
#include "plugins/keloers/lang/redblack.h"

#include "common/alloc.h"

static void rbrepair(struct rbtree *tree, struct rbnode *node);
static void _rbdestroy(struct rbtree *tree, struct rbnode *node, void (*destroy)(void *));

// The sentinels live inside the allocation and nodes point at them, so a tree must be used through
// this pointer and not copied by value. The caller releases it with rbdestroy.
struct rbtree *rbcreate(int (*compar)(const void *, const void *))
{
    auto *tree = static_cast<struct rbtree *>(emalloc(sizeof(struct rbtree)));
    tree->compar = compar;

    // Linking nil to itself lets code follow links from an absent child without a null test. It is
    // black so that an absent uncle or nephew takes the black branch in rbinsert and rbrepair.
    tree->nil.left = tree->nil.right = tree->nil.parent = &tree->nil;
    tree->nil.color = black;
    tree->nil.data = nullptr;

    tree->root.left = tree->root.right = tree->root.parent = &tree->nil;
    // A black root sentinel ends the repair loop of rbinsert once the climb reaches the real root.
    tree->root.color = black;
    tree->root.data = nullptr;
    return tree;
}

// Lifts the right child into node's place and keeps the in-order sequence. The right child must be
// a real node.
static void rotate_left(struct rbtree *tree, struct rbnode *node)
{
    struct rbnode *child = node->right;
    node->right = child->left;
    // The guard keeps nil's parent intact: rbrepair may be working on nil and still needs that
    // link after a rotation.
    if (child->left != rbnil(tree)) child->left->parent = node;
    child->parent = node->parent;
    // For the real root, the parent is the root sentinel and node its left child, so this also
    // updates rbfirst.
    if (node == node->parent->left)
        node->parent->left = child;
    else
        node->parent->right = child;
    child->left = node;
    node->parent = child;
}

static void rotate_right(struct rbtree *tree, struct rbnode *node)
{
    struct rbnode *child = node->left;
    node->left = child->right;
    if (child->right != rbnil(tree)) child->right->parent = node;
    child->parent = node->parent;
    if (node == node->parent->left)
        node->parent->left = child;
    else
        node->parent->right = child;
    child->right = node;
    node->parent = child;
}

// On a duplicate nothing is stored, so data stays with the caller, who gets the existing node
// back.
struct rbnode *rbinsert(struct rbtree *tree, void *data)
{
    struct rbnode *node = rbfirst(tree);
    struct rbnode *parent = rbroot(tree);
    int res = 0;

    while (node != rbnil(tree)) {
        parent = node;
        if ((res = tree->compar(data, node->data)) == 0) return node;
        node = res < 0 ? node->left : node->right;
    }

    node = static_cast<struct rbnode *>(emalloc(sizeof(*node)));
    node->data = data;
    node->left = node->right = rbnil(tree);
    node->parent = parent;
    node->color = red;
    /* res still holds the comparison with parent (0 for the empty tree's root). */
    if (parent == rbroot(tree) || res < 0)
        parent->left = node;
    else
        parent->right = node;

    /* A red parent is never the real root, so the grandparent is real. */
    while (node->parent->color == red) {
        struct rbnode *uncle;
        if (node->parent == node->parent->parent->left) {
            uncle = node->parent->parent->right;
            // Red uncle: recolouring keeps the black counts but may leave two reds in a row higher
            // up, so the loop goes on from the grandparent. Adding 5 below 20 with red children 10
            // and 30 turns 10 and 30 black and 20 red.
            if (uncle->color == red) {
                node->parent->color = black;
                uncle->color = black;
                node->parent->parent->color = red;
                node = node->parent->parent;
            } else {
                // An inner child is first turned into an outer one. Inserting 30, 10, 20 rotates
                // at 10 to give 30-20-10 in a line; the rotation at 30 then puts 20 on top with
                // red children 10 and 30.
                if (node == node->parent->right) {
                    node = node->parent;
                    rotate_left(tree, node);
                }
                node->parent->color = black;
                node->parent->parent->color = red;
                rotate_right(tree, node->parent->parent);
            }
        } else {
            uncle = node->parent->parent->left;
            if (uncle->color == red) {
                node->parent->color = black;
                uncle->color = black;
                node->parent->parent->color = red;
                node = node->parent->parent;
            } else {
                if (node == node->parent->left) {
                    node = node->parent;
                    rotate_right(tree, node);
                }
                node->parent->color = black;
                node->parent->parent->color = red;
                rotate_left(tree, node->parent->parent);
            }
        }
    }
    // Recolouring may have reddened the real root; blackening it adds one black to every path
    // alike.
    rbfirst(tree)->color = black;
    return nullptr;
}

struct rbnode *rbfind(struct rbtree *tree, const void *key)
{
    struct rbnode *node = rbfirst(tree);
    while (node != rbnil(tree)) {
        int res = tree->compar(key, node->data);
        if (res == 0) return node;
        node = res < 0 ? node->left : node->right;
    }
    return nullptr;
}

// Stops at the first nonzero result of func and returns it. Links are read again after a callback,
// so func must not insert or delete nodes.
int rbapply_node(struct rbtree *tree, struct rbnode *node, int (*func)(void *, void *),
                 void *cookie, enum rbtraversal order)
{
    int error;

    if (node == rbnil(tree)) return 0;
    if (order == preorder && (error = func(node->data, cookie)) != 0) return error;
    if ((error = rbapply_node(tree, node->left, func, cookie, order)) != 0) return error;
    if (order == inorder && (error = func(node->data, cookie)) != 0) return error;
    if ((error = rbapply_node(tree, node->right, func, cookie, order)) != 0) return error;
    if (order == postorder && (error = func(node->data, cookie)) != 0) return error;
    return 0;
}

static struct rbnode *rbsuccessor(struct rbtree *tree, struct rbnode *node)
{
    struct rbnode *succ = node->right;

    if (succ != rbnil(tree)) {
        // The leftmost node has no left child, which lets rbdelete unlink it by moving up a single
        // child.
        while (succ->left != rbnil(tree))
            succ = succ->left;
        return succ;
    }
    for (succ = node->parent; node == succ->right; succ = succ->parent)
        node = succ;
    return succ == rbroot(tree) ? rbnil(tree) : succ;
}

// Children go first because their links are read from the node being freed. With a null destroy
// the elements are left to the caller.
static void _rbdestroy(struct rbtree *tree, struct rbnode *node, void (*destroy)(void *))
{
    if (node == rbnil(tree)) return;
    _rbdestroy(tree, node->left, destroy);
    _rbdestroy(tree, node->right, destroy);
    if (destroy != nullptr) destroy(node->data);
    efree(node);
}

void rbdestroy(struct rbtree *tree, void (*destroy)(void *))
{
    _rbdestroy(tree, rbfirst(tree), destroy);
    efree(tree);
}

// z must be a real node of this tree; it is invalid afterwards, and the returned element is the
// caller's to release.
void *rbdelete(struct rbtree *tree, struct rbnode *z)
{
    void *data = z->data;
    // y is the node unlinked from its position: z itself, or its successor if z has two children.
    // Deleting 20 with children 10 and 30 unlinks 30, which later takes 20's place.
    struct rbnode *y =
        (z->left == rbnil(tree) || z->right == rbnil(tree)) ? z : rbsuccessor(tree, z);
    struct rbnode *x = (y->left == rbnil(tree)) ? y->right : y->left;

    /* When x is nil this writes nil's parent, which rbrepair reads. */
    x->parent = y->parent;
    if (x->parent == rbroot(tree))
        rbfirst(tree) = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;

    // Removing a red node changes no black count. The repair must come before y replaces z: it
    // needs y's old colour and nil's parent, both overwritten below, and its rotations may change
    // z's links.
    if (y->color == black) rbrepair(tree, x);

    // Relinking y instead of copying its data keeps pointers to y valid.
    if (y != z) {
        y->left = z->left;
        y->right = z->right;
        y->parent = z->parent;
        y->color = z->color;
        z->left->parent = z->right->parent = y;
        if (z == z->parent->left)
            z->parent->left = y;
        else
            z->parent->right = y;
    }
    efree(z);
    return data;
}

// The paths through node are one black short. A red node absorbs it at once by turning black;
// otherwise the shortage moves up or is settled by rotation.
static void rbrepair(struct rbtree *tree, struct rbnode *node)
{
    struct rbnode *sibling;

    while (node->color == black && node != rbfirst(tree)) {
        if (node == node->parent->left) {
            // The sibling is not nil, since its side has at least one more black. That also makes
            // the left-or-right test reliable when node is nil.
            sibling = node->parent->right;
            // A red sibling is rotated above the parent, giving node a black sibling for the cases
            // below.
            if (sibling->color == red) {
                sibling->color = black;
                node->parent->color = red;
                rotate_left(tree, node->parent);
                sibling = node->parent->right;
            }
            // With two black nephews, reddening the sibling evens both sides, and the shortage
            // passes to the parent.
            if (sibling->right->color == black && sibling->left->color == black) {
                sibling->color = red;
                node = node->parent;
            } else {
                if (sibling->right->color == black) {
                    sibling->left->color = black;
                    sibling->color = red;
                    rotate_right(tree, sibling);
                    sibling = node->parent->right;
                }
                // With 20 over 10 and 30, all black, and a red 40 under 30, deleting 10 rotates 30
                // to the top over black 20 and 40.
                sibling->color = node->parent->color;
                node->parent->color = black;
                sibling->right->color = black;
                rotate_left(tree, node->parent);
                // Moving to the real root ends the loop, as nothing is short any more.
                node = rbfirst(tree);
            }
        } else {
            sibling = node->parent->left;
            if (sibling->color == red) {
                sibling->color = black;
                node->parent->color = red;
                rotate_right(tree, node->parent);
                sibling = node->parent->left;
            }
            if (sibling->right->color == black && sibling->left->color == black) {
                sibling->color = red;
                node = node->parent;
            } else {
                if (sibling->left->color == black) {
                    sibling->right->color = black;
                    sibling->color = red;
                    rotate_left(tree, sibling);
                    sibling = node->parent->left;
                }
                sibling->color = node->parent->color;
                node->parent->color = black;
                sibling->left->color = black;
                rotate_right(tree, node->parent);
                node = rbfirst(tree);
            }
        }
    }
    node->color = black;
}
