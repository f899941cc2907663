/*
 * Tests three memory pools and the buffers built on them. ravu_mem_pool hands out fixed-size
 * objects from slabs. It adds a slab only when the current ones are full, gives surplus slabs back
 * once they drain, and leaves the pages of unused objects untouched. ravu_mbuf_queue charges 1600
 * bytes of its budget for each mbuf taken from such a pool and credits them back when the mbuf is
 * freed or fully received, even through another queue. The guarded pool has a fixed number of
 * blocks with guard words, reuses the block freed last first, and stops the process on damaged
 * guards or blocks still out at destroy.
 */
#include "common/subprocess.h"
#include "p2p/pool/guarded_pool.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/slab_pool.h"
#include "p2p/pool/uv_buf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace
{

TEST(P2pSlabPool, SecondSlabOnlyWhenTheFirstIsFullAndObjectsDoNotOverlap)
{
    // Objects of 1600 bytes with a slab count of 100; blocks_per_slab is at least the 100
    // requested, so the tests read it rather than assume 100.
    ravu_mem_pool* pool = ravu_mem_pool_create(1600, 100);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->total, 0); // no slab before the first allocation
    ASSERT_GE(pool->blocks_per_slab, 100u);

    std::vector<unsigned char*> objs;
    // Fills exactly one slab, stamping each object with its index so that later checks would find
    // any overlap.
    for (uint32_t i = 0; i < pool->blocks_per_slab; ++i) {
        auto* p = static_cast<unsigned char*>(ravu_mem_cache_alloc(pool));
        ASSERT_NE(p, nullptr);
        // Each object is 8-byte aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        memset(p, static_cast<int>(i & 0xFF), 1600);
        objs.push_back(p);
    }
    EXPECT_EQ(pool->total, static_cast<int32_t>(pool->blocks_per_slab));
    auto* extra = static_cast<unsigned char*>(ravu_mem_cache_alloc(pool)); // one more than a slab holds
    ASSERT_NE(extra, nullptr);
    memset(extra, 0xEE, 1600);
    // The single extra object adds a whole second slab to total, while used counts only the
    // objects handed out.
    EXPECT_EQ(pool->total, 2 * static_cast<int32_t>(pool->blocks_per_slab));
    EXPECT_EQ(pool->used, static_cast<int32_t>(objs.size()) + 1);

    for (size_t i = 0; i < objs.size(); ++i) {
        // Sampling every 97th byte of each object shows that no later allocation or memset
        // overwrote it.
        for (size_t b = 0; b < 1600; b += 97) {
            ASSERT_EQ(objs[i][b], static_cast<unsigned char>(i & 0xFF)) << "object " << i << " overwritten";
        }
    }
    // No address was handed out twice.
    EXPECT_EQ(std::set<unsigned char*>(objs.begin(), objs.end()).size(), objs.size());

    // A block freed from the full first slab puts that slab at the head again,
    // so the next allocation comes from it and not from the second slab.
    unsigned char* from_full = objs[37];
    ravu_mem_cache_free(from_full);
    EXPECT_EQ(ravu_mem_cache_alloc(pool), from_full);

    // Returning every object brings used back to 0 before destroy.
    for (unsigned char* p : objs) {
        ravu_mem_cache_free(p);
    }
    ravu_mem_cache_free(extra);
    EXPECT_EQ(pool->used, 0);
    ravu_mem_pool_destroy(pool);
}

TEST(P2pSlabPool, DestroyFreesFullSlabsToo)
{
    // Objects still out when the pool goes: every slab, full or not, must be
    // released (the leak checker of the sanitizer build fails the test otherwise).
    ravu_mem_pool* pool = ravu_mem_pool_create(64, 10);
    ASSERT_NE(pool, nullptr);
    // Three full slabs' worth are left allocated when destroy runs.
    for (uint32_t i = 0; i < 3 * pool->blocks_per_slab; ++i) {
        ASSERT_NE(ravu_mem_cache_alloc(pool), nullptr);
    }
    EXPECT_EQ(pool->total, 3 * static_cast<int32_t>(pool->blocks_per_slab));
    ravu_mem_pool_destroy(pool);
    // A zero object size or a zero count is refused with null.
    EXPECT_EQ(ravu_mem_pool_create(0, 10), nullptr);
    EXPECT_EQ(ravu_mem_pool_create(64, 0), nullptr);
}

