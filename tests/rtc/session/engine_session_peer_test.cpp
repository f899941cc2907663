// Engine sessions against the independent phone-side client in the namespace
// topology: offer, ICE (device controlling), KCP channels with the channel
// crypto, echoes both ways, the message format, refused datagrams, and the
// ends of a session with their "disconnect" and connection log.
#include "p2p_client_peer.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::cmd;
using rtctest::Device;
using rtctest::event;
using rtctest::Json;
using rtctest::P2pClient;
using rtctest::wait_event;

constexpr int kChannels = 4;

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
        const int handle = rtctest::listen_within();
        if (handle <= 0 || !wait_event(client, "connected", -1)) {
            ADD_FAILURE() << "no session: " << handle << "\n" << client.transcript();
            return -1;
        }
        return handle;
    }
};

TEST_F(EngineSessionPeer, EchoesEveryChannelBothWaysAndReportsTheEnd)
{
    net.topo.run_in('a', [&] {
        // The device's token carries a TURN credential too: the log must mask it.
        P2pClient client(net.topo.ns('b'), {"--device-turn", "198.51.100.2:3478"});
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
        ASSERT_TRUE(wait_event(client, "disconnect", -1)) << client.transcript();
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
        EXPECT_EQ(log.find(p2ptest::Coturn::kPassword), std::string::npos) << log;
        EXPECT_NE(log.find(R"("credential":"******")"), std::string::npos) << log;
        const cJSON* open = cJSON_GetObjectItem(j.j, "open");
        EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(open, "ice_token"))) << log;
        for (const char* part : {"handshake", "close"}) {
            EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(j.j, part))) << part;
        }
        const cJSON* first_data = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(j.j, "close"), "channel_info"), "first_data_time_ms");
        EXPECT_GE(cJSON_GetArrayItem(first_data, 0)->valuedouble, 0);
        EXPECT_EQ(cJSON_GetArrayItem(first_data, kChannels)->valuedouble,
                  -1); // nothing on the control channel
    });
}

// Reads what the device got on ch until n bytes or the deadline.
std::vector<uint8_t> device_read(int h, int ch, size_t n)
{
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(4096);
    ravu_test::wait_until(
        [&] {
            int len = static_cast<int>(buf.size());
            if (ravu_p2p_rtc_recv_data(h, ch, buf.data(), &len, 20) == 0) {
                got.insert(got.end(), buf.begin(), buf.begin() + len);
            }
            return got.size() >= n;
        },
        std::chrono::seconds(10));
    return got;
}

std::string python_seeded_sha(int seed, int n)
{
    return ravu_test::run_command(
        "/usr/bin/python3 -c 'import random,hashlib;print(hashlib.sha256(random.Random(" +
        std::to_string(seed) + ").randbytes(" + std::to_string(n) + ")).hexdigest(),end=\"\")'");
}

TEST_F(EngineSessionPeer, ForgedShortAndForeignDatagramsNeverReachAChannel)
{
    net.topo.run_in('a', [&] {
        rtctest::LogCapture log(RAVU_P2P_LOG_INFO);
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        // A PUSH for the next sn with a wrong tag, then the genuine one for that sn.
        client.command(cmd("forge", R"("ch":0,"bytes":32)"));
        client.command(cmd("send", R"("ch":0,"n":40,"seed":5)"));
        std::vector<uint8_t> got = device_read(h, 0, 40);
        ASSERT_EQ(got.size(), 40u);
        EXPECT_EQ(rtctest::sha256_hex(got), python_seeded_sha(5, 40));

        // Refused before KCP: each line logged once.
        for (const char* kind : {"short", "conv4", "conv7", "badtag"}) {
            client.command(cmd("raw", std::string(R"("kind":")") + kind + "\""));
        }
        EXPECT_TRUE(ravu_test::wait_until([&] {
            return log.count("recv invalid packet, len = 43") == 1 &&
                   log.count("recv invalid kcp packet, channel id = 4(4)") == 1 &&
                   log.count("recv invalid kcp packet, channel id = 7(4)") == 1 &&
                   log.count("invalid md code") == 2; // the forged one and the bad tag
        })) << log.text();

        // A segment that is not whole blocks is kept as it came; padding 0x20 is an empty message.
        client.command(cmd("raw", R"("kind":"seg24","ch":1)"));
        EXPECT_EQ(device_read(h, 1, 24).size(), 24u);
        client.command(cmd("raw", R"("kind":"pad20","ch":3)"));
        client.command(cmd("send", R"("ch":3,"n":10,"seed":6)"));
        got = device_read(h, 3, 10);
        EXPECT_EQ(rtctest::sha256_hex(got), python_seeded_sha(6, 10));
        uint8_t extra[16];
        int len = sizeof(extra);
        EXPECT_EQ(ravu_p2p_rtc_recv_data(h, 0, extra, &len, 100), -3);
        EXPECT_EQ(len, 0);
        int bad = sizeof(extra);
        EXPECT_EQ(ravu_p2p_rtc_recv_data(h, 4, extra, &bad, 0), -5);
        EXPECT_EQ(ravu_p2p_rtc_send_data(h, 4, extra, 1, 0), -5);
        EXPECT_EQ(ravu_p2p_rtc_send_data(h + 100, 0, extra, 1, 0), -11);
    });
}

