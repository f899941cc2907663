// Queues and pools used from several threads at once; run under ThreadSanitizer too.
#include "common/thread_state.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/slab_pool.h"
#include "p2p/util/bc_msg_queue.h"
#include "p2p/util/circle_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Budget in bytes for each queue. Allocations from the budgeted queue fail once it is spent, so
// the producer cannot run far ahead and must wait for the consumer to give mbufs back.
constexpr int32_t kBudget = 32 * RAVU_MBUF_ACCOUNT_SIZE;

uint32_t payload_len(uint32_t seq)
{
    // Record length from 4 to 100 bytes: a 4-byte sequence number plus 0 to 96 body bytes. Seq 100
    // gives 4 + 3 = 7, and the producer's 200-byte buffer holds the largest.
    return 4 + seq % 97;
}

uint8_t payload_byte(uint32_t seq, uint32_t i)
{
    // Body bytes are derived from the sequence number and position, truncated to 8 bits, so the
    // consumer can recompute them; seq 2, i 5 gives 67.
    return static_cast<uint8_t>(seq * 31 + i);
}

// Producer: allocates from the budgeted queue (waiting while the budget is
// spent) and pushes. Relay: pops and moves each mbuf to a second queue.
// Consumer: reads the second queue in small pieces; each fully read mbuf goes
// back to the pool and is credited to the budget it was charged to.
TEST(P2pMbufConcurrency, AllocPushPopRecvFreeAcrossThreeThreads)
{
    constexpr uint32_t kCount = 20000;
    ravu_mem_pool* pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
    ravu_mbuf_queue* budgeted = ravu_mbuf_queue_create(kBudget, pool);
    ravu_mbuf_queue* carrier = ravu_mbuf_queue_create(kBudget, pool);
    ASSERT_NE(carrier, nullptr);
    uint64_t expected_bytes = 0;
    for (uint32_t s = 0; s < kCount; ++s) {
        // Adds each record's full length, sequence number included, which is the total the
        // consumer must read back.
        expected_bytes += payload_len(s) - 4 + 4;
    }

    std::thread producer([&] {
        std::vector<uint8_t> buf(200);
        for (uint32_t seq = 0; seq < kCount; ++seq) {
            const uint32_t len = payload_len(seq);
            memcpy(buf.data(), &seq, 4);
            for (uint32_t i = 4; i < len; ++i) {
                buf[i] = payload_byte(seq, i);
            }
            ravu_mbuf* m = nullptr;
            // Allocation returns null while the budget is spent. The loop yields until the
            // consumer's reads free enough mbufs and credit the budget again.
            while ((m = ravu_mbuf_alloc_withdata(budgeted, 92 + static_cast<int32_t>(len), 92, 0, buf.data(),
                                                 static_cast<int32_t>(len))) == nullptr) {
                std::this_thread::yield();
            }
            ASSERT_EQ(ravu_mbuf_queue_push(budgeted, m), 0);
        }
    });
    std::thread relay([&] {
        // seq advances only on a successful pop, and each popped mbuf must carry the next number,
        // so this checks that the budgeted queue stays FIFO across threads.
        for (uint32_t seq = 0; seq < kCount;) {
            ravu_mbuf* m = ravu_mbuf_queue_pop(budgeted);
            if (m == nullptr) {
                std::this_thread::yield();
                continue;
            }
            uint32_t got = 0;
            memcpy(&got, m->data, 4);
            ASSERT_EQ(got, seq) << "out of order";
            ASSERT_EQ(ravu_mbuf_queue_push(carrier, m), 0);
            ++seq;
        }
    });

    std::vector<uint8_t> stream;
    stream.reserve(expected_bytes);
    // A 7-byte read buffer is smaller than most records, which range from 4 to 100 bytes, so most
    // records are read across several calls.
    uint8_t piece[7];
    while (stream.size() < expected_bytes) {
        const int n = ravu_mbuf_queue_recv(carrier, piece, sizeof(piece));
        ASSERT_GE(n, 0);
        if (n == 0) {
            std::this_thread::yield();
        }
        stream.insert(stream.end(), piece, piece + n);
    }
    producer.join();
    relay.join();

    // Walks the concatenated stream record by record, with pos advancing by each record's length.
    // Any lost, duplicated or reordered byte shows up as a wrong sequence number or body byte.
    size_t pos = 0;
    for (uint32_t seq = 0; seq < kCount; ++seq) {
        uint32_t got = 0;
        memcpy(&got, stream.data() + pos, 4);
        ASSERT_EQ(got, seq);
        for (uint32_t i = 4; i < payload_len(seq); ++i) {
            ASSERT_EQ(stream[pos + i], payload_byte(seq, i)) << "seq " << seq;
        }
        pos += payload_len(seq);
    }
    // A full free size on both queues and no used pool objects show that every mbuf was returned
    // and credited back, not only delivered.
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(budgeted), kBudget); // used bytes back to 0
    EXPECT_EQ(ravu_mbuf_queue_get_free_size(carrier), kBudget);
    EXPECT_EQ(ravu_mbuf_queue_get_total_bytes_in(budgeted), expected_bytes);
    EXPECT_EQ(ravu_mbuf_queue_get_total_bytes_out(carrier), expected_bytes);
    EXPECT_EQ(pool->used, 0);
    ravu_mbuf_queue_destroy(carrier);
    ravu_mbuf_queue_destroy(budgeted);
    ravu_mem_pool_destroy(pool);
}

