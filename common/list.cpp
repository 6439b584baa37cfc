/*
 * List operations over the list_proto / list_head_proto layouts; see list.h
 * for the two list forms.
 */
#include "common/list.h"

namespace
{
list_proto *elem(void *v)
{
    return static_cast<list_proto *>(v);
}
list_head_proto *head(void *v)
{
    return static_cast<list_head_proto *>(v);
}
} // namespace

void list2tq(void *vh, void *vl)
{
    list_head_proto *h = head(vh);
    if (vl == nullptr) {
        h->first = h->last = nullptr;
        return;
    }
    list_proto *l = elem(vl);
    h->first = l;
    // The first element's prev is the only link to the chain's tail, so it must be read before it
    // is cleared to mark the queue's front.
    h->last = l->prev;
    l->prev = nullptr;
}

void list_append(void *vl1, void *vl2)
{
    list_proto *l1 = elem(vl1);
    list_proto *l2 = elem(vl2);
    // Saved before l2->prev is overwritten. Joining A-B and C-D: tail is D, then B->next is C,
    // C->prev is B and A->prev is D.
    void *tail = l2->prev;

    elem(l1->prev)->next = l2;
    l2->prev = l1->prev;
    l1->prev = tail;
}

void tq_append(void *vh, void *vl)
{
    list_head_proto *h = head(vh);
    list_proto *l = elem(vl);
    void *tail = l->prev;

    if (h->first == nullptr)
        h->first = l;
    else
        elem(h->last)->next = l;
    // On an empty queue last is still null here, which gives the new front the null prev it needs.
    l->prev = h->last;
    h->last = tail;
}

void tq_remove(void *vh, void *vl)
{
    list_head_proto *h = head(vh);
    list_proto *l = elem(vl);

    if (h->first == l && h->last == l) {
        h->first = h->last = nullptr;
    } else if (h->first == l) {
        h->first = l->next;
        elem(h->first)->prev = nullptr;
    } else if (h->last == l) {
        h->last = l->prev;
        elem(h->last)->next = nullptr;
    } else {
        elem(l->prev)->next = l->next;
        elem(l->next)->prev = l->prev;
    }
}

// The returned element keeps its old prev, so run list_init on it before appending it again;
// tq_append would take that prev as the chain's tail.
void *tq_pop(void *vh)
{
    list_head_proto *h = head(vh);
    void *last = h->last;

    if (last == nullptr) return nullptr;
    if (h->first == last) {
        h->first = h->last = nullptr;
    } else {
        h->last = elem(last)->prev;
        elem(h->last)->next = nullptr;
    }
    return last;
}