struct RoleRow {
    const char* name;
    std::vector<std::string> args;
    bool block_direct;
};

class EngineSessionRolePeer : public EngineSessionPeer, public ::testing::WithParamInterface<RoleRow>
{
};

// The device controls every callee session: a controlling client meets 487
// and switches; a relay-only client connects through coturn.
TEST_P(EngineSessionRolePeer, ConnectsAndEchoes)
{
    if (GetParam().block_direct) {
        ASSERT_TRUE(net.block_direct());
    }
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'), GetParam().args);
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        EXPECT_EQ(Json(event(client, "connected")).str("role"), "controlled");
        dev.start_echo(h, kChannels);
        client.command(cmd("echo", R"("ch":1,"n":65536,"sizes":[1000,1300])"));
        ASSERT_TRUE(wait_event(client, "echo", 1)) << client.transcript();
        Json got(event(client, "echo", 1));
        EXPECT_EQ(got.str("recv"), got.str("sent"));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EngineSessionRolePeer,
    ::testing::Values(RoleRow{"controlling", {"--controlling"}, false},
                      RoleRow{"relay_only", {"--relay-only", "--turn", "198.51.100.2:3478"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineSessionPeer, PeerDisconnectFailsTheSessionUntilTheApplicationCloses)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        std::atomic<int> reader_rc{0};
        std::thread reader([&] {
            uint8_t buf[64];
            int len = sizeof(buf);
            reader_rc = ravu_p2p_rtc_recv_data(h, 0, buf, &len, -1);
        });
        client.command(cmd("disconnect"));
        reader.join(); // a blocked reader wakes with -13
        EXPECT_EQ(reader_rc, -13);
        ASSERT_TRUE(wait_event(client, "disconnect", -1));
        EXPECT_EQ(Json(event(client, "disconnect")).num("close_reason"), 5);
        EXPECT_EQ(ravu_p2p_rtc_send_data(h, 0, "x", 1, 0), -13); // kept until closed
        ASSERT_EQ(ravu_p2p_rtc_close(h, 1), 0);
        EXPECT_TRUE(ravu_test::wait_until([&] { return ravu_p2p_rtc_send_data(h, 0, "x", 1, 0) == -11; }));
    });
}

