/*
 * Checks the memory pool through its allocation calls and the partition rows it reports: the
 * default four-partition layout, the choice of the smallest fitting partition with fall-through to
 * larger ones and then the heap, last-in-first-out reuse, routing of Free by address, and refusal
 * of bad layouts, bad puts and double frees. pool_info snapshots the partition rows and
 * expect_all_free asserts that every block came back. The MemPool fixture deletes and rebuilds the
 * default pool around each test, while MemPartition tests build standalone partitions outside the
 * pool, and two tests share one pool among eight threads.
 */
#include "base/mem/mem_pool.h"
#include "base/sys/sys_calls.h"
#include "common/subprocess.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace
{

// At most 16 rows are read; a negative count, as with no pool, gives an empty list, on which
// expect_all_free checks nothing.
std::vector<MEM_PARTITION_INFO_S> pool_info()
{
    std::array<MEM_PARTITION_INFO_S, 16> rows{};
    const INT_T n = SysMemPoolInfoGet(rows.data(), static_cast<INT_T>(rows.size()));
    return n < 0 ? std::vector<MEM_PARTITION_INFO_S>{}
                 : std::vector<MEM_PARTITION_INFO_S>(rows.begin(), rows.begin() + n);
}

void expect_all_free()
{
    for (const auto& p : pool_info()) {
        EXPECT_EQ(p.memNFree, p.memNBlks) << "partition of " << p.memBlkSize;
    }
}

// Each test starts with a fresh pool of the default layout.
class MemPool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Deleting first means each test starts from full default partitions, whatever an earlier
        // test left behind.
        SysMemoryPoolDelete();
        ASSERT_EQ(SysMemoryPoolSetup(), OPRT_OK);
    }
    void TearDown() override { SysMemoryPoolDelete(); }
};

} // namespace

TEST_F(MemPool, DefaultLayoutIsFourPartitionsInOrder)
{
    const auto rows = pool_info();
    ASSERT_EQ(rows.size(), 4u);
    // Pairs of block size and block count: 64 + 32 + 32 + 8 gives 136 blocks in all.
    const std::array<std::pair<UINT_T, UINT_T>, 4> want{{{16, 64}, {32, 32}, {64, 32}, {256, 8}}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rows[i].memBlkSize, want[i].first);
        EXPECT_EQ(rows[i].memNBlks, want[i].second);
        EXPECT_EQ(rows[i].memNFree, want[i].second);
    }
}

TEST_F(MemPool, RequestGoesToTheSmallestFittingPartitionElseTheHeap)
{
    // Request size against expected block size; 0 still gets a 16-byte block, and a size of 0
    // reported for 257 means the heap served it.
    const std::array<std::pair<size_t, UINT_T>, 10> table{{{0, 16},
                                                           {1, 16},
                                                           {16, 16},
                                                           {17, 32},
                                                           {32, 32},
                                                           {33, 64},
                                                           {64, 64},
                                                           {65, 256},
                                                           {256, 256},
                                                           {257, 0}}};
    for (const auto& [size, blk] : table) {
        void* p = Malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(SysMemPoolBlkSize(p), blk) << "Malloc(" << size << ")";
        std::memset(p, 0x5A, size); // the whole request is usable (ASan checks heap blocks)
        Free(p);
    }
    expect_all_free();
}

TEST_F(MemPool, ExhaustedPartitionsFallThroughToLargerOnesThenTheHeap)
{
    std::vector<void*> taken;
    const auto rows = pool_info();
    for (size_t i = 0; i < rows.size(); ++i) {
        // Once every smaller partition is empty, an 8-byte request lands in partition i, so
        // draining the rows in order empties each in turn.
        while (pool_info()[i].memNFree > 0) {
            void* p = Malloc(8);
            ASSERT_EQ(SysMemPoolBlkSize(p), rows[i].memBlkSize);
            taken.push_back(p);
        }
    }
    EXPECT_EQ(taken.size(), 64u + 32u + 32u + 8u);
    // With every block taken Malloc falls back to the heap, while the pool-only call fails with
    // OPRT_MEM_PARTITION_NOT_FOUND.
    void* heap = Malloc(8);
    EXPECT_EQ(SysMemPoolBlkSize(heap), 0u);
    OPERATE_RET ret = OPRT_OK;
    EXPECT_EQ(MallocFromSysMemPool(8, &ret), nullptr);
    EXPECT_EQ(ret, OPRT_MEM_PARTITION_NOT_FOUND);
    Free(heap);
    for (void* p : taken) {
        Free(p);
    }
    expect_all_free();
}

TEST_F(MemPool, SixtyFifthSmallRequestGetsAThirtyTwoByteBlock)
{
    std::vector<void*> taken;
    for (int i = 0; i < 64; ++i) {
        taken.push_back(Malloc(8));
        ASSERT_EQ(SysMemPoolBlkSize(taken.back()), 16u);
    }
    taken.push_back(Malloc(8));
    EXPECT_EQ(SysMemPoolBlkSize(taken.back()), 32u);
    for (void* p : taken) {
        Free(p);
    }
    expect_all_free();
}

