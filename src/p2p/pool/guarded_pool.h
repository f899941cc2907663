// Fixed-count pool of equal blocks in one allocation. Each block sits behind a
// node head carrying two guard words, checked on every hand-out and return, so
// an overrun into a neighbour is caught at the next pool operation. The block
// returned last is handed out first. A block's head is first written when the
// block before it is handed out, so the pages of blocks never used stay
// untouched.
#pragma once

#include <cstdint>

struct ravu_p2p_memory_pool;

enum : uint32_t {
    RAVU_P2P_POOL_PREFIX = 0x12345678u,
    RAVU_P2P_POOL_SUFFIX = 0x87654321u,
};

// Null when the allocation fails or for a zero count or block size.
ravu_p2p_memory_pool* ravu_p2p_memory_pool_create(uint32_t count, uint32_t block_size);
// One block (8-aligned) or null when none is free.
void* ravu_p2p_memory_pool_allocate(ravu_p2p_memory_pool* pool);
void ravu_p2p_memory_pool_free(void* block);
// n blocks into blocks[] under one lock: n, or 0 (none taken) when fewer are free.
uint32_t ravu_p2p_memory_pool_allocate_n(ravu_p2p_memory_pool* pool, uint32_t n, void** blocks);
// Returns n blocks of one pool under one lock (null entries are passed over).
void ravu_p2p_memory_pool_free_n(void* const* blocks, uint32_t n);
uint32_t ravu_p2p_memory_pool_get_free_number(ravu_p2p_memory_pool* pool);
// Usable bytes of each block; 0 for a null pool.
uint32_t ravu_p2p_memory_pool_get_block_size(const ravu_p2p_memory_pool* pool);
// Every block must have been returned; the process stops otherwise.
void ravu_p2p_memory_pool_destroy(ravu_p2p_memory_pool* pool);
