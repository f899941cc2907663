/*
 * Allocates, frees and reshapes packet buffers. Each mbuf is one slab-pool object: the record,
 * then its byte buffer, with data moving inside it as headers are added or stripped. Budgeted
 * allocations take the queue's mutex, check used_bytes against max_bytes and add a fixed charge.
 * ravu_mbuf_free subtracts that charge under the same mutex before the pool's lock is taken. The
 * reshaping calls only move data and len, and never lock.
 */
#include "p2p/pool/mbuf.h"

#include <cstring>

namespace
{

using Guard = std::lock_guard<std::mutex>;

// Takes an object from the queue's pool and lays the mbuf out in it. The
// caller holds the queue's mutex (queue before pool).
ravu_mbuf* take_from_pool(ravu_mbuf_queue* queue, int32_t size, int32_t headroom, uint32_t flags)
{
    // A pool whose objects hold no more than the record leaves no buffer, so it is refused.
    // Capacity is what remains after the record: 1568 for objects of RAVU_MBUF_POOL_OBJECT_SIZE.
    if (queue->pool == nullptr || queue->pool->object_size <= sizeof(ravu_mbuf)) {
        return nullptr;
    }
    const auto capacity = static_cast<int64_t>(queue->pool->object_size - sizeof(ravu_mbuf));
    if (size > capacity) {
        return nullptr;
    }
    auto* m = static_cast<ravu_mbuf*>(ravu_mem_cache_alloc(queue->pool));
    if (m == nullptr) {
        return nullptr;
    }
    INIT_LIST_HEAD(&m->link);
    m->queue = queue;
    m->head = reinterpret_cast<uint8_t*>(m + 1);
    // Example: size 100 with headroom 40 puts data 40 bytes into the buffer with len 60, so
    // prepend can later claim those 40 bytes.
    m->data = m->head + headroom;
    m->len = size - headroom;
    m->size = RAVU_MBUF_ACCOUNT_SIZE;
    m->flags = flags;
    m->capacity = static_cast<int32_t>(capacity);
    return m;
}

bool bad_sizes(ravu_mbuf_queue* queue, int32_t size, int32_t headroom)
{
    return queue == nullptr || size < 0 || headroom < 0 || headroom > size;
}

ravu_mbuf* alloc_budgeted(ravu_mbuf_queue* queue, int32_t size, int32_t headroom)
{
    Guard guard(queue->mutex);
    // The check uses the balance before this mbuf, so the total may pass max_bytes by up to one
    // charge. With max 4000 and 3200 used, the call succeeds and leaves 4800.
    if (queue->used_bytes >= queue->max_bytes) {
        return nullptr;
    }
    ravu_mbuf* m = take_from_pool(queue, size, headroom, 0);
    if (m != nullptr) {
        queue->used_bytes += RAVU_MBUF_ACCOUNT_SIZE;
    }
    return m;
}

} // namespace

ravu_mbuf* ravu_mbuf_alloc(ravu_mbuf_queue* queue, int32_t size, int32_t headroom)
{
    if (bad_sizes(queue, size, headroom)) {
        return nullptr;
    }
    return alloc_budgeted(queue, size, headroom);
}

ravu_mbuf* ravu_mbuf_alloc_unlimited(ravu_mbuf_queue* queue, int32_t size, int32_t headroom)
{
    if (bad_sizes(queue, size, headroom)) {
        return nullptr;
    }
    Guard guard(queue->mutex);
    return take_from_pool(queue, size, headroom, RAVU_MBUF_F_UNLIMITED);
}

ravu_mbuf* ravu_mbuf_alloc_withdata(ravu_mbuf_queue* queue, int32_t size, int32_t headroom, int32_t reserve,
                                    const void* source, int32_t source_len)
{
    if (bad_sizes(queue, size, headroom) || source_len < 0 || reserve < 0 || size - headroom < source_len ||
        size - headroom < reserve) {
        return nullptr;
    }
    ravu_mbuf* m = alloc_budgeted(queue, size, headroom);
    if (m == nullptr) {
        return nullptr;
    }
    // The checks above keep both source_len and reserve within size - headroom, so the copy stays
    // inside the buffer.
    m->len = size - headroom - reserve;
    if (source != nullptr && source_len > 0) {
        memcpy(m->data, source, static_cast<size_t>(source_len));
    }
    return m;
}

void ravu_mbuf_free(ravu_mbuf* mbuf)
{
    if (mbuf == nullptr) {
        return;
    }
    ravu_mbuf_queue* owner = mbuf->queue;
    Guard guard(owner->mutex);
    // Unlimited mbufs were never charged, so only budgeted ones give their RAVU_MBUF_ACCOUNT_SIZE
    // back to the owning queue.
    if ((mbuf->flags & RAVU_MBUF_F_UNLIMITED) == 0) {
        owner->used_bytes -= mbuf->size;
    }
    ravu_mem_cache_free(mbuf);
}

uint8_t* ravu_mbuf_prepend(ravu_mbuf* mbuf, int32_t n)
{
    if (mbuf == nullptr || n < 0 || mbuf->data - mbuf->head < n) {
        return nullptr;
    }
    mbuf->data -= n;
    mbuf->len += n;
    return mbuf->data;
}

uint8_t* ravu_mbuf_append(ravu_mbuf* mbuf, int32_t n)
{
    if (mbuf == nullptr || n < 0) {
        return nullptr;
    }
    // Room after the valid data is capacity minus the head room in front of data and minus len.
    // The call returns data, not the new tail, so new bytes go at data plus the old len.
    const int64_t room = mbuf->capacity - (mbuf->data - mbuf->head) - int64_t{mbuf->len};
    if (n > room) {
        return nullptr;
    }
    mbuf->len += n;
    return mbuf->data;
}

uint8_t* ravu_mbuf_adj(ravu_mbuf* mbuf, int32_t n)
{
    if (mbuf == nullptr || n < 0 || mbuf->len < n) {
        return nullptr;
    }
    mbuf->data += n;
    mbuf->len -= n;
    return mbuf->data;
}

uint8_t* ravu_mbuf_trim(ravu_mbuf* mbuf, int32_t n)
{
    if (mbuf == nullptr || n < 0 || mbuf->len < n) {
        return nullptr;
    }
    mbuf->len -= n;
    return mbuf->data;
}