// Gives each mbuf test its own pool of mbuf-sized objects, and checks at teardown that every mbuf
// came back, since used counts the objects still out.
class P2pMbuf : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pool_ = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(pool_->used, 0) << "an mbuf was not returned to the pool";
        ravu_mem_pool_destroy(pool_);
    }
    // Builds an mbuf carrying text: total size 92 plus the text length with 92 bytes of head room,
    // so len equals the text length.
    ravu_mbuf* filled(ravu_mbuf_queue* q, const char* text)
    {
        const auto n = static_cast<int32_t>(strlen(text));
        return ravu_mbuf_alloc_withdata(q, 92 + n, 92, 0, text, n);
    }
    ravu_mem_pool* pool_ = nullptr;
};

TEST_F(P2pMbuf, BudgetAllowsOneMbufPer1600BytesUnlessUnlimited)
{
    // A budget of 1600 bytes: one mbuf, of whatever size fits the buffer, uses all of it.
    ravu_mbuf_queue* q = ravu_mbuf_queue_create(1600, pool_);
    ASSERT_NE(q, nullptr);
    ravu_mbuf* a = ravu_mbuf_alloc(q, 500, 92);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 0);
    // A second counted mbuf is refused while the budget is spent. The unlimited form bypasses the
    // budget and is freed without crediting it.
    EXPECT_EQ(ravu_mbuf_alloc(q, 10, 0), nullptr);
    ravu_mbuf* u = ravu_mbuf_alloc_unlimited(q, 10, 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 0); // not counted
    ravu_mbuf_free(u);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 0);
    ravu_mbuf_free(a);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 1600);
    // Once a is freed the full 1600 is back and a counted allocation succeeds again.
    ravu_mbuf* b = ravu_mbuf_alloc(q, 10, 0);
    EXPECT_NE(b, nullptr);
    ravu_mbuf_free(b);
    ravu_mbuf_queue_destroy(q);
}

TEST_F(P2pMbuf, HeadRoomAndBufferLimits)
{
    ravu_mbuf_queue* q = ravu_mbuf_queue_create(16000, pool_);
    // The refused requests are head room larger than the size, a size over RAVU_MBUF_CAPACITY, and
    // a 9-byte copy into the 100 - 92 = 8 bytes left after head room.
    EXPECT_EQ(ravu_mbuf_alloc(q, 100, 200), nullptr);                  // head room beyond the size
    EXPECT_EQ(ravu_mbuf_alloc(q, RAVU_MBUF_CAPACITY + 1, 0), nullptr); // beyond the buffer
    EXPECT_EQ(ravu_mbuf_alloc_withdata(q, 100, 92, 0, "x", 9), nullptr);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 16000); // refusals charge nothing

    // A full-capacity mbuf with 92 bytes of head room: len is the capacity minus 92, and the data
    // starts 92 bytes into the buffer.
    ravu_mbuf* m = ravu_mbuf_alloc(q, RAVU_MBUF_CAPACITY, 92);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->len, RAVU_MBUF_CAPACITY - 92);
    memset(m->head, 0xAB, RAVU_MBUF_CAPACITY); // the whole buffer is ours
    // There is no tail room to append into, and prepending 93 would pass head. Prepending exactly
    // 92 moves data back to head and raises len to the capacity.
    EXPECT_EQ(ravu_mbuf_append(m, 1), nullptr);
    EXPECT_EQ(ravu_mbuf_prepend(m, 93), nullptr);
    uint8_t* old_data = m->data;
    EXPECT_EQ(ravu_mbuf_prepend(m, 92), old_data - 92);
    EXPECT_EQ(m->len, RAVU_MBUF_CAPACITY);
    // adj removes bytes from the front and trim from the end, each returning the data pointer.
    // After 24 and 100, len is the capacity minus 124, and the 100 bytes behind the data are free
    // for append.
    EXPECT_EQ(ravu_mbuf_adj(m, RAVU_MBUF_CAPACITY + 1), nullptr);
    EXPECT_EQ(ravu_mbuf_adj(m, 24), m->head + 24);
    EXPECT_EQ(ravu_mbuf_trim(m, 100), m->head + 24);
    EXPECT_EQ(m->len, RAVU_MBUF_CAPACITY - 124);
    EXPECT_EQ(ravu_mbuf_append(m, 101), nullptr); // only 100 behind the data
    EXPECT_NE(ravu_mbuf_append(m, 100), nullptr);
    ravu_mbuf_free(m);

    // Size 132 less 92 of head room less the fourth argument of 8 leaves len 32, and the 7 payload
    // bytes are copied to its start.
    ravu_mbuf* w = ravu_mbuf_alloc_withdata(q, 92 + 40, 92, 8, "payload", 7);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->len, 32);
    EXPECT_EQ(memcmp(w->data, "payload", 7), 0);
    ravu_mbuf_free(w);
    ravu_mbuf_queue_destroy(q);
}

