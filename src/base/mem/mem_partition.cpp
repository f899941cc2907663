/*
 * Carves one heap allocation into nblks equal blocks followed by a bitmap, and hands blocks out
 * and back without locking of its own. mem_partition_make builds the block area, the bitmap and a
 * free list that links every block in address order. mem_partition_get pops the head of the free
 * list and marks the block in use; mem_partition_put checks that the pointer lies in range, is a
 * block start and is marked in use, then pushes it back as the new head. The bitmap is what lets
 * put tell a live block from one already free.
 */
#include "base/mem/mem_partition.h"

#include "base/sys/sys_calls.h"

#include <cstdint>
#include <cstring>

// A free block's first four bytes hold the 1-based index of the next free block
// (0 ends the list). An index, not a pointer, so that blocks of 4 to 7 bytes can
// be linked on a 64-bit host; read and written by memcpy since such blocks are
// not aligned.
namespace
{

// Every block must hold the four-byte link, so a blksize below 4 is refused.
constexpr UINT_T kMinBlkSize = sizeof(uint32_t);
constexpr UINT_T kMinBlks = 2;

BYTE_T* base_of(const MEM_PARTITION* part)
{
    return static_cast<BYTE_T*>(part->pMemAddr);
}

// Integer division maps any address inside a block to that block's index; with blksize 16, an
// offset of 40 gives index 2.
UINT_T index_of(const MEM_PARTITION* part, const void* blk)
{
    const auto offset = reinterpret_cast<uintptr_t>(blk) - reinterpret_cast<uintptr_t>(part->pMemAddr);
    return static_cast<UINT_T>(offset / part->memBlkSize);
}

void* block_at(const MEM_PARTITION* part, UINT_T index)
{
    return base_of(part) + static_cast<size_t>(index) * part->memBlkSize;
}

void store_link(void* blk, uint32_t next_plus_one)
{
    std::memcpy(blk, &next_plus_one, sizeof next_plus_one);
}

uint32_t load_link(const void* blk)
{
    uint32_t v = 0;
    std::memcpy(&v, blk, sizeof v);
    return v;
}

bool bit_get(const MEM_PARTITION* part, UINT_T i)
{
    // Bit i lives in byte i/8 at position i%8; block 10 is bit 2 of byte 1.
    return (part->inUse[i / 8] >> (i % 8) & 1u) != 0;
}
void bit_set(MEM_PARTITION* part, UINT_T i)
{
    part->inUse[i / 8] = static_cast<BYTE_T>(part->inUse[i / 8] | 1u << (i % 8));
}
void bit_clear(MEM_PARTITION* part, UINT_T i)
{
    part->inUse[i / 8] = static_cast<BYTE_T>(part->inUse[i / 8] & ~(1u << (i % 8)));
}

} // namespace

OPERATE_RET mem_partition_make(UINT_T nblks, UINT_T blksize, MEM_PARTITION** out)
{
    if (blksize < kMinBlkSize || nblks < kMinBlks || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The product is formed in 64 bits so that the check itself cannot wrap; 65536 blocks of 65536
    // bytes reach 2^32 and are refused.
    const uint64_t bytes = static_cast<uint64_t>(nblks) * blksize;
    if (bytes > UINT32_MAX) {
        return OPRT_INVALID_PARM;
    }
    // Rounds up to whole bytes: 10 blocks need 2 bitmap bytes.
    const size_t bitmap = (static_cast<size_t>(nblks) + 7) / 8;
    auto* part = static_cast<MEM_PARTITION*>(SysMalloc(sizeof(MEM_PARTITION)));
    if (part == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // The blocks and the bitmap share one allocation, with the bitmap right after the last block,
    // so destroy frees both at once.
    auto* mem = static_cast<BYTE_T*>(SysMalloc(static_cast<size_t>(bytes) + bitmap));
    if (mem == nullptr) {
        SysFree(part);
        return OPRT_MALLOC_FAILED;
    }
    *part = MEM_PARTITION{};
    part->pMemAddr = mem;
    // An inclusive end, which is why mem_partition_holds compares with <=.
    part->pMemAddrEnd = mem + bytes - 1;
    part->pMemFreeList = mem;
    part->memBlkSize = blksize;
    part->memNBlks = nblks;
    part->memNFree = nblks;
    part->inUse = mem + bytes;
    std::memset(part->inUse, 0, bitmap);
    for (UINT_T i = 0; i < nblks; ++i) {
        // Links are stored as the next index plus one; for 3 blocks, blocks 0, 1 and 2 get 2, 3
        // and 0, giving the chain 0, 1, 2.
        store_link(block_at(part, i), i + 1 < nblks ? i + 2 : 0);
    }
    *out = part;
    return OPRT_OK;
}

void mem_partition_destroy(MEM_PARTITION* part)
{
    SysFree(part->pMemAddr);
    SysFree(part);
}

void* mem_partition_get(MEM_PARTITION* part)
{
    void* blk = part->pMemFreeList;
    if (blk == nullptr) {
        return nullptr;
    }
    const uint32_t next = load_link(blk);
    // The stored link is 1-based, so 1 is subtracted to reach the block; 0 leaves the list empty.
    part->pMemFreeList = next == 0 ? nullptr : block_at(part, next - 1);
    --part->memNFree;
    bit_set(part, index_of(part, blk));
    return blk;
}

BlockPutResult mem_partition_put(MEM_PARTITION* part, void* blk)
{
    // Checked first: with every block already free, no block can be live.
    if (part->memNFree >= part->memNBlks) {
        return BlockPutResult::full;
    }
    if (!mem_partition_holds(part, blk)) {
        return BlockPutResult::not_a_live_block;
    }
    const UINT_T i = index_of(part, blk);
    // A pointer into the middle of a block, or a block already free (released
    // twice), would corrupt the free list.
    if (blk != block_at(part, i) || !bit_get(part, i)) {
        return BlockPutResult::not_a_live_block;
    }
    // Pushes on the head, so the most recently freed block is the next one handed out.
    store_link(blk, part->pMemFreeList == nullptr ? 0 : index_of(part, part->pMemFreeList) + 1);
    part->pMemFreeList = blk;
    ++part->memNFree;
    bit_clear(part, i);
    return BlockPutResult::ok;
}

// Tests only the address range; block start and in-use state are left to mem_partition_put.
bool mem_partition_holds(const MEM_PARTITION* part, const void* ptr)
{
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    return p >= reinterpret_cast<uintptr_t>(part->pMemAddr) &&
           p <= reinterpret_cast<uintptr_t>(part->pMemAddrEnd);
}
