/*
 * Checks the intrusive list macros in their two forms: a headless chain, whose first element's
 * prev points to the last, and a queue with a head, whose first prev is null. Elements start as
 * one-element chains, are joined with list_append, and enter a queue through list2tq or tq_append.
 * After changes the tests walk the queue in both directions, because a wrong prev link would not
 * show in a forward walk.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/list.h"

namespace
{

struct item {
    item *prev;
    item *next;
    int value;
};
// Provides item_list, the head type used below, for elements linked through their own prev and
// next.
TQ_DECLARE(item);

/* Three prepared elements chained into one semi-circle list. */
struct fixture {
    // The elements live inside the fixture and the links point straight at them, so nothing is
    // freed and the fixture must not be copied.
    item e[4];
    item_list head;
    fixture()
    {
        for (int i = 0; i < 4; i++) {
            e[i].value = i + 1;
            // Makes the element a chain of its own, with prev pointing to itself; joining relies
            // on that.
            list_init(&e[i]);
        }
        tq_init(&head);
    }
};

std::vector<int> forward(item_list *h)
{
    std::vector<int> v;
    item *it;
    tq_foreach_fwd(h, it) v.push_back(it->value);
    return v;
}

std::vector<int> backward(item_list *h)
{
    std::vector<int> v;
    item *it;
    tq_foreach_rev(h, it) v.push_back(it->value);
    return v;
}

TEST(List, ChainsBecomeQueues)
{
    fixture f;
    EXPECT_EQ(f.e[0].prev, &f.e[0]);
    list_append(&f.e[0], &f.e[1]);
    EXPECT_EQ(f.e[0].prev, &f.e[1]); /* the first element's prev is the last */
    list_append(&f.e[2], &f.e[3]);
    // The second chain's last element, e[3], becomes the last of the whole, so e[0].prev moves
    // from e[1] to e[3].
    list_append(&f.e[0], &f.e[2]); /* chain onto chain */
    EXPECT_EQ(f.e[0].prev, &f.e[3]);

    list2tq(&f.head, &f.e[0]);
    EXPECT_EQ(tq_first(&f.head), &f.e[0]);
    EXPECT_EQ(tq_last(&f.head), &f.e[3]);
    // The head now records the last element, so the first one's prev is cleared, which ends a
    // reverse walk.
    EXPECT_EQ(f.e[0].prev, nullptr);
    EXPECT_EQ(forward(&f.head), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(backward(&f.head), (std::vector<int>{4, 3, 2, 1}));

    // A null chain empties the queue, whatever it held.
    list2tq(&f.head, nullptr);
    EXPECT_TRUE(tq_empty(&f.head));
    EXPECT_EQ(tq_last(&f.head), nullptr);
}

TEST(List, AppendToQueue)
{
    fixture f;
    tq_append(&f.head, &f.e[0]);
    EXPECT_EQ(forward(&f.head), (std::vector<int>{1}));
    EXPECT_EQ(f.e[0].prev, nullptr);
    list_append(&f.e[1], &f.e[2]);
    tq_append(&f.head, &f.e[1]); /* a two-element chain */
    EXPECT_EQ(tq_last(&f.head), &f.e[2]);
    // Inside its chain e[1].prev pointed to e[2]; on joining the queue it has to point to the old
    // last element instead.
    EXPECT_EQ(f.e[1].prev, &f.e[0]);
    EXPECT_EQ(forward(&f.head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(backward(&f.head), (std::vector<int>{3, 2, 1}));
}

TEST(List, Remove)
{
    // remove is an array index, while left holds values, which are one higher: removing index 0
    // leaves 2 and 3.
    struct {
        int remove;
        std::vector<int> left;
    } cases[] = {{0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}}};
    for (const auto &c : cases) {
        fixture f;
        for (int i = 0; i < 3; i++)
            tq_append(&f.head, &f.e[i]);
        tq_remove(&f.head, &f.e[c.remove]);
        EXPECT_EQ(forward(&f.head), c.left) << c.remove;
        std::vector<int> rev(c.left.rbegin(), c.left.rend());
        EXPECT_EQ(backward(&f.head), rev) << c.remove;
        EXPECT_EQ(tq_first(&f.head)->prev, nullptr);
        EXPECT_EQ(tq_last(&f.head)->next, nullptr);
    }

    // A sole element is both first and last, so removing it must reset both ends of the head.
    fixture f;
    tq_append(&f.head, &f.e[0]);
    tq_remove(&f.head, &f.e[0]);
    EXPECT_TRUE(tq_empty(&f.head));
    EXPECT_EQ(tq_last(&f.head), nullptr);
}

TEST(List, PopFromTheEnd)
{
    fixture f;
    EXPECT_EQ(tq_pop(&f.head), nullptr);
    for (int i = 0; i < 3; i++)
        tq_append(&f.head, &f.e[i]);
    // Elements come off in reverse order of appending, and the new last one must lose its next
    // link.
    EXPECT_EQ(tq_pop(&f.head), &f.e[2]);
    EXPECT_EQ(tq_last(&f.head)->next, nullptr);
    EXPECT_EQ(tq_pop(&f.head), &f.e[1]);
    EXPECT_EQ(tq_pop(&f.head), &f.e[0]);
    EXPECT_TRUE(tq_empty(&f.head));
    // Popping the last element leaves a queue that again answers null, as at the start.
    EXPECT_EQ(tq_pop(&f.head), nullptr);
}

} // namespace
