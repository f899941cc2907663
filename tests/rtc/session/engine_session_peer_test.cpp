// Engine sessions against the independent phone-side client in the namespace
// topology: offer, ICE (device controlling), KCP channels with the channel
// crypto, echoes both ways, the message format, refused datagrams, and the
// ends of a session with their "disconnect" and connection log.
#include "p2p_client_peer.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::Device;
using rtctest::P2pClient;

constexpr int kChannels = 4;

struct Json {
    explicit Json(const std::string& text) : j(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    double num(const char* k) const
    {
        const cJSON* v = cJSON_GetObjectItem(j, k);
        return cJSON_IsNumber(v) ? v->valuedouble : -99;
    }
    std::string str(const char* k) const
    {
        const cJSON* v = cJSON_GetObjectItem(j, k);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    cJSON* j;
};

std::string cmd(const std::string& name, const std::string& rest = "")
{
    return R"({"cmd":")" + name + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// The first event of type whose "ch" is ch (any when -1), or "".
std::string event(P2pClient& c, const std::string& type, int ch = -1)
{
    for (const std::string& e : c.find_all(type)) {
        if (ch < 0 || Json(e).num("ch") == ch) {
            return e;
        }
    }
    return "";
}

bool wait_event(P2pClient& c, const std::string& type, int ch = -1,
                std::chrono::seconds limit = std::chrono::seconds(60))
{
    return ravu_test::wait_until([&] { return !event(c, type, ch).empty(); }, limit,
                                 std::chrono::milliseconds(10));
}

class EngineSessionPeer : public icetest::InNet<::testing::Test>
{
protected:
    // Offers from the client and waits until the device streams; the handle or -1.
    int connect(Device& dev, P2pClient& client)
    {
        if (!dev.ok()) {
            return -1;
        }
        client.command(cmd("offer"));
        const int handle = ravu_p2p_rtc_listen();
        if (handle <= 0 || !wait_event(client, "connected", -1, std::chrono::seconds(20))) {
            ADD_FAILURE() << "no session: " << handle << "\n" << client.transcript();
            return -1;
        }
        return handle;
    }
};

TEST_F(EngineSessionPeer, EchoesEveryChannelBothWaysAndReportsTheEnd)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        EXPECT_EQ(Json(event(client, "connected")).str("role"), "controlled");

        // Message format: 1300 bytes are one message of 16 + 1312, 1301 two.
        const std::vector<uint8_t> probe = rtctest::seeded_bytes(7, 2601);
        ASSERT_EQ(ravu_p2p_rtc_send_data(h, 2, probe.data(), 1300, 0), 1300);
        ASSERT_EQ(ravu_p2p_rtc_send_data(h, 2, probe.data() + 1300, 1301, 0), 1301);
        client.command(cmd("expect", R"("ch":2,"n":2601)"));
        ASSERT_TRUE(wait_event(client, "received", 2)) << client.transcript();
        {
            Json got(event(client, "received", 2));
            EXPECT_EQ(got.str("recv"), rtctest::sha256_hex(probe));
            char* sizes = cJSON_PrintUnformatted(cJSON_GetObjectItem(got.j, "messages"));
            EXPECT_STREQ(sizes, "[[1328,1300],[1328,1300],[32,1]]");
            cJSON_free(sizes);
            EXPECT_EQ(got.num("iv_repeats"), 0);
        }

        // Client to device and back, every channel at once.
        dev.start_echo(h, kChannels);
        constexpr int kBytes = 256 * 1024;
        for (int ch = 0; ch < kChannels; ++ch) {
            const int from = ch == 2 ? 2601 : 0;
            client.command(cmd("echo", "\"ch\":" + std::to_string(ch) + ",\"n\":" + std::to_string(kBytes) +
                                           ",\"from\":" + std::to_string(from) +
                                           R"(,"sizes":[1,1299,1300,1301,4096,60000])"));
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            ASSERT_TRUE(wait_event(client, "echo", ch)) << client.transcript();
            Json got(event(client, "echo", ch));
            EXPECT_EQ(got.num("n"), kBytes) << "channel " << ch;
            EXPECT_EQ(got.str("recv"), got.str("sent")) << "channel " << ch;
        }
        dev.stop_echo();

        // Device to client in writes of many sizes.
        const size_t sizes[] = {1, 1299, 1300, 1301, 4096, 60000};
        std::vector<std::thread> writers;
        std::vector<std::vector<uint8_t>> sent(kChannels);
        for (int ch = 0; ch < kChannels; ++ch) {
            sent[ch] = rtctest::seeded_bytes(100 + ch, kBytes);
            writers.emplace_back([&, ch] {
                size_t off = 0;
                for (size_t i = 0; off < sent[ch].size(); ++i) {
                    const size_t n = std::min(sizes[i % 6], sent[ch].size() - off);
                    ASSERT_EQ(ravu_p2p_rtc_send_data(h, ch, sent[ch].data() + off, static_cast<int>(n), -1),
                              static_cast<int>(n));
                    off += n;
                }
            });
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            const int from = ch == 2 ? 2601 + kBytes : kBytes;
            client.command(cmd("expect", "\"ch\":" + std::to_string(ch) + ",\"n\":" + std::to_string(kBytes) +
                                             ",\"from\":" + std::to_string(from)));
        }
        for (auto& t : writers) {
            t.join();
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            ASSERT_TRUE(wait_event(client, "received", ch == 2 ? -1 : ch) &&
                        ravu_test::wait_until([&] { return client.find_all("received").size() >= 5; },
                                              std::chrono::seconds(60)))
                << client.transcript();
        }
        for (const std::string& e : client.find_all("received")) {
            Json got(e);
            const int ch = static_cast<int>(got.num("ch"));
            if (got.num("n") == kBytes) {
                EXPECT_EQ(got.str("recv"), rtctest::sha256_hex(sent[ch])) << "channel " << ch;
            }
        }

        // The application closes: "disconnect" 4/6 and the connection log.
        ASSERT_EQ(ravu_p2p_rtc_close(h, 6), 0);
        ASSERT_TRUE(wait_event(client, "disconnect", -1, std::chrono::seconds(5))) << client.transcript();
        Json bye(event(client, "disconnect"));
        EXPECT_EQ(bye.num("close_reason"), 4);
        EXPECT_EQ(bye.num("close_reason_local"), 6);
        ASSERT_TRUE(ravu_test::wait_until([&] { return !dev.logs().empty(); }));
        const std::string log = dev.logs().front();
        Json j(log);
        ASSERT_NE(j.j, nullptr) << log;
        EXPECT_EQ(j.str("connection_type"), "kcp");
        EXPECT_EQ(j.str("role"), "callee");
        const cJSON* read = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(j.j, "close"), "channel_info"), "read_bytes");
        ASSERT_EQ(cJSON_GetArraySize(read), kChannels + 1);
        EXPECT_EQ(cJSON_GetArrayItem(read, 0)->valuedouble, kBytes);
        EXPECT_EQ(log.find("aes-key"), std::string::npos);
    });
}

} // namespace
