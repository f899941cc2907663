// A circular doubly linked list threaded through the records themselves, so the
// pools and queues never allocate to link an element. A node that is in no list
// is linked to itself.
#pragma once

struct ravu_p2p_list {
    ravu_p2p_list* next;
    ravu_p2p_list* prev;
};

inline void ravu_p2p_list_init(ravu_p2p_list* node)
{
    node->next = node;
    node->prev = node;
}

inline bool ravu_p2p_list_empty(const ravu_p2p_list* head)
{
    return head->next == head;
}

inline void ravu_p2p_list_insert_after(ravu_p2p_list* pos, ravu_p2p_list* node)
{
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}

inline void ravu_p2p_list_push_front(ravu_p2p_list* head, ravu_p2p_list* node)
{
    ravu_p2p_list_insert_after(head, node);
}

inline void ravu_p2p_list_push_back(ravu_p2p_list* head, ravu_p2p_list* node)
{
    ravu_p2p_list_insert_after(head->prev, node);
}

inline void ravu_p2p_list_erase(ravu_p2p_list* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    ravu_p2p_list_init(node);
}

// Moves every element of from (in order) to the tail of to; from ends empty.
inline void ravu_p2p_list_splice_back(ravu_p2p_list* to, ravu_p2p_list* from)
{
    if (ravu_p2p_list_empty(from)) {
        return;
    }
    ravu_p2p_list* first = from->next;
    ravu_p2p_list* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    ravu_p2p_list_init(from);
}
