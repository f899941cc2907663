/*
 * Implements Malloc and Free over one process-wide pool of fixed-block partitions, with the heap
 * as fallback. Malloc takes a block from the first partition, in creation order, whose block size
 * fits and that still has a free block, else calls SysMalloc; Free returns a pointer to the
 * partition whose range holds it, else hands it to SysFree. The pool pointer is atomic and read
 * without a lock, the partition list and every pool partition are guarded by one mutex, and setup
 * and delete are serialised by a second. MemPartitionCreate with an out pointer also makes
 * standalone partitions outside the pool list.
 */
#include "base/mem/mem_pool.h"

#include "base/log/log.h"
#include "base/mem/mem_partition.h"
#include "base/sys/sys_calls.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace
{

// nodeNum counts the partitions in listHead and is kept by append_partition and unlink_partition.
struct MEM_POOL_MANAGE {
    UINT_T nodeNum;
    MEM_PARTITION* listHead; // creation order
};

// The one system pool. Malloc/Free read the pointer without a lock; setup and
// delete are serialised among themselves (the system never deletes its pool).
// The partitions are guarded by a plain std::mutex: a mutex handle would take
// its block from Malloc, which needs this pool.
struct MemPoolControl {
    // Published with release only after the struct is zeroed, so an acquire reader never sees a
    // half-built pool.
    std::atomic<MEM_POOL_MANAGE*> pool{nullptr};
    std::mutex setup;
    std::mutex partitions;
};
MemPoolControl s_mem;

// Four partitions created in this order; since Malloc takes the first that fits, the order decides
// which partition serves a request.
constexpr std::array<MEM_POOL_SETUP_TBL, 4> kDefaultLayout{{{16, 64}, {32, 32}, {64, 32}, {256, 8}}};

// refused means a pool partition holds the address but mem_partition_put rejected it.
enum class PoolFree { released, not_in_pool, no_pool, refused };

MEM_POOL_MANAGE* current_pool()
{
    return s_mem.pool.load(std::memory_order_acquire);
}

// Returns the first partition whose address range contains ptr, or nullptr for memory outside the
// pool.
MEM_PARTITION* find_holder(const MEM_POOL_MANAGE* pool, const void* ptr)
{
    for (MEM_PARTITION* p = pool->listHead; p != nullptr; p = p->next) {
        if (mem_partition_holds(p, ptr)) {
            return p;
        }
    }
    return nullptr;
}

PoolFree pool_free(void* ptr)
{
    MEM_POOL_MANAGE* pool = current_pool();
    if (pool == nullptr) {
        return PoolFree::no_pool;
    }
    std::lock_guard<std::mutex> lock(s_mem.partitions);
    MEM_PARTITION* part = find_holder(pool, ptr);
    if (part == nullptr) {
        return PoolFree::not_in_pool;
    }
    // Both a full partition and a pointer that is not a live block start come back as refused.
    return mem_partition_put(part, ptr) == BlockPutResult::ok ? PoolFree::released : PoolFree::refused;
}

void unlink_partition(MEM_POOL_MANAGE* pool, MEM_PARTITION* part)
{
    // Walking the link pointers removes a head or a middle node the same way; a partition not in
    // the list changes nothing, count included.
    for (MEM_PARTITION** link = &pool->listHead; *link != nullptr; link = &(*link)->next) {
        if (*link == part) {
            *link = part->next;
            --pool->nodeNum;
            return;
        }
    }
}

// Appending at the tail keeps creation order, which the first-fit search in MallocFromSysMemPool
// follows.
void append_partition(MEM_POOL_MANAGE* pool, MEM_PARTITION* part)
{
    MEM_PARTITION** link = &pool->listHead;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    part->next = nullptr;
    *link = part;
    ++pool->nodeNum;
}

void delete_pool_locked()
{
    // Detaching first makes later Malloc and Free calls see no pool before any partition is freed.
    MEM_POOL_MANAGE* pool = s_mem.pool.exchange(nullptr, std::memory_order_acq_rel);
    if (pool == nullptr) {
        return;
    }
    for (MEM_PARTITION* p = pool->listHead; p != nullptr;) {
        MEM_PARTITION* next = p->next;
        mem_partition_destroy(p);
        p = next;
    }
    SysFree(pool);
}

} // namespace

