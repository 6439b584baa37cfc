/*
 * Doubly linked lists in two forms, over any struct whose first two members
 * are the pointers  prev, next  (elements) or  first, last  (heads).
 *
 * Semi-circle list ("chain", no head): linked through next, the last
 * element's next is null and the FIRST element's prev points to the LAST
 * element. A lone element has prev == itself and next == null; prepare
 * every new element that way (list_init) before appending it anywhere.
 *
 * Tail queue (with head): first/last point to the ends, both null when
 * empty; first->prev and last->next are null.
 *
 * The functions take untyped pointers so that they serve every element
 * type; the macros below are typed through their arguments.
 */
#ifndef KELO_LIST_H
#define KELO_LIST_H

/* The layouts every element and head type begins with. */
struct list_proto {
    void *prev;
    void *next;
};

struct list_head_proto {
    void *first;
    void *last;
};

/* Makes chain vl the content of head vh (a null vl empties the head). */
void list2tq(void *vh, void *vl);
/* Appends chain vl2 to chain vl1. */
void list_append(void *vl1, void *vl2);
/* Appends chain vl (often one prepared element) to tail queue vh. */
void tq_append(void *vh, void *vl);
/* Unlinks element vl from vh; vl's own links are left as they were. */
void tq_remove(void *vh, void *vl);
/* Unlinks and returns the last element of vh, or null when empty. */
void *tq_pop(void *vh);

/*
 * Declares  struct NAME_list { struct NAME *first, *last; };  the head type
 * for elements of  struct NAME.
 */
#define TQ_DECLARE(n)                                                                              \
    struct n##_list {                                                                              \
        struct n *first;                                                                           \
        struct n *last;                                                                            \
    }

/* Head accessors. */
#define tq_init(h) ((h)->first = nullptr, (h)->last = nullptr)
#define tq_empty(h) ((h)->first == nullptr)
#define tq_first(h) ((h)->first)
#define tq_last(h) ((h)->last)

/* Walk a tail queue front to back / back to front; v is the element. */
#define tq_foreach_fwd(h, v) for ((v) = (h)->first; (v) != nullptr; (v) = (v)->next)
#define tq_foreach_rev(h, v) for ((v) = (h)->last; (v) != nullptr; (v) = (v)->prev)

/* Element accessors and preparation as a one-element chain. */
#define list_init(e) ((e)->prev = (e), (e)->next = nullptr)
#define list_next(e) ((e)->next)
#define list_prev(e) ((e)->prev)
#define list_more(e) ((e)->next != nullptr)

#endif
