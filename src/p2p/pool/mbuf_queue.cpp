/*
 * Keeps a FIFO of mbufs per queue under the queue's mutex and counts the payload bytes that go in
 * and out. push appends at the tail, pop hands the head mbuf to the caller, and recv copies from
 * the head, freeing an mbuf once it is fully read. A closed queue refuses push, pop and recv, and
 * reads as empty. The small getters each read one field under the mutex through ravu_p2p_locked.
 */
#include "p2p/locked.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/pool_alloc.h"

#include <algorithm>
#include <cstring>

namespace
{

using Guard = std::lock_guard<std::mutex>;

// Bytes of the first 200 budgeted mbufs, which the used-size report leaves out.
constexpr int32_t kUsedSizeAllowance = 200 * RAVU_MBUF_ACCOUNT_SIZE;

// This cast is valid only because link is the first member of ravu_mbuf.
ravu_mbuf* mbuf_of(LIST_HEAD* link)
{
    return reinterpret_cast<ravu_mbuf*>(link);
}

} // namespace

ravu_mbuf_queue* ravu_mbuf_queue_create(int32_t max_bytes, ravu_mem_pool* pool)
{
    ravu_mbuf_queue* q = ravu_p2p_new<ravu_mbuf_queue>();
    if (q == nullptr) {
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->used_bytes = 0;
    q->max_bytes = max_bytes;
    q->pool = pool;
    q->closed = 0;
    q->total_in = 0;
    q->total_out = 0;
    return q;
}

void ravu_mbuf_queue_destroy(ravu_mbuf_queue* queue)
{
    if (queue == nullptr) {
        return;
    }
    {
        Guard guard(queue->mutex);
        queue->closed = 1;
        while (!ravu_list_empty(&queue->list)) {
            ravu_mbuf* m = mbuf_of(queue->list.next);
            ravu_list_del_init(&m->link);
            // Queued mbufs go straight back to their slab pool without passing through
            // ravu_mbuf_free.
            ravu_mem_cache_free(m);
        }
        queue->pool = nullptr;
    }
    ravu_p2p_delete(queue);
}

int ravu_mbuf_queue_push(ravu_mbuf_queue* queue, ravu_mbuf* mbuf)
{
    if (queue == nullptr || mbuf == nullptr) {
        return -1;
    }
    Guard guard(queue->mutex);
    if (queue->closed != 0) {
        return -1;
    }
    ravu_list_add_tail(&mbuf->link, &queue->list);
    // A negative len is counted as 0 bytes.
    queue->total_in += static_cast<uint64_t>(std::max(mbuf->len, 0));
    return 0;
}

ravu_mbuf* ravu_mbuf_queue_pop(ravu_mbuf_queue* queue)
{
    if (queue == nullptr) {
        return nullptr;
    }
    Guard guard(queue->mutex);
    if (queue->closed != 0 || ravu_list_empty(&queue->list)) {
        return nullptr;
    }
    ravu_mbuf* m = mbuf_of(queue->list.next);
    ravu_list_del_init(&m->link);
    queue->total_out += static_cast<uint64_t>(std::max(m->len, 0));
    return m;
}

int ravu_mbuf_queue_recv(ravu_mbuf_queue* queue, void* buffer, int32_t n)
{
    if (queue == nullptr || (buffer == nullptr && n > 0)) {
        return -1;
    }
    n = std::max(n, 0);
    ravu_mbuf* done = nullptr;
    int copied = 0;
    {
        Guard guard(queue->mutex);
        if (queue->closed != 0) {
            return -1;
        }
        if (ravu_list_empty(&queue->list)) {
            return 0;
        }
        ravu_mbuf* m = mbuf_of(queue->list.next);
        // Example: with len 100 and n 40, 40 bytes are copied and data moves forward 40. That
        // leaves len 60 at the head for the next call.
        if (m->len > n) {
            memcpy(buffer, m->data, static_cast<size_t>(n));
            ravu_mbuf_adj(m, n);
            copied = n;
        } else {
            // An mbuf with len 0 is still unlinked and freed, and the call returns 0, just as it
            // does for an empty queue.
            copied = m->len;
            if (copied > 0) {
                memcpy(buffer, m->data, static_cast<size_t>(copied));
            }
            ravu_list_del_init(&m->link);
            // Freed after this mutex is released: the mbuf may be charged to
            // another queue, whose mutex must not nest inside this one.
            done = m;
        }
        queue->total_out += static_cast<uint64_t>(copied);
    }
    // ravu_mbuf_free returns at once for null, which is the partial-read case.
    ravu_mbuf_free(done);
    return copied;
}

int ravu_mbuf_queue_isempty(ravu_mbuf_queue* queue)
{
    return ravu_p2p_locked(
        queue, 1, [](ravu_mbuf_queue& q) { return q.closed != 0 || ravu_list_empty(&q.list) ? 1 : 0; });
}

void ravu_mbuf_queue_close(ravu_mbuf_queue* queue)
{
    ravu_p2p_locked(queue, 0, [](ravu_mbuf_queue& q) { return q.closed = 1; });
}

int ravu_mbuf_queue_get_status(ravu_mbuf_queue* queue)
{
    return ravu_p2p_locked(queue, -1, [](ravu_mbuf_queue& q) { return q.closed != 0 ? -1 : 0; });
}

uint64_t ravu_mbuf_queue_get_total_bytes_in(ravu_mbuf_queue* queue)
{
    return ravu_p2p_locked(queue, uint64_t{0}, [](ravu_mbuf_queue& q) { return q.total_in; });
}

uint64_t ravu_mbuf_queue_get_total_bytes_out(ravu_mbuf_queue* queue)
{
    return ravu_p2p_locked(queue, uint64_t{0}, [](ravu_mbuf_queue& q) { return q.total_out; });
}

int32_t ravu_mbuf_queue_get_free_size(ravu_mbuf_queue* queue)
{
    // The result can be negative, because a budgeted allocation is checked before its charge is
    // added: max 4000 with 4800 used gives -800.
    return ravu_p2p_locked(queue, int32_t{0}, [](ravu_mbuf_queue& q) { return q.max_bytes - q.used_bytes; });
}

int32_t ravu_mbuf_queue_get_used_size(ravu_mbuf_queue* queue)
{
    // Example: 201 budgeted mbufs hold 321600 bytes, reported as 1600; 200 or fewer report 0.
    return ravu_p2p_locked(queue, int32_t{0},
                           [](ravu_mbuf_queue& q) { return std::max(q.used_bytes - kUsedSizeAllowance, 0); });
}