TEST_F(P2pMbuf, RecvPartialThenWholeAndClosedOrEmpty)
{
    ravu_mbuf_queue* q = ravu_mbuf_queue_create(16000, pool_);
    char buf[64] = {};
    // An empty open queue reads 0 bytes, unlike a closed one, which reads -1.
    EXPECT_EQ(ravu_mbuf_queue_recv(q, buf, sizeof(buf)), 0);
    EXPECT_EQ(ravu_mbuf_queue_isempty(q), 1);
    // Two mbufs of 25 and 3 bytes, so the total bytes in is 28.
    ASSERT_EQ(ravu_mbuf_queue_push(q, filled(q, "0123456789abcdefghijklmno")), 0);
    ASSERT_EQ(ravu_mbuf_queue_push(q, filled(q, "XYZ")), 0);
    EXPECT_EQ(ravu_mbuf_queue_get_total_bytes_in(q), 28u);

    // A partial read keeps the first mbuf queued, so both stay charged. The next recv stops at the
    // end of that mbuf, returning 15 rather than the 18 still queued, and freeing it credits 1600.
    EXPECT_EQ(ravu_mbuf_queue_recv(q, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 16000 - 2 * 1600); // still held
    EXPECT_EQ(ravu_mbuf_queue_recv(q, buf, sizeof(buf)), 15);
    EXPECT_EQ(std::string(buf, 15), "abcdefghijklmno");
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 16000 - 1600);
    EXPECT_EQ(ravu_mbuf_queue_get_total_bytes_out(q), 25u);

    // After close, status is -1, recv fails, pop and push are refused, and the queue reports empty
    // though the XYZ mbuf is still held. A refused push leaves the mbuf with the caller, who frees
    // it.
    ravu_mbuf_queue_close(q);
    EXPECT_EQ(ravu_mbuf_queue_get_status(q), -1);
    EXPECT_EQ(ravu_mbuf_queue_recv(q, buf, sizeof(buf)), -1);
    EXPECT_EQ(ravu_mbuf_queue_pop(q), nullptr);
    EXPECT_EQ(ravu_mbuf_queue_isempty(q), 1);
    ravu_mbuf* late = ravu_mbuf_alloc(q, 10, 0);
    EXPECT_EQ(ravu_mbuf_queue_push(q, late), -1);
    ravu_mbuf_free(late);
    ravu_mbuf_queue_destroy(q); // returns the queued "XYZ" mbuf to the pool
}

TEST_F(P2pMbuf, UsedSizeCountsBeyondTwoHundredMbufs)
{
    // With a budget of one million bytes and 200 mbufs out, get_used_size reports 0; the 201st
    // makes it 1600.
    ravu_mbuf_queue* q = ravu_mbuf_queue_create(1000000, pool_);
    std::vector<ravu_mbuf*> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(ravu_mbuf_alloc(q, 100, 0));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(ravu_mbuf_queue_get_used_size(q), 0);
    held.push_back(ravu_mbuf_alloc(q, 100, 0));
    EXPECT_EQ(ravu_mbuf_queue_get_used_size(q), 1600);
    for (ravu_mbuf* m : held) {
        ravu_mbuf_free(m);
    }
    // Freeing all 201 restores the full budget.
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(q), 1000000);
    ravu_mbuf_queue_destroy(q);
}

