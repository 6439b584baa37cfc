/*
 * Puts the red-black tree through random, sorted and small hand-made workloads and checks both its
 * answers and its inner shape. check_tree looks at the two sentinels and then lets check_subtree
 * recurse over the real nodes, passing the value bounds down and the black height up. The tree
 * holds pointers to ints owned by the tests, so each test keeps its vector or locals in place
 * until rbdestroy, and identity can be checked by address.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/redblack.h"

namespace
{

int compare_ints(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Compares instead of subtracting, so distant ints cannot overflow; when x is not smaller, x >
    // y yields 1 for greater and 0 for equal.
    return x < y ? -1 : x > y;
}

/*
 * Walks the whole tree and checks every structural rule: sentinels black
 * and untouched, parent links, search order, no red node with a red child,
 * the same black height on every path. Returns the black height.
 */
int check_subtree(rbtree *t, rbnode *n, rbnode *parent, const int *lo, const int *hi, size_t *count)
{
    // A nil leaf counts as one black node, so a lone black node has height 2 and a lone red one
    // height 1.
    if (n == rbnil(t)) return 1;
    EXPECT_EQ(n->parent, parent);
    const int v = *static_cast<int *>(n->data);
    if (lo != nullptr) {
        // The bounds come from all ancestors, not just the parent: a 6 in the left subtree of 5
        // fails even if it sits correctly under a 3. They are strict, so a stored duplicate fails
        // too.
        EXPECT_LT(*lo, v);
    }
    if (hi != nullptr) {
        EXPECT_LT(v, *hi);
    }
    if (n->color == red) {
        EXPECT_EQ(n->left->color, black);
        EXPECT_EQ(n->right->color, black);
    }
    (*count)++;
    int lh = check_subtree(t, n->left, n, lo, static_cast<int *>(n->data), count);
    int rh = check_subtree(t, n->right, n, static_cast<int *>(n->data), hi, count);
    EXPECT_EQ(lh, rh);
    return lh + (n->color == black ? 1 : 0);
}

// The first real node hangs to the left of the root sentinel and has it as parent. On an empty
// tree rbfirst is nil, the recursion returns at once and the count stays 0.
size_t check_tree(rbtree *t)
{
    size_t count = 0;
    EXPECT_EQ(t->nil.color, black);
    EXPECT_EQ(t->root.color, black);
    EXPECT_EQ(t->nil.left, rbnil(t));
    EXPECT_EQ(t->nil.right, rbnil(t));
    EXPECT_EQ(t->root.right, rbnil(t));
    EXPECT_EQ(rbfirst(t)->color, black);
    check_subtree(t, rbfirst(t), rbroot(t), nullptr, nullptr, &count);
    return count;
}

int height(rbtree *t, rbnode *n)
{
    return n == rbnil(t) ? 0 : 1 + std::max(height(t, n->left), height(t, n->right));
}

int collect(void *v, void *cookie)
{
    static_cast<std::vector<int> *>(cookie)->push_back(*static_cast<int *>(v));
    return 0;
}

} // namespace

TEST(RedBlack, RandomInsertDeleteKeepsEveryInvariant)
{
    for (unsigned seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        std::vector<int> values(400);
        for (size_t i = 0; i < values.size(); i++)
            values[i] = static_cast<int>(i);
        rbtree *t = rbcreate(compare_ints);
        std::set<int> model;
        std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
        for (int step = 0; step < 1500; step++) {
            int *v = &values[pick(rng)];
            // About two steps in three insert. With 1500 steps over 400 values, many inserts meet
            // a value already present and many deletes miss, so both outcomes are exercised.
            if (rng() % 3 != 0) {
                rbnode *dup = rbinsert(t, v);
                // rbinsert returns null when it stored the value and the existing node when it did
                // not, which must agree with the model before the model is updated.
                EXPECT_EQ(dup != nullptr, model.count(*v) == 1);
                model.insert(*v);
            } else {
                rbnode *n = rbfind(t, v);
                ASSERT_EQ(n != nullptr, model.count(*v) == 1);
                if (n != nullptr) {
                    EXPECT_EQ(rbdelete(t, n), v);
                    model.erase(*v);
                }
            }
            ASSERT_EQ(check_tree(t), model.size()) << "seed " << seed << " step " << step;
            // The EXPECT checks inside check_tree do not end the test, so it stops here rather
            // than go on working with a broken tree.
            if (HasFailure()) return;
        }
        // x lives in the set, not in values, so this lookup can succeed only by comparing values,
        // not addresses.
        for (int x : model)
            EXPECT_NE(rbfind(t, &x), nullptr);
        rbdestroy(t, nullptr);
    }
}

TEST(RedBlack, AscendingInsertStaysBalancedAndWalksInOrder)
{
    const int n = 1000;
    // Sized up front: growing the vector later would move the ints and leave the tree with
    // dangling pointers.
    std::vector<int> values(n);
    rbtree *t = rbcreate(compare_ints);
    for (int i = 0; i < n; i++) {
        values[i] = i;
        ASSERT_EQ(rbinsert(t, &values[i]), nullptr);
    }
    // For 1000 nodes the bound is 2 * log2(1001), about 19.9, so a height of 19 passes; without
    // rebalancing, ascending input would make a chain of 1000.
    EXPECT_LE(height(t, rbfirst(t)), 2 * std::log2(n + 1));
    std::vector<int> seen;
    EXPECT_EQ(rbapply(t, collect, &seen, inorder), 0);
    EXPECT_EQ(seen, values);
    rbdestroy(t, nullptr);
}