void* MallocFromSysMemPool(size_t reqSize, OPERATE_RET* pRet)
{
    OPERATE_RET ret = OPRT_INVALID_PARM;
    void* blk = nullptr;
    if (MEM_POOL_MANAGE* pool = current_pool(); pool != nullptr) {
        std::lock_guard<std::mutex> lock(s_mem.partitions);
        ret = OPRT_MEM_PARTITION_NOT_FOUND;
        for (MEM_PARTITION* p = pool->listHead; p != nullptr; p = p->next) {
            // First fit, not best fit: with 16- and 32-byte partitions a 10-byte request takes a
            // 16-byte block while one is free, else a 32-byte one; a zero size fits any partition.
            if (p->memBlkSize >= reqSize && p->memNFree > 0) {
                blk = mem_partition_get(p);
                ret = OPRT_OK;
                break;
            }
        }
    }
    if (pRet != nullptr) {
        *pRet = ret;
    }
    return blk;
}

OPERATE_RET FreeFromSysMemPool(void* pReqMem)
{
    switch (pool_free(pReqMem)) {
    case PoolFree::released:
        return OPRT_OK;
    case PoolFree::not_in_pool:
        return OPRT_MEM_PARTITION_NOT_FOUND;
    case PoolFree::no_pool:
        return OPRT_INVALID_PARM;
    case PoolFree::refused:
        break;
    }
    return OPRT_MEM_PARTITION_FULL;
}

void* Malloc(size_t reqSize)
{
    // Any pool failure, whether no pool or no fitting free block, falls back to the heap.
    if (void* blk = MallocFromSysMemPool(reqSize, nullptr); blk != nullptr) {
        return blk;
    }
    void* p = SysMalloc(reqSize);
    if (p == nullptr) {
        PR_ERR("SysMalloc failed size:0x%x", static_cast<unsigned>(reqSize));
    }
    return p;
}

VOID_T Free(void* pReqMem)
{
    if (pReqMem == nullptr) {
        return;
    }
    // Addresses outside every partition, and all addresses while no pool exists, go to the heap.
    switch (pool_free(pReqMem)) {
    case PoolFree::released:
        return;
    case PoolFree::not_in_pool:
    case PoolFree::no_pool:
        SysFree(pReqMem);
        return;
    case PoolFree::refused:
        break;
    }
    // Released twice, or not the start of a block: taking it would hand one
    // block to two owners later.
    PR_ERR("Free refused %p: not a pool block in use", pReqMem);
#ifndef NDEBUG
    // Only builds without NDEBUG stop here; otherwise the refusal is logged and the block is left
    // as it was.
    std::fprintf(stderr, "Free: pool block %p released twice or not a block start\n", pReqMem);
    std::abort();
#endif
}

OPERATE_RET SysMemoryPoolSetup(VOID_T)
{
    return SysMemPoolSetupUserDef(kDefaultLayout.data(), static_cast<INT_T>(kDefaultLayout.size()));
}