TEST_F(MemPool, LastFreedBlockIsReusedFirst)
{
    // a then b are freed, so b sits on top of the free list and comes back first.
    void* a = Malloc(16);
    void* b = Malloc(16);
    Free(a);
    Free(b);
    void* c = Malloc(16);
    void* d = Malloc(16);
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    Free(c);
    Free(d);
}

TEST_F(MemPool, FreeRoutesByAddressAndReportsWhereABlockBelongs)
{
    void* heap = SysMalloc(16);
    // The pool refuses a heap address, and Free then sends it to the heap.
    EXPECT_EQ(FreeFromSysMemPool(heap), OPRT_MEM_PARTITION_NOT_FOUND);
    Free(heap); // not a pool address: back to the heap (ASan would flag a mismatch)
    Free(nullptr);
    OPERATE_RET ret = OPRT_OK;
    // 300 exceeds the largest block of 256, so no partition fits.
    EXPECT_EQ(MallocFromSysMemPool(300, &ret), nullptr);
    EXPECT_EQ(ret, OPRT_MEM_PARTITION_NOT_FOUND);

    SysMemoryPoolDelete();
    // Without a pool the pool calls return OPRT_INVALID_PARM, and Malloc and Free use the heap.
    EXPECT_EQ(MallocFromSysMemPool(8, &ret), nullptr);
    EXPECT_EQ(ret, OPRT_INVALID_PARM);
    void* p = Malloc(8); // no pool: the heap
    EXPECT_EQ(FreeFromSysMemPool(p), OPRT_INVALID_PARM);
    Free(p);
}

TEST_F(MemPool, AFailingLayoutRowLeavesNoPool)
{
    SysMemoryPoolDelete();
    const std::array<MEM_POOL_SETUP_TBL, 2> layout{{{16, 8}, {3, 8}}};
    // The second row is refused, and the first row's partition does not survive: info reports no
    // pool at all.
    EXPECT_EQ(SysMemPoolSetupUserDef(layout.data(), 2), OPRT_INVALID_PARM);
    EXPECT_EQ(SysMemPoolInfoGet(nullptr, 0), OPRT_INVALID_PARM);
    // A layout of zero rows builds an empty pool, which reports zero rows.
    EXPECT_EQ(SysMemPoolSetupUserDef(layout.data(), 0), OPRT_OK); // the pool alone
    EXPECT_EQ(SysMemPoolInfoGet(nullptr, 0), 0);
}

TEST_F(MemPool, PartitionAddedWithoutOutputJoinsThePool)
{
    // A null output adds the partition to the pool as a fifth row, the only one that fits 1000
    // bytes.
    ASSERT_EQ(MemPartitionCreate(4, 1024, nullptr), OPRT_OK);
    const auto rows = pool_info();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].memBlkSize, 1024u);
    void* p = Malloc(1000);
    EXPECT_EQ(SysMemPoolBlkSize(p), 1024u);
    Free(p);
}

TEST(MemPartition, ThreeByteBlocksAndSingleBlockPartitionsAreRefused)
{
    MEM_PARTITION* part = nullptr;
    // Three-byte blocks are refused, as are partitions of one block or none, and the output
    // pointer stays null.
    EXPECT_EQ(MemPartitionCreate(8, 3, &part), OPRT_INVALID_PARM);
    EXPECT_EQ(MemPartitionCreate(1, 16, &part), OPRT_INVALID_PARM);
    EXPECT_EQ(MemPartitionCreate(0, 16, &part), OPRT_INVALID_PARM);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(MemBlockGet(nullptr, nullptr), nullptr);
    EXPECT_EQ(MemBlockPut(nullptr, &part), OPRT_INVALID_PARM);
    EXPECT_EQ(MemPartitionDelete(nullptr), OPRT_INVALID_PARM);
}

// Blocks narrower than a pointer still link correctly on a 64-bit host.
class MemPartitionSize : public ::testing::TestWithParam<UINT_T>
{
};