// Offers straight into the engine, without a client: a token whose parts all
// fail, and the session limit.
class EngineSessionOfferPeer : public EngineSessionPeer
{
protected:
    static std::string offer(const std::string& session, const std::string& token)
    {
        return R"({"header":{"from":"app1","to":"dev1","sessionid":")" + session +
               R"(","type":"offer","path":"mqtt"},"msg":{"sdp":"v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:)"
               R"(0123456789abcdefghijklmn\r\na=aes-key:00112233445566778899aabbccddeeff\r\n)"
               R"(m=application 9 ravu 6001\r\na=mid:ravu0\r\n","token":)" +
               token + "}}";
    }
    static int set(const std::string& text)
    {
        return ravu_p2p_rtc_set_signaling("app1", text.c_str(), static_cast<int>(text.size()));
    }
    static int disconnects_with(int reason)
    {
        int n = 0;
        for (const rtctest::Sent& s : rtctest::Collector::get().of("disconnect")) {
            n += s.text.find("\"close_reason\":" + std::to_string(reason)) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

TEST_F(EngineSessionOfferPeer, EveryTransportFailingAtCreationFailsOnTheFirstTick)
{
    net.topo.run_in('a', [&] {
        P2pClient idle(net.topo.ns('b'));
        Device dev(idle);
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(
            set(offer("s1", R"({},"udp_token":{"urls":["udp4:no-such-host"]},"tcp_token":{"urls":[]})")), 0);
        EXPECT_TRUE(ravu_test::wait_until([] { return disconnects_with(10) == 1; }));
        ASSERT_TRUE(ravu_test::wait_until([&] { return !dev.logs().empty(); }));
        Json log(dev.logs().front());
        const cJSON* reason = cJSON_GetObjectItem(cJSON_GetObjectItem(log.j, "close"), "close_reason");
        EXPECT_EQ(cJSON_IsNumber(reason) ? reason->valueint : -1, 10);
    });
}

TEST_F(EngineSessionOfferPeer, TheSessionPastTheLimitIsRefusedWithReason12)
{
    net.topo.run_in('a', [&] {
        P2pClient idle(net.topo.ns('b'));
        Device dev(idle, 10);
        ASSERT_TRUE(dev.ok());
        for (int i = 0; i < 11; ++i) {
            ASSERT_EQ(set(offer("s" + std::to_string(i), R"([{"urls":"stun:198.51.100.2:3478"}])")), 0);
        }
        EXPECT_TRUE(ravu_test::wait_until([] { return disconnects_with(12) == 1; }));
        EXPECT_EQ(disconnects_with(10), 0);
    });
}

// Offers whose SDP gives no usable channel key, on the MQTT and the LAN
// path: each session fails at its set-up and is answered "disconnect" with
// reason 10 on the offer's path, nothing is ever written through its
// unkeyed cipher, and the failed sessions are freed. A valid offer after
// them streams and echoes.
TEST_F(EngineSessionOfferPeer, OffersWithoutAUsableKeyAreRefusedAndLiveViewStillWorks)
{
    const std::string head = R"(v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijklmn\r\n)";
    const std::string media = R"(m=application 9 ravu 6001\r\na=mid:ravu0\r\n)";
    const auto sdp = [&](const std::string& key_line) {
        return "\"sdp\":\"" + head + key_line + media + "\",";
    };
    struct Row {
        const char* session;
        const char* path;
        std::string sdp_member; // written before "token"
    };
    const Row rows[] = {
        {"nokey", "mqtt", sdp("")},
        {"emptykey", "mqtt", sdp(R"(a=aes-key:\r\n)")},
        {"nonhex", "mqtt", sdp(R"(a=aes-key:zz112233445566778899aabbccddeeff\r\n)")},
        {"shortkey", "mqtt", sdp(R"(a=aes-key:00112233\r\n)")},
        // One digit over, the most the SDP's field holds, and far over.
        {"key33", "mqtt", sdp(R"(a=aes-key:00112233445566778899aabbccddeeff0\r\n)")},
        {"key47", "mqtt", sdp("a=aes-key:" + std::string(47, 'a') + R"(\r\n)")},
        {"key800", "mqtt", sdp("a=aes-key:" + std::string(800, 'b') + R"(\r\n)")},
        {"lankey33", "lan", sdp(R"(a=aes-key:00112233445566778899aabbccddeeff0\r\n)")},
        {"sdpnumber", "mqtt", R"("sdp":5,)"},
        {"sdparray", "mqtt", R"("sdp":["v=0"],)"},
        {"nosdp", "mqtt", ""},
        {"lannokey", "lan", sdp("")},
        {"lannosdp", "lan", ""},
    };
    net.topo.run_in('a', [&] {
        rtctest::LogCapture log(RAVU_P2P_LOG_INFO);
        P2pClient client(net.topo.ns('b'));
        Device dev(client, 16);
        ASSERT_TRUE(dev.ok());
        for (const Row& r : rows) {
            const std::string text = std::string(R"({"header":{"from":"app1","to":"dev1","sessionid":")") +
                                     r.session + R"(","type":"offer","path":")" + r.path + R"("},"msg":{)" +
                                     r.sdp_member + R"("token":[{"urls":"stun:198.51.100.2:3478"}]}})";
            ASSERT_EQ(set(text), 0) << r.session;
        }
        for (const Row& r : rows) {
            const std::string cb = std::string(r.path) == "lan" ? "lan" : "mqtt";
            EXPECT_TRUE(ravu_test::wait_until([&] {
                for (const rtctest::Sent& s : rtctest::Collector::get().of("disconnect", cb)) {
                    Json j(s.text);
                    const cJSON* h = cJSON_GetObjectItem(j.j, "header");
                    const cJSON* id = cJSON_GetObjectItem(h, "sessionid");
                    const cJSON* reason =
                        cJSON_GetObjectItem(cJSON_GetObjectItem(j.j, "msg"), "close_reason");
                    if (cJSON_IsString(id) && std::string(id->valuestring) == r.session &&
                        cJSON_IsNumber(reason) && reason->valueint == 10) {
                        return true;
                    }
                }
                return false;
            })) << r.session
                << "\n"
                << log.text();
        }
        EXPECT_EQ(rtctest::Collector::get().of("answer").size(), 0u);

        // The listener gives every failed session back on its way to the valid one.
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        dev.start_echo(h, 2);
        client.command(cmd("echo", R"("ch":1,"n":65536,"sizes":[1000,1300])"));
        ASSERT_TRUE(wait_event(client, "echo", 1)) << client.transcript();
        Json got(event(client, "echo", 1));
        EXPECT_EQ(got.str("recv"), got.str("sent"));
        EXPECT_TRUE(ravu_test::wait_until([&] {
            return log.count("destroyed\n") >= sizeof(rows) / sizeof(rows[0]);
        })) << log.text();
    });
}

} // namespace

