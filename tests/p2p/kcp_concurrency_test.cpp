// A writer thread, a reader thread and the event-loop thread on one KCP
// stream: the writer queues with ikcp_send_mbuf, the reader takes bytes with
// ikcp_recv_mbufwithdata, the loop runs input and update over the simulated
// link; the counters are read from all three.
#include "kcp_sim_link.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace
{

TEST(KcpConcurrency, WriterReaderAndLoopOnOneStream)
{
    kcpsim::Impairment imp;
    imp.loss = 0.05;
    imp.jitter_ms = 5;
    imp.duplicate = 0.02;
    kcpsim::Config small;
    small.snd_wnd = 32;
    small.rcv_wnd = 32;
    small.snd_budget = 32 * 1600;
    small.rcv_budget = 32 * 1600;
    kcpsim::Pair pair(imp, imp, 21, small, small);
    constexpr uint32_t kCount = 3000;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> received{0};
    std::atomic<bool> faulty{false};

    std::thread writer([&] {
        for (uint32_t i = 0; i < kCount && !done.load();) {
            if (pair.send(pair.a, kcpsim::message(i, 1 + i % 1300))) {
                ++i;
            } else {
                (void)ikcp_waitsnd(pair.a.kcp.get());
                (void)ikcp_waitsnd_bytes(pair.a.kcp.get());
                std::this_thread::yield();
            }
        }
    });
    std::thread reader([&] {
        std::array<char, 2048> buf{};
        uint32_t i = 0;
        while (i < kCount && !done.load()) {
            (void)ikcp_waitrcv_bytes(pair.b.kcp.get());
            const int n = ikcp_recv_mbufwithdata(pair.b.kcp.get(), buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            const auto want = kcpsim::message(i, 1 + i % 1300);
            if (static_cast<size_t>(n) != want.size() || memcmp(buf.data(), want.data(), want.size()) != 0) {
                faulty = true;
            }
            received = ++i;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.load() < kCount && std::chrono::steady_clock::now() < deadline) {
        pair.step();
        std::this_thread::yield();
    }
    done = true;
    writer.join();
    reader.join();
    EXPECT_EQ(received.load(), kCount);
    EXPECT_FALSE(faulty.load());
}

} // namespace
