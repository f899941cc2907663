#include "p2p/pool/slab_pool.h"

#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <cstdlib>

struct ravu_mem_block {
    ravu_mem_block* next; // next free block of the slab
    ravu_mem_slab* slab;
};

struct ravu_mem_slab {
    LIST_HEAD link;            // first member: the pool's list of slabs with room
    ravu_mem_block* free_list; // null when every block is out
    int32_t handed_out;
    int32_t nblocks;
    ravu_mem_pool* pool;
    ravu_mem_slab* all_next;
};

namespace
{

constexpr uint32_t kSlabAlign = 8;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kSlabHead = (sizeof(ravu_mem_slab) + kSlabAlign - 1) / kSlabAlign * kSlabAlign;
constexpr uint64_t kMaxSlab = 0x7FFFF000; // keeps every size and count in 32 bits

ravu_mem_slab* slab_of_link(LIST_HEAD* link)
{
    return reinterpret_cast<ravu_mem_slab*>(link);
}

ravu_mem_block* block_at(ravu_mem_slab* slab, uint32_t index, uint32_t block_size)
{
    auto* base = reinterpret_cast<unsigned char*>(slab) + kSlabHead;
    return reinterpret_cast<ravu_mem_block*>(base + static_cast<size_t>(index) * block_size);
}

// A new slab threads its blocks so that the free list runs from the last block
// down to the first.
ravu_mem_slab* slab_create(ravu_mem_pool* pool)
{
    auto* slab = static_cast<ravu_mem_slab*>(malloc(pool->slab_size));
    if (slab == nullptr) {
        return nullptr;
    }
    INIT_LIST_HEAD(&slab->link);
    slab->free_list = nullptr;
    slab->handed_out = 0;
    slab->nblocks = static_cast<int32_t>(pool->blocks_per_slab);
    slab->pool = pool;
    for (uint32_t i = 0; i < pool->blocks_per_slab; ++i) {
        ravu_mem_block* b = block_at(slab, i, pool->block_size);
        b->slab = slab;
        b->next = slab->free_list;
        slab->free_list = b;
    }
    slab->all_next = pool->all_slabs;
    pool->all_slabs = slab;
    pool->total += static_cast<int32_t>(pool->blocks_per_slab);
    return slab;
}

} // namespace

uint32_t ravu_mem_pool_adjsize(uint32_t object_size)
{
    return static_cast<uint32_t>((uint64_t{object_size} + sizeof(ravu_mem_block) + kSlabAlign - 1) /
                                 kSlabAlign * kSlabAlign);
}

uint64_t ravu_mem_pool_getslabsize(uint32_t count, uint32_t block_size)
{
    return (uint64_t{count} * block_size + kSlabHead + kPage - 1) / kPage * kPage;
}

ravu_mem_pool* ravu_mem_pool_create(uint32_t object_size, uint32_t count)
{
    if (object_size == 0 || count == 0 || object_size > kMaxSlab) {
        return nullptr;
    }
    const uint32_t block_size = ravu_mem_pool_adjsize(object_size);
    const uint64_t slab_size = ravu_mem_pool_getslabsize(count, block_size);
    if (slab_size > kMaxSlab) {
        return nullptr;
    }
    ravu_mem_pool* pool = ravu_p2p_new<ravu_mem_pool>();
    if (pool == nullptr) {
        return nullptr;
    }
    INIT_LIST_HEAD(&pool->slabs);
    pool->all_slabs = nullptr;
    pool->used = 0;
    pool->total = 0;
    pool->block_size = block_size;
    pool->slab_size = static_cast<uint32_t>(slab_size);
    pool->blocks_per_slab = static_cast<uint32_t>((slab_size - kSlabHead) / block_size);
    pool->object_size = object_size;
    return pool;
}

void ravu_mem_pool_destroy(ravu_mem_pool* pool)
{
    if (pool == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(pool->mutex);
        if (pool->used != 0) {
            ravu_p2p_log_warn("mem pool destroyed with %d objects still out\n", pool->used);
        }
        for (ravu_mem_slab* s = pool->all_slabs; s != nullptr;) {
            ravu_mem_slab* next = s->all_next;
            free(s);
            s = next;
        }
        pool->all_slabs = nullptr;
        INIT_LIST_HEAD(&pool->slabs);
    }
    ravu_p2p_delete(pool);
}

void* ravu_mem_cache_alloc(ravu_mem_pool* pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(pool->mutex);
    if (ravu_list_empty(&pool->slabs)) {
        ravu_mem_slab* slab = slab_create(pool);
        if (slab == nullptr) {
            return nullptr;
        }
        ravu_list_add(&slab->link, &pool->slabs);
    }
    ravu_mem_slab* slab = slab_of_link(pool->slabs.next);
    ravu_mem_block* block = slab->free_list;
    slab->free_list = block->next;
    slab->handed_out++;
    if (slab->free_list == nullptr) {
        ravu_list_del_init(&slab->link); // full slabs sit on no list
    }
    pool->used++;
    return block + 1;
}

void ravu_mem_cache_free(void* object)
{
    if (object == nullptr) {
        return;
    }
    ravu_mem_block* block = static_cast<ravu_mem_block*>(object) - 1;
    ravu_mem_slab* slab = block->slab;
    ravu_mem_pool* pool = slab->pool;
    std::lock_guard<std::mutex> guard(pool->mutex);
    if (slab->free_list == nullptr) {
        ravu_list_add(&slab->link, &pool->slabs);
    }
    block->next = slab->free_list;
    slab->free_list = block;
    slab->handed_out--;
    pool->used--;
}