namespace
{

// Records of 1500..2999 bytes (each spans chunks): 4-byte length, then the
// length's low byte repeated.
std::vector<uint8_t> record(uint32_t length)
{
    std::vector<uint8_t> r(4 + length, static_cast<uint8_t>(length & 0xFF));
    memcpy(r.data(), &length, 4);
    return r;
}

TEST_F(EngineSessionPeer, TwoWritersOnOneChannelKeepTheirRecordsWhole)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        constexpr int kRecords = 300;
        client.command(cmd("records", R"("ch":0,"n":600)"));
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < 2; ++w) {
            writers.emplace_back([h, w] {
                for (uint32_t i = 0; i < kRecords; ++i) {
                    const std::vector<uint8_t> r = record(1500 + (i * 7 + w * 3) % 1500);
                    ASSERT_EQ(ravu_p2p_rtc_send_data(h, 0, r.data(), static_cast<int>(r.size()), -1),
                              static_cast<int>(r.size()));
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
        ASSERT_TRUE(wait_event(client, "records", 0)) << client.transcript();
        Json got(event(client, "records", 0));
        EXPECT_EQ(got.num("whole"), 2 * kRecords);
        EXPECT_EQ(got.num("bad"), 0);
    });
}

} // namespace

namespace
{

// The slow ends: the 15 s connect limit and the keep-alive loss after STREAM.
class EngineSessionSlow : public EngineSessionOfferPeer
{
};

TEST_F(EngineSessionSlow, APeerThatNeverAnswersIceTimesOutWithReason10)
{
    net.topo.run_in('a', [&] {
        P2pClient idle(net.topo.ns('b'));
        Device dev(idle);
        ASSERT_TRUE(dev.ok());
        rtctest::LogCapture log(RAVU_P2P_LOG_INFO);
        ASSERT_EQ(set(offer("s1", R"([{"urls":"stun:198.51.100.2:3478"}])")), 0);
        EXPECT_TRUE(ravu_test::wait_until([] { return disconnects_with(10) == 1; }));
        EXPECT_EQ(log.count("connect timeout"), 1u);
    });
}

TEST_F(EngineSessionSlow, ASilentPeerEndsTheStreamWithReason6)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        ASSERT_TRUE(dev.ok());
        client.command(cmd("offer"));
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0);
        client.command(cmd("silent"));
        EXPECT_TRUE(ravu_test::wait_until([] { return disconnects_with(6) == 1; }));
        EXPECT_EQ(ravu_p2p_rtc_close(h, 0), 0);
    });
}

} // namespace

