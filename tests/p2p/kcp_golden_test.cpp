// Golden KCP segments: two blocks on a fixed clock exchange messages (empty,
// short, one whole segment, fragmented) over a link that loses one datagram
// once; every datagram either way matches tests/golden/kcp/ byte for byte on
// every build (little-endian header words, window, timestamps, una, the
// resend), and the golden datagrams read back into the same messages.
#include "common/golden.h"
#include "p2p/kcp/ikcp.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/slab_pool.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace kcp_golden_test
{

namespace
{

constexpr uint32_t kConv = 0x11223344u;

std::vector<std::string> messages()
{
    const std::vector<uint8_t> big = ravu_test::pattern_bytes(3000, 7, 3);
    return {"hello", "", std::string(1376, 'm'), std::string(big.begin(), big.end()), "z"};
}

// One block with its own queues; what it outputs is recorded and queued for
// the other end.
struct End {
    char tag;
    ravu_mem_pool* pool = nullptr;
    ravu_mbuf_queue* sndq = nullptr;
    ravu_mbuf_queue* rcvq = nullptr;
    ikcpcb* kcp = nullptr;
    std::string* record = nullptr;
    std::deque<std::string> out;
    int sent = 0;
    int drop = -1; // index of the datagram lost on the way, -1 none

    explicit End(char t, std::string* rec) : tag(t), record(rec)
    {
        pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
        sndq = ravu_mbuf_queue_create(320 * 1600, pool);
        rcvq = ravu_mbuf_queue_create(320 * 1600, pool);
        kcp = ikcp_create(kConv, this, sndq, rcvq);
        ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
            auto* self = static_cast<End*>(user);
            std::string d(1, self->tag);
            d.append(buf, static_cast<size_t>(len));
            if (self->record != nullptr) {
                ravu_test::append_record(*self->record, d.data(), d.size());
            }
            if (self->sent++ != self->drop) {
                self->out.emplace_back(buf, static_cast<size_t>(len));
            }
            return 0;
        });
        ikcp_nodelay(kcp, 1, 10, 2, 1);
    }
    ~End()
    {
        ikcp_release(kcp);
        ravu_mbuf_queue_destroy(sndq);
        ravu_mbuf_queue_destroy(rcvq);
        ravu_mem_pool_destroy(pool);
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    std::vector<std::string> received()
    {
        std::vector<std::string> got;
        std::vector<char> buf(8192);
        for (int n; (n = ikcp_recv(kcp, buf.data(), static_cast<int>(buf.size()))) >= 0;) {
            got.emplace_back(buf.data(), static_cast<size_t>(n));
        }
        return got;
    }
};

void deliver(End* from, End* to, uint32_t now)
{
    while (!from->out.empty()) {
        const std::string d = from->out.front();
        from->out.pop_front();
        // -1 is also the answer to a datagram of ACKs alone.
        EXPECT_GE(ikcp_input(to->kcp, d.data(), static_cast<long>(d.size()), now), -1);
    }
}

// The whole exchange on the fixed clock; every datagram in `record`.
std::vector<std::string> exchange(std::string* record)
{
    End a('A', record);
    End b('B', record);
    a.drop = 2; // the third datagram A sends is lost once
    for (const std::string& m : messages()) {
        EXPECT_EQ(ikcp_send(a.kcp, m.data(), static_cast<int>(m.size())), 0);
    }
    EXPECT_EQ(ikcp_send(b.kcp, "ack me", 6), 0);
    std::vector<std::string> got;
    for (uint32_t now = 0; now <= 2000; now += 10) {
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        deliver(&a, &b, now);
        deliver(&b, &a, now);
        for (std::string& m : b.received()) {
            got.push_back(std::move(m));
        }
        a.received();
    }
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 0);
    return got;
}

TEST(KcpGolden, SegmentsOfAnExchangeAreByteForByteTheGoldenOnes)
{
    std::string produced;
    EXPECT_EQ(exchange(&produced), messages());
    ravu_test::expect_golden("kcp/exchange.bin", produced);
}

TEST(KcpGolden, GoldenSegmentsReadBackIntoTheMessages)
{
    const std::vector<std::string> datagrams =
        ravu_test::split_records(ravu_test::golden_bytes("kcp/exchange.bin"));
    ASSERT_FALSE(datagrams.empty());
    End b('B', nullptr);
    size_t from_a = 0;
    for (const std::string& d : datagrams) {
        ASSERT_FALSE(d.empty());
        if (d[0] != 'A') {
            continue;
        }
        ++from_a;
        EXPECT_GE(ikcp_input(b.kcp, d.data() + 1, static_cast<long>(d.size() - 1), 0), -1);
    }
    EXPECT_GT(from_a, messages().size());
    EXPECT_EQ(b.received(), messages());
}

} // namespace

} // namespace kcp_golden_test
