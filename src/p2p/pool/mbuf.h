// Packet buffers with head room (ravu_mbuf), taken from a slab pool and
// charged against the byte budget of the queue they are allocated from
// (ravu_mbuf_queue). A budgeted mbuf always counts RAVU_MBUF_ACCOUNT_SIZE
// bytes, whatever it holds.
#pragma once

#include "base/util/ravu_list.h"
#include "p2p/pool/slab_pool.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

struct ravu_mbuf_queue;

struct ravu_mbuf {
    LIST_HEAD link;         // first member; self-linked when in no queue
    ravu_mbuf_queue* queue; // the queue it was allocated from
    uint8_t* head;          // start of the buffer
    uint8_t* data;          // start of the valid data
    int32_t len;            // valid bytes at data
    int32_t size;           // RAVU_MBUF_ACCOUNT_SIZE: what the budget counts
    uint32_t flags;         // RAVU_MBUF_F_UNLIMITED: allocated outside the budget
    int32_t capacity;       // bytes of the buffer behind the record
};

enum : int32_t {
    RAVU_MBUF_ACCOUNT_SIZE = 1600,
    RAVU_MBUF_CAPACITY = 1568, // head room plus data never exceed this
};
enum : uint32_t { RAVU_MBUF_F_UNLIMITED = 1u };

// The object size of a slab pool that backs mbufs: the record plus a buffer of
// RAVU_MBUF_CAPACITY bytes.
constexpr uint32_t RAVU_MBUF_POOL_OBJECT_SIZE = sizeof(ravu_mbuf) + RAVU_MBUF_CAPACITY;

struct ravu_mbuf_queue {
    LIST_HEAD list;
    std::mutex mutex; // taken before the pool's mutex
    int32_t used_bytes;
    int32_t max_bytes;
    ravu_mem_pool* pool;
    int closed;
    uint64_t total_in;
    uint64_t total_out;
};

ravu_mbuf_queue* ravu_mbuf_queue_create(int32_t max_bytes, ravu_mem_pool* pool);
void ravu_mbuf_queue_destroy(ravu_mbuf_queue* queue);

// size is head room plus data; null when headroom > size, size exceeds the
// buffer, the budget is spent, or the pool gives nothing.
ravu_mbuf* ravu_mbuf_alloc(ravu_mbuf_queue* queue, int32_t size, int32_t headroom);
// The same outside the budget (never refused for the budget, never counted).
ravu_mbuf* ravu_mbuf_alloc_unlimited(ravu_mbuf_queue* queue, int32_t size, int32_t headroom);
// Budgeted alloc with len = size - headroom - reserve, source copied to data.
ravu_mbuf* ravu_mbuf_alloc_withdata(ravu_mbuf_queue* queue, int32_t size, int32_t headroom, int32_t reserve,
                                    const void* source, int32_t source_len);
void ravu_mbuf_free(ravu_mbuf* mbuf);

// Moves of data and len only; no lock (one owner at a time). Null on refusal.
uint8_t* ravu_mbuf_prepend(ravu_mbuf* mbuf, int32_t n);
uint8_t* ravu_mbuf_append(ravu_mbuf* mbuf, int32_t n);
uint8_t* ravu_mbuf_adj(ravu_mbuf* mbuf, int32_t n);
uint8_t* ravu_mbuf_trim(ravu_mbuf* mbuf, int32_t n);

int ravu_mbuf_queue_push(ravu_mbuf_queue* queue, ravu_mbuf* mbuf);
ravu_mbuf* ravu_mbuf_queue_pop(ravu_mbuf_queue* queue);
// Copies up to n bytes of the first mbuf; a fully read mbuf is freed.
// -1 closed, 0 empty, else the bytes copied.
int ravu_mbuf_queue_recv(ravu_mbuf_queue* queue, void* buffer, int32_t n);
int ravu_mbuf_queue_isempty(ravu_mbuf_queue* queue);
void ravu_mbuf_queue_close(ravu_mbuf_queue* queue);
int ravu_mbuf_queue_get_status(ravu_mbuf_queue* queue);
uint64_t ravu_mbuf_queue_get_total_bytes_in(ravu_mbuf_queue* queue);
uint64_t ravu_mbuf_queue_get_total_bytes_out(ravu_mbuf_queue* queue);
int32_t ravu_mbuf_queue_get_free_size(ravu_mbuf_queue* queue);
// Bytes held beyond the first 200 budgeted mbufs (0 below that).
int32_t ravu_mbuf_queue_get_used_size(ravu_mbuf_queue* queue);