TEST_F(P2pMbuf, RecvCreditsTheQueueTheMbufWasChargedTo)
{
    // owner pays for the mbuf and carrier only holds it. Receiving through carrier credits owner
    // back to 3200, and carrier's budget never changes.
    ravu_mbuf_queue* owner = ravu_mbuf_queue_create(3200, pool_);
    ravu_mbuf_queue* carrier = ravu_mbuf_queue_create(3200, pool_);
    ASSERT_EQ(ravu_mbuf_queue_push(carrier, filled(owner, "abc")), 0);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(owner), 1600);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(carrier), 3200);
    char buf[8];
    EXPECT_EQ(ravu_mbuf_queue_recv(carrier, buf, sizeof(buf)), 3);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(owner), 3200);
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(carrier), 3200);
    ravu_mbuf_queue_destroy(carrier);
    ravu_mbuf_queue_destroy(owner);
}

TEST(P2pGuardedPool, HandsOutEachBlockOnceAndTakesItBack)
{
    // Three blocks of 20 bytes; a fourth allocation fails because the number of blocks is fixed.
    ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(3, 20);
    ASSERT_NE(pool, nullptr);
    std::set<void*> blocks;
    for (int i = 0; i < 3; ++i) {
        void* b = ravu_p2p_memory_pool_allocate(pool);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
        // All 20 bytes are writable without tripping the guard checks on free.
        memset(b, 0x5A, 20);
        blocks.insert(b);
    }
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate(pool), nullptr);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 0u);
    void* first = *blocks.begin();
    // The block just freed is the next one handed out.
    ravu_p2p_memory_pool_free(first);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 1u);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate(pool), first);
    for (void* b : blocks) {
        ravu_p2p_memory_pool_free(b);
    }
    // Null is accepted: free ignores a null block, and the queries on a null pool return 0 or
    // null.
    ravu_p2p_memory_pool_free(nullptr);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 3u);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(nullptr), 0u);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate(nullptr), nullptr);
    ravu_p2p_memory_pool_destroy(pool);
}

TEST(P2pGuardedPool, TakesAndReturnsBlocksInBatches)
{
    ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(4, 24);
    ASSERT_NE(pool, nullptr);
    std::array<void*, 5> blocks{};
    // allocate_n is all or nothing: asking for 5 with 4 free, or later 2 with 1 free, gives 0 and
    // takes none. A count of 0 or a null pool also gives 0.
    EXPECT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 5, blocks.data()), 0u) << "more than are free: none";
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 4u);
    ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 3, blocks.data()), 3u);
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.begin() + 3).size(), 3u);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 1u);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 2, blocks.data() + 3), 0u);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 0, blocks.data() + 3), 0u);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate_n(nullptr, 1, blocks.data() + 3), 0u);
    void* const kept = blocks[1];
    blocks[1] = nullptr; // passed over on return
    void* second = nullptr;
    ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 1, &second), 1u);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 0u);
    // free_n skips the null slot, so two of the three entries return and the free count goes from
    // 0 to 2; a count of 0 returns nothing.
    ravu_p2p_memory_pool_free_n(blocks.data(), 3);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 2u);
    ravu_p2p_memory_pool_free_n(blocks.data(), 0);
    ravu_p2p_memory_pool_free(second);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 3u);
    // Three taken into blocks[0..2] and all three given back leaves 3 free while kept is still
    // out.
    ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 3, blocks.data()), 3u);
    ravu_p2p_memory_pool_free_n(blocks.data(), 3);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 3u);
    // Returning kept alone brings the pool back to all 4 blocks free.
    ravu_p2p_memory_pool_free_n(&kept, 1);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(pool), 4u);
    ravu_p2p_memory_pool_destroy(pool);
}

TEST(P2pGuardedPool, HandsOutTheBlockReturnedLastFirst)
{
    // Blocks of a frame returned at once come back for the next frame while
    // still in the cache, not after every other block of the pool.
    ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(8, 32);
    ASSERT_NE(pool, nullptr);
    std::array<void*, 3> blocks{};
    ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 3, blocks.data()), 3u);
    ravu_p2p_memory_pool_free_n(blocks.data(), 3);
    std::array<void*, 3> again{};
    ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 3, again.data()), 3u);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(blocks.begin(), blocks.end()));
    ravu_p2p_memory_pool_free(again[1]);
    EXPECT_EQ(ravu_p2p_memory_pool_allocate(pool), again[1]);
    ravu_p2p_memory_pool_free_n(again.data(), 3);
    ravu_p2p_memory_pool_destroy(pool);
}