TEST_P(MemPartitionSize, AllBlocksAreDistinctUsableAndReusedLastInFirstOut)
{
    // The parameter sizes include 4, 5 and 7, below pointer width on a 64-bit host.
    const UINT_T blksize = GetParam();
    constexpr UINT_T kBlocks = 5;
    MEM_PARTITION* part = nullptr;
    ASSERT_EQ(MemPartitionCreate(kBlocks, blksize, &part), OPRT_OK);
    std::vector<BYTE_T*> blocks;
    OPERATE_RET ret = OPRT_COM_ERROR;
    for (UINT_T i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<BYTE_T*>(MemBlockGet(part, &ret)));
        ASSERT_EQ(ret, OPRT_OK);
        std::memset(blocks.back(), static_cast<int>(0xA0 + i), blksize); // every byte is the caller's
    }
    for (UINT_T i = 0; i < kBlocks; ++i) {
        for (UINT_T j = 0; j < blksize; ++j) {
            ASSERT_EQ(blocks[i][j], 0xA0 + i) << "block " << i << " overlaps another";
        }
    }
    // A sixth get on five blocks reports OPRT_MEM_PARTITION_EMPTY.
    EXPECT_EQ(MemBlockGet(part, &ret), nullptr);
    EXPECT_EQ(ret, OPRT_MEM_PARTITION_EMPTY);
    for (BYTE_T* b : blocks) {
        EXPECT_EQ(MemBlockPut(part, b), OPRT_OK);
    }
    // A put into a partition whose blocks are all back reports OPRT_MEM_PARTITION_FULL.
    EXPECT_EQ(MemBlockPut(part, blocks[0]), OPRT_MEM_PARTITION_FULL);
    // Puts stack up, so gets return the blocks in reverse order of their puts.
    for (UINT_T i = kBlocks; i-- > 0;) {
        EXPECT_EQ(MemBlockGet(part, &ret), blocks[i]);
    }
    EXPECT_EQ(MemPartitionDelete(part), OPRT_OK);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, MemPartitionSize, ::testing::Values(4u, 5u, 7u, 8u, 16u, 257u));

TEST(MemPartition, BlockPutTwiceOrIntoTheMiddleIsRefused)
{
    MEM_PARTITION* part = nullptr;
    ASSERT_EQ(MemPartitionCreate(4, 16, &part), OPRT_OK);
    auto* a = static_cast<BYTE_T*>(MemBlockGet(part, nullptr));
    auto* b = static_cast<BYTE_T*>(MemBlockGet(part, nullptr));
    // An address inside a block is not a block start and is refused.
    EXPECT_EQ(MemBlockPut(part, a + 4), OPRT_INVALID_PARM);
    EXPECT_EQ(MemBlockPut(part, a), OPRT_OK);
    EXPECT_EQ(MemBlockPut(part, a), OPRT_INVALID_PARM); // partition not full: caught by the in-use map
    EXPECT_EQ(MemBlockGet(part, nullptr), a);
    // Once a is taken again, the next get must return another block.
    EXPECT_NE(MemBlockGet(part, nullptr), a);
    EXPECT_EQ(MemBlockPut(part, b), OPRT_OK);
    EXPECT_EQ(MemPartitionDelete(part), OPRT_OK);
}

TEST_F(MemPool, DoubleFreeIsCaughtInDebugBuilds)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check aborts only in debug builds";
#else
    // The style comes from the shared test helper, so the death tests run the same way as
    // elsewhere in the suite.
    GTEST_FLAG_SET(death_test_style, ravu_test::death_test_style());
    EXPECT_DEATH(
        {
            // Other blocks stay taken, so only the in-use map can tell.
            void* keep = Malloc(16);
            void* p = Malloc(16);
            Free(p);
            Free(p);
            std::fprintf(stderr, "survived %p\n", keep);
        },
        "released twice");
    // Freeing an address 8 bytes into a block aborts with a message naming it.
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(Malloc(32));
            Free(p + 8);
        },
        "not a block start");
#endif
}

TEST(MemPoolConcurrency, EightThreadsShareThePoolWithoutLosingOrSharingBlocks)
{
    SysMemoryPoolDelete();
    ASSERT_EQ(SysMemoryPoolSetup(), OPRT_OK);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    constexpr size_t kLive = 24; // 8 x 24 live blocks exceed the pool's 136
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // A per-thread seed makes each thread's sequence of requests repeat from run to run.
            std::minstd_rand rng(static_cast<unsigned>(t + 1));
            std::array<std::pair<BYTE_T*, size_t>, kLive> live{};
            const auto tag = static_cast<BYTE_T>(t + 1);
            for (int i = 0; i < kRounds; ++i) {
                // A random slot is freed if it holds a block, or else filled with a request of
                // 0..299 bytes, which covers every partition and the heap.
                auto& [p, n] = live[rng() % kLive];
                if (p != nullptr) {
                    // Each byte must still hold this thread's tag, or another thread got the same
                    // block.
                    for (size_t j = 0; j < n; ++j) {
                        ASSERT_EQ(p[j], tag) << "block shared between threads";
                    }
                    Free(p);
                    p = nullptr;
                } else {
                    n = rng() % 300;
                    p = static_cast<BYTE_T*>(Malloc(n));
                    ASSERT_NE(p, nullptr);
                    std::memset(p, tag, n);
                }
            }
            // Empty slots pass nullptr, which Free accepts.
            for (auto& [p, n] : live) {
                Free(p);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Every block taken across all threads has been returned to its partition.
    expect_all_free();
    SysMemoryPoolDelete();
}
