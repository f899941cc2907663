// A small intrusive doubly linked list: each element carries its own `prev` and
// `next` links, so a queue node costs one allocation and unlinks in constant time.
// The list never owns its elements.
#pragma once

template <typename T> class IntrusiveList
{
public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }
    T* back() const { return tail_; }
    static T* next(const T* node) { return node->next; }

    void push_back(T* node)
    {
        node->next = nullptr;
        node->prev = tail_;
        if (tail_ != nullptr) {
            tail_->next = node;
        } else {
            head_ = node;
        }
        tail_ = node;
    }

    void push_front(T* node)
    {
        node->prev = nullptr;
        node->next = head_;
        if (head_ != nullptr) {
            head_->prev = node;
        } else {
            tail_ = node;
        }
        head_ = node;
    }

    void unlink(T* node)
    {
        if (node->prev != nullptr) {
            node->prev->next = node->next;
        } else {
            head_ = node->next;
        }
        if (node->next != nullptr) {
            node->next->prev = node->prev;
        } else {
            tail_ = node->prev;
        }
        node->prev = nullptr;
        node->next = nullptr;
    }

    T* pop_front()
    {
        T* node = head_;
        if (node != nullptr) {
            unlink(node);
        }
        return node;
    }

    template <typename Pred> T* find_if(Pred pred) const
    {
        for (T* node = head_; node != nullptr; node = node->next) {
            if (pred(*node)) {
                return node;
            }
        }
        return nullptr;
    }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};
