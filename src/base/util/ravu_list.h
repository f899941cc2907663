// Intrusive circular doubly linked list and singly linked hash list. Nodes are
// embedded in the caller's records; nothing here locks (the owner does).
#pragma once

#include <cstddef>

typedef struct ravu_list_head {
    struct ravu_list_head* next;
    struct ravu_list_head* prev;
} LIST_HEAD;

typedef struct ravu_hlist_node {
    struct ravu_hlist_node* next;
    struct ravu_hlist_node** pprev; // the previous node's next, or the head's first; 0 when unhashed
} HLIST_NODE;

typedef struct {
    HLIST_NODE* first;
} HLIST_HEAD;

// The record holding `ptr`, a pointer to its `member` node.
#define ravu_list_entry(ptr, type, member)                                                                   \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

#define ravu_list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
// Safe against removal of pos.
#define ravu_list_for_each_safe(pos, n, head)                                                                \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)
#define ravu_hlist_for_each(pos, head) for ((pos) = (head)->first; (pos) != nullptr; (pos) = (pos)->next)

inline void INIT_LIST_HEAD(LIST_HEAD* list)
{
    list->next = list;
    list->prev = list;
}

inline bool ravu_list_empty(const LIST_HEAD* head)
{
    return head->next == head;
}

inline void ravu_list_link(LIST_HEAD* node, LIST_HEAD* prev, LIST_HEAD* next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// At the front: right after head.
inline void ravu_list_add(LIST_HEAD* node, LIST_HEAD* head)
{
    ravu_list_link(node, head, head->next);
}

// At the back: right before head.
inline void ravu_list_add_tail(LIST_HEAD* node, LIST_HEAD* head)
{
    ravu_list_link(node, head->prev, head);
}

// Moves every node of list to the front of head; list itself is left as it was.
inline void ravu_list_splice(const LIST_HEAD* list, LIST_HEAD* head)
{
    if (ravu_list_empty(list)) {
        return;
    }
    LIST_HEAD* first = list->next;
    LIST_HEAD* last = list->prev;
    LIST_HEAD* at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
}

// Unlinks; the entry's own links are left as they were.
inline void ravu_list_del(LIST_HEAD* entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
}

inline void ravu_list_del_init(LIST_HEAD* entry)
{
    ravu_list_del(entry);
    INIT_LIST_HEAD(entry);
}

inline void ravu_init_hlist_node(HLIST_NODE* n)
{
    n->next = nullptr;
    n->pprev = nullptr;
}

inline bool ravu_hlist_unhashed(const HLIST_NODE* n)
{
    return n->pprev == nullptr;
}

inline bool ravu_hlist_empty(const HLIST_HEAD* h)
{
    return h->first == nullptr;
}

// Unlinks; the links of n are left as they were.
inline void ravu_hlist_del(HLIST_NODE* n)
{
    HLIST_NODE* next = n->next;
    HLIST_NODE** pprev = n->pprev;
    *pprev = next;
    if (next != nullptr) {
        next->pprev = pprev;
    }
}

inline void ravu_hlist_del_init(HLIST_NODE* n)
{
    if (!ravu_hlist_unhashed(n)) {
        ravu_hlist_del(n);
        ravu_init_hlist_node(n);
    }
}

inline void ravu_hlist_add_head(HLIST_NODE* n, HLIST_HEAD* h)
{
    HLIST_NODE* first = h->first;
    n->next = first;
    if (first != nullptr) {
        first->pprev = &n->next;
    }
    h->first = n;
    n->pprev = &h->first;
}

// n goes right before next (which must be hashed).
inline void ravu_hlist_add_before(HLIST_NODE* n, HLIST_NODE* next)
{
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    *(n->pprev) = n;
}

// next goes right after n (which must be hashed).
inline void ravu_hlist_add_after(HLIST_NODE* n, HLIST_NODE* next)
{
    next->next = n->next;
    n->next = next;
    next->pprev = &n->next;
    if (next->next != nullptr) {
        next->next->pprev = &next->next;
    }
}
