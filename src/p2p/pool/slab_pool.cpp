#include "p2p/pool/slab_pool.h"

#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <sys/mman.h>

struct ravu_mem_block {
    ravu_mem_block* next; // next free block of the slab
    ravu_mem_slab* slab;
};

struct ravu_mem_slab {
    LIST_HEAD link;            // first member: the pool's list of slabs
    ravu_mem_block* free_list; // blocks handed out before and returned since
    int32_t handed_out;
    int32_t carved; // blocks [0, carved) have been handed out at least once
    int32_t nblocks;
    ravu_mem_pool* pool;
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

// A slab is its own mapping: the pages its blocks never reach stay untouched,
// and a released slab leaves the process at once (a heap block would stay
// resident in the allocator's arena).
ravu_mem_slab* slab_create(ravu_mem_pool* pool)
{
    void* mem = mmap(nullptr, pool->slab_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return nullptr;
    }
    auto* slab = static_cast<ravu_mem_slab*>(mem);
    INIT_LIST_HEAD(&slab->link);
    slab->free_list = nullptr;
    slab->handed_out = 0;
    slab->carved = 0;
    slab->nblocks = static_cast<int32_t>(pool->blocks_per_slab);
    slab->pool = pool;
    ravu_list_add_tail(&slab->link, &pool->slabs);
    pool->total += slab->nblocks;
    return slab;
}

void slab_release(ravu_mem_pool* pool, ravu_mem_slab* slab)
{
    ravu_list_del_init(&slab->link);
    pool->total -= slab->nblocks;
    pool->carved -= slab->carved;
    munmap(slab, pool->slab_size);
}

bool has_room(const ravu_mem_slab* slab)
{
    return slab->free_list != nullptr || slab->carved < slab->nblocks;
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
    pool->used = 0;
    pool->total = 0;
    pool->carved = 0;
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
        while (!ravu_list_empty(&pool->slabs)) {
            slab_release(pool, slab_of_link(pool->slabs.next));
        }
    }
    ravu_p2p_delete(pool);
}

void* ravu_mem_cache_alloc(ravu_mem_pool* pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(pool->mutex);
    // The oldest slab with room: a burst spills into younger slabs, which
    // empty first once it drains and are given back.
    ravu_mem_slab* slab = nullptr;
    for (LIST_HEAD* l = pool->slabs.next; l != &pool->slabs; l = l->next) {
        if (has_room(slab_of_link(l))) {
            slab = slab_of_link(l);
            break;
        }
    }
    if (slab == nullptr && (slab = slab_create(pool)) == nullptr) {
        return nullptr;
    }
    ravu_mem_block* block = slab->free_list;
    if (block != nullptr) {
        slab->free_list = block->next;
    } else {
        block = block_at(slab, static_cast<uint32_t>(slab->carved++), pool->block_size);
        block->slab = slab;
        pool->carved++;
    }
    slab->handed_out++;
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
    block->next = slab->free_list;
    slab->free_list = block;
    slab->handed_out--;
    pool->used--;
    if (slab->handed_out == 0 && slab->link.prev != &pool->slabs) {
        slab_release(pool, slab); // past the floor: the burst is over
    }
}
