// Fixed-block partitions behind Malloc/Free: one heap block cut into equal blocks,
// a LIFO free list threaded through the free blocks, and a bitmap of blocks in use.
#pragma once

#include "base/types.h"

struct MEM_PARTITION {
    void* pMemAddr;     // first byte of the blocks
    void* pMemAddrEnd;  // last byte of the last block
    void* pMemFreeList; // first free block, NULL when none
    UINT_T memBlkSize;
    UINT_T memNBlks;
    UINT_T memNFree;
    MEM_PARTITION* next; // link in the pool's list (creation order)
    BYTE_T* inUse;       // one bit per block, set while the block is handed out
};

// Outcome of handing a block back.
enum class BlockPutResult { ok, full, not_a_live_block };

// Partition operations without locking; the pool calls them under its mutex.
OPERATE_RET mem_partition_make(UINT_T nblks, UINT_T blksize, MEM_PARTITION** out);
void mem_partition_destroy(MEM_PARTITION* part);
void* mem_partition_get(MEM_PARTITION* part);
BlockPutResult mem_partition_put(MEM_PARTITION* part, void* blk);
bool mem_partition_holds(const MEM_PARTITION* part, const void* ptr);