namespace
{

// A peer that stops reading: the queue fills and the time-out rules apply.
TEST_F(EngineSessionPeer, WritesToAFullQueueFollowTheTimeoutRules)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        // Until the client says it is silent it may still acknowledge, and a
        // queue it empties is no full one.
        client.command(cmd("silent"));
        ASSERT_TRUE(wait_event(client, "silent")) << client.transcript();
        std::vector<uint8_t> big(200000, 0x5a);
        const int taken = ravu_p2p_rtc_send_data(h, 0, big.data(), static_cast<int>(big.size()), 0);
        EXPECT_GT(taken, 0);
        EXPECT_LT(taken, static_cast<int>(big.size()));
        EXPECT_EQ(taken % 1300, 0); // whole chunks only
        EXPECT_EQ(ravu_p2p_rtc_send_data(h, 0, big.data(), 1300, 0), -3);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ravu_p2p_rtc_send_data(h, 0, big.data(), 1300, 200), -3);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        EXPECT_GT(ravu_p2p_getwaitsnd(h, 0), 0);
        ASSERT_EQ(ravu_p2p_rtc_close(h, 3), 0);
        EXPECT_TRUE(ravu_test::wait_until([&] {
            const int rc = ravu_p2p_rtc_send_data(h, 0, big.data(), 1, 0);
            return rc == -13 || rc == -11;
        }));
    });
}

} // namespace

namespace
{

// With only ICE up, control-channel data stays queued: none leaves over ICE.
TEST_F(EngineSessionPeer, ControlChannelDataNeverTravelsOverIce)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        ASSERT_EQ(ravu_p2p_rtc_send_data_internal(h, "in band", 7, 0), 7);
        dev.start_echo(h, 1);
        client.command(cmd("echo", R"("ch":0,"n":5000)"));
        ASSERT_TRUE(wait_event(client, "echo", 0)) << client.transcript();
        client.command(cmd("seen"));
        ASSERT_TRUE(wait_event(client, "seen"));
        Json seen(event(client, "seen"));
        bool data_seen = false;
        const cJSON* pair = nullptr;
        cJSON_ArrayForEach(pair, cJSON_GetObjectItem(seen.j, "pairs"))
        {
            if (cJSON_GetArrayItem(pair, 0)->valuedouble == 0 &&
                cJSON_GetArrayItem(pair, 1)->valuedouble == 81) {
                data_seen = true;
            }
            EXPECT_FALSE(cJSON_GetArrayItem(pair, 0)->valuedouble == RTC_CHANNEL_CONTROL_CONV &&
                         cJSON_GetArrayItem(pair, 1)->valuedouble == 81)
                << event(client, "seen");
        }
        EXPECT_TRUE(data_seen); // the client's count works
    });
}

} // namespace

namespace
{

// A peer that stops acknowledging: the big channel fills; a writer that waits
// without limit returns every byte once the peer takes them again, and the
// queue and the unacknowledged count fall back to zero.
TEST_F(EngineSessionPeer, AWaitingWriterReturnsWholeOnceThePeerAcknowledges)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        const int h = connect(dev, client);
        ASSERT_GT(h, 0);
        client.command(cmd("hold"));
        constexpr int kBytes = 700000; // more than channel 1's 512000-byte queue
        const std::vector<uint8_t> data = rtctest::seeded_bytes(77, kBytes);
        const int taken = ravu_p2p_rtc_send_data(h, 1, data.data(), kBytes, 0);
        ASSERT_GT(taken, 0);
        ASSERT_LT(taken, kBytes);
        uint32_t send_used = 0;
        ASSERT_EQ(ravu_p2p_rtc_check_buffer(h, 1, &send_used, nullptr), 0);
        EXPECT_GT(send_used, 0u);
        EXPECT_GT(ravu_p2p_getwaitsnd(h, 1), 0);

        std::atomic<int> rest{0};
        std::thread writer(
            [&] { rest = ravu_p2p_rtc_send_data(h, 1, data.data() + taken, kBytes - taken, -1); });
        client.command(cmd("release"));
        client.command(cmd("expect", R"("ch":1,"n":700000)"));
        writer.join();
        EXPECT_EQ(rest, kBytes - taken);
        ASSERT_TRUE(wait_event(client, "received", 1)) << client.transcript();
        EXPECT_EQ(Json(event(client, "received", 1)).str("recv"), rtctest::sha256_hex(data));
        EXPECT_TRUE(ravu_test::wait_until([&] {
            ravu_p2p_rtc_check_buffer(h, 1, &send_used, nullptr);
            return send_used == 0 && ravu_p2p_getwaitsnd(h, 1) == 0;
        })) << send_used
            << " " << ravu_p2p_getwaitsnd(h, 1);
    });
}

} // namespace