OPERATE_RET SysMemPoolSetupUserDef(const MEM_POOL_SETUP_TBL* tbl, INT_T cnt)
{
    // A null table with a count of 0 is accepted and only creates the empty pool.
    if (tbl == nullptr && cnt > 0) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> setup(s_mem.setup);
    // A second setup keeps the existing pool and appends further partitions to it.
    if (current_pool() == nullptr) {
        auto* pool = static_cast<MEM_POOL_MANAGE*>(SysMalloc(sizeof(MEM_POOL_MANAGE)));
        if (pool == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        *pool = MEM_POOL_MANAGE{};
        s_mem.pool.store(pool, std::memory_order_release);
    }
    for (INT_T i = 0; i < cnt; ++i) {
        const OPERATE_RET ret = MemPartitionCreate(tbl[i].memNBlks, tbl[i].memBlkSize, nullptr);
        if (ret != OPRT_OK) {
            // Any failure deletes the whole pool, including partitions added by earlier setups.
            delete_pool_locked();
            return ret;
        }
    }
    return OPRT_OK;
}

OPERATE_RET MemPartitionCreate(UINT_T nblks, UINT_T blksize, MEM_PARTITION** ppMemPartition)
{
    MEM_PARTITION* part = nullptr;
    // With an out pointer the partition stays standalone and is never linked into the pool,
    // whether or not a pool exists.
    if (ppMemPartition == nullptr && current_pool() == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const OPERATE_RET ret = mem_partition_make(nblks, blksize, &part);
    if (ret != OPRT_OK) {
        return ret;
    }
    if (ppMemPartition != nullptr) {
        *ppMemPartition = part;
        return OPRT_OK;
    }
    // mem_partition_make allocated outside the lock; only the link into the list needs it.
    MEM_POOL_MANAGE* pool = current_pool();
    std::lock_guard<std::mutex> lock(s_mem.partitions);
    append_partition(pool, part);
    return OPRT_OK;
}

// Single partitions are serialised by the pool mutex too, when there is a pool.
void* MemBlockGet(MEM_PARTITION* pMemPart, OPERATE_RET* pRet)
{
    OPERATE_RET ret = OPRT_INVALID_PARM;
    void* blk = nullptr;
    if (pMemPart != nullptr) {
        MEM_POOL_MANAGE* pool = current_pool();
        // Without a pool nothing is locked, so the caller must serialise use of a standalone
        // partition.
        std::unique_lock<std::mutex> lock(s_mem.partitions, std::defer_lock);
        if (pool != nullptr) {
            lock.lock();
        }
        blk = mem_partition_get(pMemPart);
        // An empty free list is the only way get fails.
        ret = blk != nullptr ? OPRT_OK : OPRT_MEM_PARTITION_EMPTY;
    }
    if (pRet != nullptr) {
        *pRet = ret;
    }
    return blk;
}

OPERATE_RET MemBlockPut(MEM_PARTITION* pMemPart, void* pblk)
{
    if (pMemPart == nullptr || pblk == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MEM_POOL_MANAGE* pool = current_pool();
    std::unique_lock<std::mutex> lock(s_mem.partitions, std::defer_lock);
    if (pool != nullptr) {
        lock.lock();
    }
    const BlockPutResult r = mem_partition_put(pMemPart, pblk);
    switch (r) {
    case BlockPutResult::ok:
        return OPRT_OK;
    case BlockPutResult::full:
        return OPRT_MEM_PARTITION_FULL;
    case BlockPutResult::not_a_live_block:
        break;
    }
    return OPRT_INVALID_PARM;
}

OPERATE_RET MemPartitionDelete(MEM_PARTITION* pMemPart)
{
    if (pMemPart == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (MEM_POOL_MANAGE* pool = current_pool(); pool != nullptr) {
        std::lock_guard<std::mutex> lock(s_mem.partitions);
        // Unlinking is a no-op for a standalone partition, which is then destroyed the same way.
        unlink_partition(pool, pMemPart);
    }
    // Destroyed even while blocks are still handed out.
    mem_partition_destroy(pMemPart);
    return OPRT_OK;
}

VOID_T SysMemoryPoolDelete(VOID_T)
{
    std::lock_guard<std::mutex> setup(s_mem.setup);
    delete_pool_locked();
}

// Returns the total number of partitions but fills at most max entries; with 4 partitions and max
// 2 it fills 2 and returns 4, and a null info gives the count alone.
INT_T SysMemPoolInfoGet(MEM_PARTITION_INFO_S* info, INT_T max)
{
    MEM_POOL_MANAGE* pool = current_pool();
    if (pool == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(s_mem.partitions);
    INT_T n = 0;
    for (const MEM_PARTITION* p = pool->listHead; p != nullptr; p = p->next, ++n) {
        if (info != nullptr && n < max) {
            info[n] = MEM_PARTITION_INFO_S{p->memBlkSize, p->memNBlks, p->memNFree};
        }
    }
    return n;
}

// Gives the block size of the partition holding ptr, which need not be a block start, and 0 for
// heap memory or when there is no pool.
UINT_T SysMemPoolBlkSize(const void* ptr)
{
    MEM_POOL_MANAGE* pool = current_pool();
    if (pool == nullptr || ptr == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_mem.partitions);
    const MEM_PARTITION* part = find_holder(pool, ptr);
    return part != nullptr ? part->memBlkSize : 0;
}
