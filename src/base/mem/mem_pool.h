// The SDK's allocation pair: fixed-block partitions for small requests (16, 32,
// 64 and 256 bytes), the system heap for the rest. Free finds the owner by address.
#pragma once

#include "base/types.h"

typedef struct MEM_PARTITION MEM_PARTITION;

typedef struct {
    UINT_T memBlkSize;
    UINT_T memNBlks;
} MEM_POOL_SETUP_TBL;

void* Malloc(size_t reqSize);
VOID_T Free(void* pReqMem);

OPERATE_RET SysMemoryPoolSetup(VOID_T);
OPERATE_RET SysMemPoolSetupUserDef(const MEM_POOL_SETUP_TBL* tbl, INT_T cnt);
void* MallocFromSysMemPool(size_t reqSize, OPERATE_RET* pRet);
OPERATE_RET FreeFromSysMemPool(void* pReqMem);
OPERATE_RET MemPartitionCreate(UINT_T nblks, UINT_T blksize, MEM_PARTITION** ppMemPartition);
void* MemBlockGet(MEM_PARTITION* pMemPart, OPERATE_RET* pRet);
OPERATE_RET MemBlockPut(MEM_PARTITION* pMemPart, void* pblk);
OPERATE_RET MemPartitionDelete(MEM_PARTITION* pMemPart);
VOID_T SysMemoryPoolDelete(VOID_T);

// Diagnostics. One partition of the pool as the pool sees it now.
typedef struct {
    UINT_T memBlkSize;
    UINT_T memNBlks;
    UINT_T memNFree;
} MEM_PARTITION_INFO_S;

// Fills up to max rows in list order; returns the number of partitions, -2 without a pool.
INT_T SysMemPoolInfoGet(MEM_PARTITION_INFO_S* info, INT_T max);
// Block size of the pool partition holding ptr; 0 when ptr is not in the pool.
UINT_T SysMemPoolBlkSize(const void* ptr);
