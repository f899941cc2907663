// Echoes through the impaired link: the device and coturn in the first
// namespace, the client in the second, 50 ms RTT and loss both ways.
#include "common/need.h"
#include "p2p/impaired_link.h"
#include "p2p_client_peer.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::Device;
using rtctest::P2pClient;

struct LossRow {
    const char* name;
    double loss;
    int bytes;
};

class EngineSessionLossyPeer : public ::testing::TestWithParam<LossRow>
{
};

TEST_P(EngineSessionLossyPeer, EchoesByteExactOnEveryChannel)
{
    const int quiet = ravu_p2p_log_set_quiet(getenv("ICE_LOG") == nullptr ? 1 : 0);
    impairedlink::ImpairedNet link(GetParam().loss, 50, "rtcl", 11);
    if (!link.ok()) {
        RAVU_NEED("netns");
        RAVU_NEED("tun");
        GTEST_FAIL() << "the impaired link failed to come up although namespaces and TUN are here";
    }
    p2ptest::Coturn coturn(link.ns(0), 3478, {"--listening-ip", "192.0.2.1", "--relay-ip", "192.0.2.1"});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    impairedlink::run_in_ns(link.ns(0), [&] {
        P2pClient client(link.ns(1), {"--stun", "192.0.2.1:3478"});
        Device dev(client); // the client offers "stun:192.0.2.1:3478"
        ASSERT_TRUE(dev.ok());
        client.command(R"({"cmd":"offer"})");
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0) << client.transcript();
        dev.start_echo(h, 4);
        const int n = GetParam().bytes;
        for (int ch = 0; ch < 4; ++ch) {
            client.command(R"({"cmd":"echo","ch":)" + std::to_string(ch) + R"(,"n":)" + std::to_string(n) +
                           R"(,"sizes":[1,1299,1300,4096],"timeout":120})");
        }
        int resent = 0; // duplicates the client saw: the loss was real
        for (int ch = 0; ch < 4; ++ch) {
            std::string got;
            ASSERT_TRUE(ravu_test::wait_until(
                [&] {
                    for (const std::string& e : client.find_all("echo")) {
                        if (e.find("\"ch\": " + std::to_string(ch) + ",") != std::string::npos) {
                            got = e;
                        }
                    }
                    return !got.empty();
                },
                std::chrono::seconds(130)))
                << client.transcript();
            cJSON* j = cJSON_Parse(got.c_str());
            EXPECT_EQ(cJSON_GetObjectItem(j, "n")->valueint, n) << "channel " << ch;
            EXPECT_STREQ(cJSON_GetObjectItem(j, "recv")->valuestring,
                         cJSON_GetObjectItem(j, "sent")->valuestring)
                << "channel " << ch;
            resent += cJSON_GetObjectItem(j, "dups")->valueint;
            cJSON_Delete(j);
        }
        EXPECT_GT(resent, 0);
    });
    ravu_p2p_log_set_quiet(quiet);
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineSessionLossyPeer,
                         ::testing::Values(LossRow{"loss5", 0.05, 128 * 1024},
                                           LossRow{"loss20", 0.20, 32 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
