// Slab pool: equal-sized objects carved from slabs, so per-packet allocations
// on the media path never reach the system heap. Each slab is its own page
// mapping, and a block is first written when it is first handed out: pages of
// blocks never used stay untouched. The pool's first slab is its floor and is
// kept until the pool is destroyed; any other slab goes back to the system as
// soon as its last object returns, so a burst (a key frame) leaves no peak
// behind.
#pragma once

#include "base/util/ravu_list.h"

#include <cstdint>
#include <mutex>

struct ravu_mem_slab;

struct ravu_mem_pool {
    LIST_HEAD slabs; // every slab held, oldest first: the oldest with room serves
    std::mutex mutex;
    int32_t used;        // objects handed out
    int32_t total;       // objects the held slabs can hold
    int32_t carved;      // blocks of the held slabs ever handed out (their pages touched)
    uint32_t block_size; // object plus block head, a multiple of 8
    uint32_t blocks_per_slab;
    uint32_t slab_size; // a multiple of 4096
    uint32_t object_size;
};

// A pool for objects of object_size bytes whose slabs hold at least count of
// them. No slab is made yet. Null when out of memory or for a zero size/count.
ravu_mem_pool* ravu_mem_pool_create(uint32_t object_size, uint32_t count);

// Frees every slab and the pool. Objects still handed out become invalid.
void ravu_mem_pool_destroy(ravu_mem_pool* pool);

// One object (8-aligned, object_size bytes) or null.
void* ravu_mem_cache_alloc(ravu_mem_pool* pool);

// Returns an object to the slab it came from.
void ravu_mem_cache_free(void* object);

// Block size for an object size: object plus block head, rounded up to 8.
uint32_t ravu_mem_pool_adjsize(uint32_t object_size);
// Slab size for count blocks of block_size: with the slab head, rounded up to 4096.
uint64_t ravu_mem_pool_getslabsize(uint32_t count, uint32_t block_size);