TEST(RedBlack, DuplicateInsertReturnsStoredNodeAndLeavesTreeAlone)
{
    int a = 5, b = 5, c7 = 7;
    rbtree *t = rbcreate(compare_ints);
    ASSERT_EQ(rbinsert(t, &a), nullptr);
    ASSERT_EQ(rbinsert(t, &c7), nullptr);
    rbnode *dup = rbinsert(t, &b);
    ASSERT_NE(dup, nullptr);
    // a and b are both 5, so only the address tells that the first one stayed in the tree.
    EXPECT_EQ(dup->data, &a);
    EXPECT_EQ(check_tree(t), 2U);
    std::vector<int *> seen;
    rbapply(
        t,
        [](void *v, void *c) {
            static_cast<std::vector<int *> *>(c)->push_back(static_cast<int *>(v));
            return 0;
        },
        &seen, inorder);
    EXPECT_EQ(seen, (std::vector<int *>{&a, &c7}));
    rbdestroy(t, nullptr);
}

TEST(RedBlack, EmptyTree)
{
    int k = 1, calls = 0;
    rbtree *t = rbcreate(compare_ints);
    EXPECT_TRUE(rbisempty(t));
    EXPECT_EQ(rbfind(t, &k), nullptr);
    EXPECT_EQ(rbapply(
                  t,
                  [](void *, void *c) {
                      ++*static_cast<int *>(c);
                      return 0;
                  },
                  &calls, inorder),
              0);
    EXPECT_EQ(calls, 0);

    /* Deleting the only element leaves a usable empty tree. */
    ASSERT_EQ(rbinsert(t, &k), nullptr);
    EXPECT_EQ(rbdelete(t, rbfind(t, &k)), &k);
    EXPECT_TRUE(rbisempty(t));
    EXPECT_EQ(t->nil.color, black);
    ASSERT_EQ(rbinsert(t, &k), nullptr);
    EXPECT_EQ(check_tree(t), 1U);
    rbdestroy(t, nullptr);
}

TEST(RedBlack, NonZeroCallbackStopsTheWalkInEveryOrder)
{
    // Inserted in this order the values form a full tree of three levels under 4. In inorder and
    // postorder the first callback is for 1, at the bottom, so the stop must carry past the nodes
    // above it.
    std::vector<int> values{4, 2, 6, 1, 3, 5, 7};
    rbtree *t = rbcreate(compare_ints);
    for (int &v : values)
        rbinsert(t, &v);
    for (rbtraversal order : {preorder, inorder, postorder}) {
        int calls = 0;
        int rc = rbapply(
            t,
            [](void *, void *c) {
                ++*static_cast<int *>(c);
                return 7;
            },
            &calls, order);
        EXPECT_EQ(rc, 7);
        EXPECT_EQ(calls, 1);
    }
    rbdestroy(t, nullptr);
}

TEST(RedBlack, DeleteWithTwoChildrenKeepsTheRest)
{
    std::vector<int> values(63);
    rbtree *t = rbcreate(compare_ints);
    for (size_t i = 0; i < values.size(); i++) {
        values[i] = static_cast<int>(i);
        rbinsert(t, &values[i]);
    }
    /* The real root of a full tree has two children. */
    rbnode *root = rbfirst(t);
    ASSERT_NE(root->left, rbnil(t));
    ASSERT_NE(root->right, rbnil(t));
    // Which value ended up at the root depends on the rotations, so the returned pointer is what
    // tells which element to leave out below.
    int *gone = static_cast<int *>(rbdelete(t, root));
    EXPECT_EQ(check_tree(t), values.size() - 1);
    for (int &v : values) {
        if (&v != gone) {
            EXPECT_NE(rbfind(t, &v), nullptr) << v;
        }
    }
    EXPECT_EQ(rbfind(t, gone), nullptr);
    rbdestroy(t, nullptr);
}

// The destroy callback receives the element but no cookie, so it has to record into a variable
// outside the test.
static std::vector<int> destroyed;

TEST(RedBlack, DestroyCallsBackOncePerElementChildrenFirst)
{
    std::vector<int> values(31);
    rbtree *t = rbcreate(compare_ints);
    for (size_t i = 0; i < values.size(); i++) {
        values[i] = static_cast<int>(i);
        rbinsert(t, &values[i]);
    }
    /* Remember each element's parent element to check the order afterwards. */
    std::vector<int> parent_of(values.size(), -1);
    std::vector<rbnode *> stack{rbfirst(t)};
    while (!stack.empty()) {
        rbnode *n = stack.back();
        stack.pop_back();
        for (rbnode *c : {n->left, n->right}) {
            if (c != rbnil(t)) {
                // Each value equals its index, so the element itself serves as the index here and
                // in when. This must be gathered before rbdestroy, after which the nodes are gone.
                parent_of[*static_cast<int *>(c->data)] = *static_cast<int *>(n->data);
                stack.push_back(c);
            }
        }
    }
    destroyed.clear();
    rbdestroy(t, [](void *v) { destroyed.push_back(*static_cast<int *>(v)); });
    ASSERT_EQ(destroyed.size(), values.size());
    std::vector<size_t> when(values.size());
    for (size_t i = 0; i < destroyed.size(); i++)
        when[destroyed[i]] = i;
    for (size_t v = 0; v < values.size(); v++) {
        // The topmost element keeps -1 and has no parent to compare with.
        if (parent_of[v] >= 0) {
            EXPECT_LT(when[v], when[parent_of[v]]);
        }
    }
}