TEST(P2pGuardedPoolDeathTest, DamagedGuardWordsAndBlocksOutAtDestroyStopTheProcess)
{
    // Each EXPECT_DEATH block must end the process with the quoted assertion text.
    GTEST_FLAG_SET(death_test_style, ravu_test::death_test_style());
    // The free checks the node's suffix word next to the block and stops on the change.
    EXPECT_DEATH(
        {
            ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(2, 16);
            auto* b = static_cast<unsigned char*>(ravu_p2p_memory_pool_allocate(pool));
            b[-1] ^= 0xFF; // an underrun of the block hits its suffix word
            ravu_p2p_memory_pool_free(b);
        },
        "node->suffix == 0x87654321");
    // Zeroing 40 bytes from the end of a 16-byte block reaches the next node's prefix word, which
    // is found damaged when that node is handed out.
    EXPECT_DEATH(
        {
            ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(2, 16);
            auto* b = static_cast<unsigned char*>(ravu_p2p_memory_pool_allocate(pool));
            memset(b + 16, 0, 40); // an overrun tramples the head of the next node
            ravu_p2p_memory_pool_allocate(pool);
        },
        "node->prefix == 0x12345678");
    // Destroying a pool with a block still out fails an assertion that names used_list.
    EXPECT_DEATH(
        {
            ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(2, 16);
            ravu_p2p_memory_pool_allocate(pool);
            ravu_p2p_memory_pool_destroy(pool);
        },
        "used_list");
}

TEST(P2pUvBuf, CloneReleaseCompare)
{
    // Clone copies len bytes and adds a terminator. Cloning 0 bytes leaves base null and len 0,
    // and still returns 0.
    uv_buf_t a{};
    ASSERT_EQ(uv_buf_clone(&a, "hello", 5), 0);
    ASSERT_NE(a.base, nullptr);
    EXPECT_EQ(a.len, 5u);
    EXPECT_STREQ(a.base, "hello"); // terminated
    uv_buf_t empty{};
    EXPECT_EQ(uv_buf_clone(&empty, "xyz", 0), 0);
    EXPECT_EQ(empty.base, nullptr);
    EXPECT_EQ(empty.len, 0u);

    uv_buf_t b = uv_buf_init(const_cast<char*>("hellp"), 5);
    uv_buf_t c = uv_buf_init(const_cast<char*>("hel"), 3);
    // uv_buf_cmp orders by bytes, and for a common prefix the test expects the length difference:
    // 5 - 3 = 2 and 3 - 5 = -2.
    EXPECT_LT(uv_buf_cmp(&a, &b), 0);
    EXPECT_EQ(uv_buf_cmp(&a, &a), 0);
    EXPECT_EQ(uv_buf_cmp(&a, &c), 2);
    EXPECT_EQ(uv_buf_cmp(&c, &a), -2);
    uv_buf_release(a.base, a.len);
    uv_buf_release(empty.base, empty.len);
}

// Pages of [from, to) in memory.
size_t resident_pages(const void* from, const void* to)
{
    // Rounds both ends down to a page boundary, so the page holding to is not counted, and counts
    // the pages whose mincore entry has the low bit, the resident flag, set.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(from) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
    std::vector<unsigned char> in((end - first) / page);
    // mincore needs a page-aligned start, hence the rounding of from.
    EXPECT_EQ(mincore(reinterpret_cast<void*>(first), end - first, in.data()), 0);
    size_t n = 0;
    for (unsigned char c : in) {
        n += c & 1;
    }
    return n;
}

TEST(P2pGuardedPool, BlocksNeverHandedOutStayUntouched)
{
    // A session's packet pool is sized for seconds of the highest bit rate;
    // a viewer of a slower stream must not hold the pages of blocks it never
    // used. Blocks of a page each: each block used is at most two pages.
    constexpr uint32_t kCount = 512;
    constexpr uint32_t kBlock = 4096;
    ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(kCount, kBlock);
    ASSERT_NE(pool, nullptr);
    std::array<void*, 4> used{};
    ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 4, used.data()), 4u);
    for (void* b : used) {
        std::memset(b, 0xa5, kBlock);
    }
    ravu_p2p_memory_pool_free_n(used.data(), 4);
    // Taken and given back again: the same blocks, no new pages.
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(ravu_p2p_memory_pool_allocate_n(pool, 4, used.data()), 4u);
        ravu_p2p_memory_pool_free_n(used.data(), 4);
    }
    const auto* base = static_cast<const unsigned char*>(used[0]);
    const auto* last = static_cast<const unsigned char*>(used[3]);
    // The distance between neighbouring blocks, taken from used[0] and used[3] on the premise that
    // they lie three strides apart in address order.
    const size_t stride = static_cast<size_t>(last - base) / 3;
    ASSERT_GE(stride, kBlock);
    // The range runs from the first used block to the start of the last of kCount blocks. Four
    // used blocks of up to two pages each, plus slack, must stay within 10 resident pages.
    const size_t touched = resident_pages(base, base + stride * kCount - kBlock);
    EXPECT_LE(touched, 10u) << "pages of blocks never handed out were written";
    ravu_p2p_memory_pool_destroy(pool);
}