TEST(P2pMsgQueueConcurrency, CloseWakesEveryBlockedPop)
{
    constexpr int kWaiters = 4;
    bc_msg_queue* q = bc_msg_queue_create();
    // Each slot reads 0 until its waiter stores its thread id, which lets the loop below tell a
    // waiter that has not started apart from one that has.
    std::vector<std::atomic<pid_t>> tids(kWaiters);
    std::vector<std::future<int>> results;
    for (int i = 0; i < kWaiters; ++i) {
        results.push_back(std::async(std::launch::async, [q, &tids, i] {
            tids[i].store(ravu_test::this_tid());
            char buf[8];
            int32_t size = sizeof(buf);
            return bc_msg_queue_pop_front(q, nullptr, buf, &size);
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < kWaiters; ++i) {
        // Waits until every waiter is asleep, taken as blocked inside the pop, so the close tests
        // waking sleepers rather than racing a pop that has not begun. After 5 seconds it closes
        // anyway.
        while ((tids[i].load() == 0 || !ravu_test::thread_sleeping(tids[i].load())) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    bc_msg_queue_close(q);
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a waiter was not woken";
        EXPECT_EQ(r.get(), -1);
    }
    bc_msg_queue_destroy(q);
}

TEST(P2pMsgQueueConcurrency, TwoProducersOneTimedConsumerKeepOrderAndBytes)
{
    constexpr uint32_t kPerProducer = 3000;
    bc_msg_queue* q = bc_msg_queue_create();
    auto produce = [q](uint32_t type) {
        std::vector<uint8_t> body(64);
        for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
            // Lengths run from 4 to 63 bytes, so each message fits the consumer's 64-byte buffer;
            // seq 70 gives 14.
            const auto len = static_cast<int32_t>(4 + seq % 60);
            memcpy(body.data(), &seq, 4);
            while (bc_msg_queue_push_back(q, type, body.data(), len) != len) {
                std::this_thread::yield();
            }
        }
    };
    std::thread a(produce, 1);
    std::thread b(produce, 2);
    // Next expected sequence number per producer, indexed by message type 1 or 2; slot 0 is never
    // used.
    uint32_t next[3] = {0, 0, 0};
    for (uint32_t received = 0; received < 2 * kPerProducer;) {
        uint8_t buf[64];
        int32_t size = sizeof(buf);
        uint32_t type = 0;
        const int n = bc_msg_queue_pop_front_timeout(q, &type, buf, &size, 5000);
        ASSERT_GT(n, 0) << "timed out with messages still to come";
        ASSERT_TRUE(type == 1 || type == 2);
        uint32_t seq = 0;
        memcpy(&seq, buf, 4);
        // The two producers' messages may interleave in any way, but each producer's own messages
        // must arrive in order.
        ASSERT_EQ(seq, next[type]) << "producer " << type;
        ASSERT_EQ(n, static_cast<int>(4 + seq % 60));
        ++next[type];
        ++received;
    }
    a.join();
    b.join();
    EXPECT_EQ(bc_msg_queue_get_length(q), 0);
    bc_msg_queue_destroy(q);
}

TEST(P2pCircleBufferConcurrency, ByteStreamSurvivesWraps)
{
    constexpr uint32_t kBytes = 200000;
    // A small ring written in 17-byte chunks and read in 23-byte pieces, so the wrap point falls
    // at shifting places within chunks and reads.
    circle_buffer* ring = circle_buffer_create(61);
    std::thread writer([ring] {
        uint8_t chunk[17];
        for (uint32_t pos = 0; pos < kBytes;) {
            const uint32_t n = std::min<uint32_t>(sizeof(chunk), kBytes - pos);
            for (uint32_t i = 0; i < n; ++i) {
                // Each byte's value depends only on its position in the stream (position 300 gives
                // 49), so a partial write can be resumed and the reader can check any byte.
                chunk[i] = static_cast<uint8_t>((pos + i) % 251);
            }
            const int w = circle_buffer_push_back(ring, chunk, static_cast<int32_t>(n), nullptr, nullptr,
                                                  nullptr, nullptr);
            ASSERT_GE(w, 0);
            if (w == 0) {
                std::this_thread::yield();
            }
            // A push may take fewer bytes than offered when the ring is nearly full. pos advances
            // by what was taken, and the rest is rebuilt from its positions on the next pass.
            pos += static_cast<uint32_t>(w);
        }
    });
    uint8_t out[23];
    for (uint32_t pos = 0; pos < kBytes;) {
        const int n = circle_buffer_pop_front(ring, out, sizeof(out));
        ASSERT_GE(n, 0);
        if (n == 0) {
            std::this_thread::yield();
        }
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], static_cast<uint8_t>((pos + static_cast<uint32_t>(i)) % 251))
                << "at " << pos + i;
        }
        pos += static_cast<uint32_t>(n);
    }
    writer.join();
    EXPECT_EQ(circle_buffer_get_total_bytes_in(ring), kBytes);
    EXPECT_EQ(circle_buffer_get_total_bytes_out(ring), kBytes);
    circle_buffer_destroy(ring);
}

} // namespace
