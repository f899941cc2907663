/*
 * A fixed-capacity byte ring guarded by a mutex, with running totals of bytes written in and taken
 * out. Writes and reads copy in at most two pieces: one up to the end of the storage and one
 * wrapped to its start. Push and get_used report those pieces as pointers into the storage, so a
 * caller can see the bytes in place. The offsets and used keep (read_offset + used) % capacity ==
 * write_offset, which pop asserts. After a close, push and pop return -1, while the size, status,
 * total and get_used queries still answer.
 */
#include "p2p/util/circle_buffer.h"

#include "p2p/locked.h"
#include "p2p/p2p_assert.h"
#include "p2p/pool/pool_alloc.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

struct circle_buffer {
    std::vector<uint8_t> buffer;
    int32_t capacity = 0;
    // Bytes held, from 0 to capacity. When the ring is full, read_offset equals write_offset, so
    // only used tells full from empty.
    int32_t used = 0;
    int32_t read_offset = 0;
    int32_t write_offset = 0;
    int closed = 0;
    uint64_t total_in = 0;
    uint64_t total_out = 0;
    std::mutex mutex;
};

namespace
{

using Guard = std::lock_guard<std::mutex>;

// Fills whichever outputs are given. A zero-length piece is reported with a null pointer.
void report(uint8_t** ptr, int32_t* len, uint8_t* at, int32_t n)
{
    if (ptr != nullptr) {
        *ptr = n > 0 ? at : nullptr;
    }
    if (len != nullptr) {
        *len = n;
    }
}

} // namespace

circle_buffer* circle_buffer_create(int32_t capacity)
{
    // Capacity must be at least 1 because every offset is taken modulo capacity.
    if (capacity < 1) {
        return nullptr;
    }
    circle_buffer* ring = ravu_p2p_new<circle_buffer>();
    if (ring == nullptr) {
        return nullptr;
    }
    try {
        ring->buffer.resize(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
        ravu_p2p_delete(ring);
        return nullptr;
    }
    ring->capacity = capacity;
    return ring;
}

void circle_buffer_destroy(circle_buffer* ring)
{
    ravu_p2p_delete(ring);
}

int circle_buffer_push_back(circle_buffer* ring, const void* data, int32_t length, uint8_t** first,
                            int32_t* first_len, uint8_t** second, int32_t* second_len)
{
    if (ring == nullptr) {
        return 0;
    }
    Guard guard(ring->mutex);
    if (ring->closed != 0) {
        return -1;
    }
    // The outputs are reset only once the ring is known to be open, so a -1 return leaves them as
    // they were.
    report(first, first_len, nullptr, 0);
    report(second, second_len, nullptr, 0);
    if (data == nullptr || length < 1) {
        return 0;
    }
    const auto* src = static_cast<const uint8_t*>(data);
    // Bytes beyond the free room are dropped, and the return value is the count actually written.
    // Example: with capacity 8, read_offset 4, used 2 and write_offset 6, pushing 5 bytes gives
    // room 6 and n1 = min(5,6,2) = 2 at offsets 6..7. n2 = 5 - 2 = 3 goes to offsets 0..2, leaving
    // write_offset 3 and used 7.
    const int32_t room = ring->capacity - ring->used;
    const int32_t n1 = std::min({length, room, ring->capacity - ring->write_offset});
    const int32_t n2 = std::min(length, room) - n1;
    uint8_t* at1 = ring->buffer.data() + ring->write_offset;
    if (n1 > 0) {
        memcpy(at1, src, static_cast<size_t>(n1));
        // The reported pointers point into the ring's storage, so those bytes change once they are
        // popped and later written over.
        report(first, first_len, at1, n1);
    }
    if (n2 > 0) {
        memcpy(ring->buffer.data(), src + n1, static_cast<size_t>(n2));
        report(second, second_len, ring->buffer.data(), n2);
    }
    const int32_t written = n1 + n2;
    ring->write_offset = (ring->write_offset + written) % ring->capacity;
    ring->used += written;
    ring->total_in += static_cast<uint64_t>(written);
    return written;
}

int circle_buffer_pop_front(circle_buffer* ring, void* destination, int32_t length)
{
    if (ring == nullptr) {
        return 0;
    }
    Guard guard(ring->mutex);
    if (ring->closed != 0) {
        return -1;
    }
    if (length < 1) {
        return 0;
    }
    auto* dst = static_cast<uint8_t*>(destination);
    int32_t taken = 0;
    // At most two pieces are needed, since the held bytes wrap past the end of the storage at most
    // once.
    for (int piece = 0; piece < 2 && taken < length && ring->used > 0; ++piece) {
        const int32_t n = std::min({length - taken, ring->used, ring->capacity - ring->read_offset});
        // A null destination discards the bytes but still advances the ring.
        if (dst != nullptr) {
            memcpy(dst + taken, ring->buffer.data() + ring->read_offset, static_cast<size_t>(n));
        }
        ring->read_offset = (ring->read_offset + n) % ring->capacity;
        ring->used -= n;
        taken += n;
        RAVU_P2P_ASSERT((ring->read_offset + ring->used) % ring->capacity == ring->write_offset);
    }
    ring->total_out += static_cast<uint64_t>(taken);
    return taken;
}

int circle_buffer_get_used(circle_buffer* ring, uint8_t** first, int32_t* first_len, uint8_t** second,
                           int32_t* second_len)
{
    if (ring == nullptr) {
        return 0;
    }
    Guard guard(ring->mutex);
    // The first piece runs from read_offset to the end of the storage or of the data, and any rest
    // starts at offset 0.
    const int32_t n1 = std::min(ring->capacity - ring->read_offset, ring->used);
    report(first, first_len, ring->buffer.data() + ring->read_offset, n1);
    report(second, second_len, ring->buffer.data(), ring->used - n1);
    return ring->used;
}

int32_t circle_buffer_get_used_length(circle_buffer* ring)
{
    return ravu_p2p_locked(ring, int32_t{0}, [](circle_buffer& r) { return r.used; });
}

int32_t circle_buffer_get_free_size(circle_buffer* ring)
{
    return ravu_p2p_locked(ring, int32_t{0}, [](circle_buffer& r) { return r.capacity - r.used; });
}

void circle_buffer_close(circle_buffer* ring)
{
    // There is no waiter to wake; the flag only makes later push and pop calls return -1.
    ravu_p2p_locked(ring, 0, [](circle_buffer& r) { return r.closed = 1; });
}

int circle_buffer_get_status(circle_buffer* ring)
{
    return ravu_p2p_locked(ring, 0, [](circle_buffer& r) { return r.closed != 0 ? -1 : 0; });
}

uint64_t circle_buffer_get_total_bytes_in(circle_buffer* ring)
{
    return ravu_p2p_locked(ring, uint64_t{0}, [](circle_buffer& r) { return r.total_in; });
}

uint64_t circle_buffer_get_total_bytes_out(circle_buffer* ring)
{
    return ravu_p2p_locked(ring, uint64_t{0}, [](circle_buffer& r) { return r.total_out; });
}