TEST(P2pSlabPool, ObjectsNeverHandedOutLeaveTheirPagesUntouched)
{
    // A session's slab is sized for a key frame; a viewer that never needs
    // that many packets at once must not hold the slab's pages.
    ravu_mem_pool* pool = ravu_mem_pool_create(1600, 100);
    ASSERT_NE(pool, nullptr);
    auto* first = static_cast<unsigned char*>(ravu_mem_cache_alloc(pool));
    auto* second = static_cast<unsigned char*>(ravu_mem_cache_alloc(pool));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Writing the two objects makes their pages resident; the check below spans 100 objects from
    // the first.
    memset(first, 1, 1600);
    memset(second, 2, 1600);
    // Two objects of 1600 bytes and the slab's head: at most three pages of
    // the forty the slab spans.
    EXPECT_LE(resident_pages(first, first + 100 * 1600), 3u);
    ravu_mem_cache_free(first);
    ravu_mem_cache_free(second);
    ravu_mem_pool_destroy(pool);
}

TEST(P2pSlabPool, ABurstGivesBackEverySlabBeyondTheFirstOnceItDrains)
{
    // Sixteen objects per slab requested; per_slab is the slab's actual count.
    ravu_mem_pool* pool = ravu_mem_pool_create(1600, 16);
    ASSERT_NE(pool, nullptr);
    const auto per_slab = static_cast<int32_t>(pool->blocks_per_slab);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A key frame's worth: five slabs' objects at once.
        std::vector<unsigned char*> objs;
        // Five slabs' worth of objects, each filled with its index.
        for (int32_t i = 0; i < 5 * per_slab; ++i) {
            auto* p = static_cast<unsigned char*>(ravu_mem_cache_alloc(pool));
            ASSERT_NE(p, nullptr);
            memset(p, static_cast<int>(i & 0xFF), 1600);
            objs.push_back(p);
        }
        EXPECT_EQ(pool->total, 5 * per_slab);
        // Reading the last byte of each object shows that no two objects overlap.
        for (size_t i = 0; i < objs.size(); ++i) {
            ASSERT_EQ(objs[i][1599], static_cast<unsigned char>(i & 0xFF))
                << "object " << i << " overwritten";
        }
        // Returned out of order, as acknowledgements free them: the floor
        // slab stays, every other one leaves the process.
        for (size_t i = 0; i < objs.size(); i += 2) {
            ravu_mem_cache_free(objs[i]);
        }
        for (size_t i = 1; i < objs.size(); i += 2) {
            ravu_mem_cache_free(objs[i]);
        }
        // With all objects returned, used is 0, total is back to one slab, and carved is at most
        // per_slab.
        EXPECT_EQ(pool->used, 0);
        EXPECT_EQ(pool->total, per_slab);
        EXPECT_LE(pool->carved, per_slab);
        size_t unmapped = 0;
        // Probes the page at each object's start. mincore fails with ENOMEM on an address no
        // longer mapped, so the sum counts objects whose slab was given back.
        for (unsigned char* p : objs) {
            std::array<unsigned char, 1> in{};
            const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
            unmapped += mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) / page * page), 1,
                                in.data()) != 0 &&
                        errno == ENOMEM;
        }
        // Four of the five slabs leave, so 4 * per_slab objects must be in unmapped pages, and the
        // same holds after the second and third bursts.
        EXPECT_EQ(unmapped, static_cast<size_t>(4 * per_slab)) << "objects whose memory stayed mapped";
    }
    ravu_mem_pool_destroy(pool);
}

} // namespace
