// Application threads inside the data calls while the session fails: every
// blocked reader and writer wakes with -13, and nothing is used after free.
#include "p2p_client_peer.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::Device;
using rtctest::P2pClient;

class EngineSessionConcurrency : public icetest::InNet<::testing::Test>
{
};

TEST_F(EngineSessionConcurrency, BlockedCallsWakeWithClosedWhenThePeerLeaves)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        ASSERT_TRUE(dev.ok());
        client.command(R"({"cmd":"offer"})");
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0);
        // The client stops answering: the send queues fill and writers block.
        client.command(R"({"cmd":"silent"})");
        std::atomic<int> done{0};
        std::vector<int> results(6, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&, i] {
                std::vector<uint8_t> big(600000, static_cast<uint8_t>(i));
                int rc = 0;
                while ((rc = ravu_p2p_rtc_send_data(h, i, big.data(), static_cast<int>(big.size()), -1)) >
                       0) {
                }
                results[i] = rc;
                ++done;
            });
            threads.emplace_back([&, i] {
                uint8_t buf[256];
                int len = sizeof(buf);
                results[3 + i] = ravu_p2p_rtc_recv_data(h, i, buf, &len, -1);
                ++done;
            });
        }
        std::atomic<bool> stop{false};
        std::thread checker([&] {
            while (!stop) {
                uint32_t snd = 0;
                uint32_t rcv = 0;
                ravu_p2p_rtc_check_buffer(h, 1, &snd, &rcv);
                ravu_p2p_getwaitsnd(h, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_TRUE(ravu_test::wait_until([h] { // the writers filled channel 1's queue
            uint32_t snd = 0;
            return ravu_p2p_rtc_check_buffer(h, 1, &snd, nullptr) == 0 && snd > 0;
        }));
        client.command(R"({"cmd":"disconnect"})");
        EXPECT_TRUE(ravu_test::wait_until([&] { return done == 6; }));
        std::thread closer([h] { ravu_p2p_rtc_close(h, 2); });
        for (auto& t : threads) {
            t.join();
        }
        closer.join();
        stop = true;
        checker.join();
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(results[i], -13) << "call " << i;
        }
        EXPECT_TRUE(
            ravu_test::wait_until([h] { return ravu_p2p_rtc_check_buffer(h, 0, nullptr, nullptr) == -11; }));
    });
}

} // namespace
