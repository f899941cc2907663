// The transfer module with its signalling over the device's real MQTT
// channel: mosquitto and the Python cloud (tools/cloudsim/mqtt_cloud.py) run
// in the device's host of the namespace topology, the phone clients in
// another. The test only carries signalling between each phone client and
// the cloud, as the phone app's server would: offers go down as protocol 302
// on the device's in topic, answers and candidates come back on its out topic.
#include "../rtc/session/p2p_client_peer.h"
#include "base/time/uni_time.h"
#include "cloud/cloud_peers.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "device_env.h"
#include "module_env.h"
#include "phone_steps.h"
#include "platform/resolver.h"
#include "transfer_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace transfer_signal_path_peer_test
{

namespace
{

using rtctest::P2pClient;
using namespace transfertest;

constexpr const char* kBrokerKey = "secKey0123456789";

std::string json_cmd(const std::string& name, const std::string& rest = "")
{
    return R"({"cmd":")" + name + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

std::string signal_cmd(const std::string& msg)
{
    cJSON* cmd = cJSON_CreateObject();
    cJSON_AddStringToObject(cmd, "cmd", "signal");
    cJSON_AddStringToObject(cmd, "msg", msg.c_str());
    char* text = cJSON_PrintUnformatted(cmd);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(cmd);
    return out;
}

std::string login_cmd(const std::string& passwd = kPasswd)
{
    return json_cmd("login", std::string(R"("user":")") + kUser + R"(","passwd":")" + passwd +
                                 R"(","local_key":")" + kLocalKey + "\"");
}

// The phone app's server: the clients' signalling published by the cloud on
// the device's in topic; what the device publishes on its out topic handed
// to the client of its session id. Each published 302 is checked to carry
// "path" "mqtt".
class SignalRelay
{
public:
    explicit SignalRelay(cloudtest::MqttCloud& cloud) : cloud_(cloud), pump_([this] { pump(); }) {}
    ~SignalRelay()
    {
        stop_ = true;
        pump_.join();
    }
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

    void add(const std::string& session, P2pClient& client)
    {
        std::lock_guard<std::mutex> guard(m_);
        clients_[session] = &client;
    }
    // After this the pump no longer touches the client: it may go.
    void remove(const std::string& session)
    {
        std::lock_guard<std::mutex> guard(m_);
        clients_.erase(session);
    }
    int out_without_mqtt_path() const { return bad_path_; }
    int relayed_out() const { return out_; }

private:
    void pump()
    {
        size_t cloud_at = 0;
        while (!stop_) {
            {
                // The whole round under the lock, so a client is never used
                // while it is being removed and destroyed.
                std::lock_guard<std::mutex> guard(m_);
                round(cloud_at);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void round(size_t& cloud_at)
    {
        for (auto& [session, client] : clients_) {
            for (const std::string& msg : client->take_signals()) {
                // Each message with a sequence number of its own.
                cloud_.command(R"({"op":"send","protocol":302,"seq":)" + std::to_string(++seq_) +
                               R"(,"data":)" + msg + "}");
            }
        }
        const std::vector<std::string> lines = cloud_.lines("\"protocol\": 302");
        for (; cloud_at < lines.size(); ++cloud_at) {
            deliver(lines[cloud_at], clients_);
        }
    }
    void deliver(const std::string& line, const std::map<std::string, P2pClient*>& clients)
    {
        cJSON* j = cJSON_Parse(line.c_str());
        const cJSON* data = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "doc"), "data");
        const cJSON* header = cJSON_GetObjectItem(data, "header");
        const cJSON* session = cJSON_GetObjectItem(header, "sessionid");
        const cJSON* path = cJSON_GetObjectItem(header, "path");
        if (!cJSON_IsString(path) || std::string(path->valuestring) != "mqtt") {
            ++bad_path_;
        }
        const auto it = cJSON_IsString(session) ? clients.find(session->valuestring) : clients.end();
        if (it != clients.end()) {
            char* msg = cJSON_PrintUnformatted(data);
            it->second->command(signal_cmd(msg));
            ++out_;
            cJSON_free(msg);
        }
        cJSON_Delete(j);
    }

    cloudtest::MqttCloud& cloud_;
    std::mutex m_;
    std::map<std::string, P2pClient*> clients_;
    std::atomic<int> bad_path_{0};
    std::atomic<int> out_{0};
    int seq_ = 100;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// Where the world's pieces are and which password the device holds.
struct WorldPlan {
    // The stored password; "" for none: the MQTT channel's permit makes one
    // and reports it to the API double, whose journal the phone reads.
    std::string passwd = kPasswd;
    // Set: mosquitto and the cloud run in the topology's server, the
    // device's broker name mapped to it; else in the device's host.
    const p2ptest::Topology* server = nullptr;
};

constexpr uint32_t kServerAddr = 0xC6336402; // 198.51.100.2

// mosquitto, the cloud and the device's MQTT channel online, then the module
// started over the real engine.
class MqttWorld
{
public:
    explicit MqttWorld(const WorldPlan& plan = {}) : engine_(), env_(plan.passwd, true)
    {
        station_online(); // whatever the tests before in this process left
        const bool from_cloud = plan.passwd.empty();
        if (from_cloud) {
            // The API double of this process (in the device's host when
            // ctest runs the test alone), the device activated against it.
            const std::string root = std::getenv("DEVICE_ROOT");
            httpctest::env_up();
            setenv("DEVICE_ROOT", root.c_str(), 1);
            ravu_test::write_file(root + "/ca.pem",
                                  ravu_test::read_file(cloudtest::Pki::get().dir() + "/ca.pem"));
            const auto nc_tp = get_gw_cntl()->gw_wsm.nc_tp;
            P2pCloud::get().fresh();
            get_gw_cntl()->gw_wsm.nc_tp = nc_tp;
            std::snprintf(get_gw_cntl()->gw_actv.local_key, sizeof get_gw_cntl()->gw_actv.local_key, "%s",
                          kLocalKey);
        }
        GW_ACTV_IF_S& ai = get_gw_cntl()->gw_actv;
        if (!from_cloud) {
            std::snprintf(ai.key, sizeof ai.key, "%s", kBrokerKey);
        }
        std::snprintf(ai.mq_proto_url, sizeof ai.mq_proto_url, "%s", "broker.test");
        const std::string device = get_gw_cntl()->gw_if.id;
        const std::string key = ai.key;
        const auto peers_up = [&](const std::string& bind) {
            broker_ = std::make_unique<cloudtest::DeviceBroker>(device, cloudtest::broker_passwd(key), 1883,
                                                                0, bind);
            cloud_ = std::make_unique<cloudtest::MqttCloud>(device, kLocalKey);
        };
        if (plan.server != nullptr) {
            plan.server->run_in('s', [&] { peers_up("0.0.0.0"); });
            plat_resolver_map("broker.test", kServerAddr);
        } else {
            peers_up("127.0.0.1");
            plat_resolver_map("broker.test", 0x7F000001);
        }
        devtest::set_station_ip("192.0.2.10");
        ok_ = broker_ != nullptr && cloud_ != nullptr && broker_->ok() && cloud_->ok() &&
              mqc_app_init() == OPRT_OK && cloud_->follow(get_gw_cntl()->gw_if.prtl_ver) &&
              ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(20)) &&
              env_.start() == 0;
    }
    ~MqttWorld()
    {
        relay_.reset();
        // The channel goes before the cloud and the broker.
        mqc_app_uninit();
        cloud_.reset();
        broker_.reset();
    }
    MqttWorld(const MqttWorld&) = delete;
    MqttWorld& operator=(const MqttWorld&) = delete;

    bool ok() const { return ok_; }
    std::string why() const { return (broker_ ? broker_->log_text() : "no broker") + "\n" + env_.log(); }
    std::string cloud_lines() const
    {
        std::string out;
        for (const std::string& l : cloud_->lines()) {
            out += l.substr(0, 300) + "\n";
        }
        return out;
    }
    cloudtest::MqttCloud& cloud() { return *cloud_; }
    SignalRelay& relay()
    {
        if (!relay_) {
            relay_ = std::make_unique<SignalRelay>(*cloud_);
        }
        return *relay_;
    }

private:
    // The module's quit leaves the engine up (the application's exit takes it down).
    struct EngineDown {
        ~EngineDown() { ravu_p2p_rtc_deinit(); }
    };
    EngineDown engine_;
    ModuleEnv env_;
    std::unique_ptr<cloudtest::DeviceBroker> broker_;
    std::unique_ptr<cloudtest::MqttCloud> cloud_;
    std::unique_ptr<SignalRelay> relay_;
    bool ok_ = false;
};

class TransferSignalPathPeer : public icetest::InNet<::testing::Test>
{
protected:
    // A phone client known to the relay for as long as it lives: the relay
    // lets go of it before the client's process and pipes go.
    class RelayedClient
    {
    public:
        RelayedClient(const p2ptest::Topology& topo, SignalRelay& relay, const std::string& session)
            : client_(topo.ns('b'),
                      std::vector<std::string>{"--session", session, "--device-id", get_gw_cntl()->gw_if.id}),
              relay_(relay), session_(session)
        {
            relay_.add(session_, client_);
        }
        ~RelayedClient() { relay_.remove(session_); }
        RelayedClient(const RelayedClient&) = delete;
        RelayedClient& operator=(const RelayedClient&) = delete;
        P2pClient* operator->() { return &client_; }
        P2pClient& operator*() { return client_; }

    private:
        P2pClient client_;
        SignalRelay& relay_;
        std::string session_;
    };
    static RelayedClient client_of(const p2ptest::Topology& topo, SignalRelay& relay,
                                   const std::string& session)
    {
        return RelayedClient(topo, relay, session);
    }
};

TEST_F(TransferSignalPathPeer, LogsInThroughTheCloudAndGetsTheVersion)
{
    net.topo.run_in('a', [&] {
        MqttWorld world;
        ASSERT_TRUE(world.ok()) << world.why();
        auto client = client_of(net.topo, world.relay(), "mq1");
        client->command(json_cmd("offer"));
        ASSERT_FALSE(nth(*client, "connected", 0).empty()) << client->transcript() << world.cloud_lines();
        client->command(login_cmd());
        client->command(json_cmd("cmd", R"("high":10,"req":1)"));
        const std::string reply = nth(*client, "reply", 0);
        ASSERT_FALSE(reply.empty()) << client->transcript();
        EXPECT_EQ(member(reply, "ok"), "true") << reply;
        EXPECT_EQ(member(reply, "hex"), "01000100");
        EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);
        EXPECT_GT(world.relay().relayed_out(), 0);
        EXPECT_EQ(world.relay().out_without_mqtt_path(), 0);
        client->command(json_cmd("disconnect"));
        EXPECT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
    });
}

// The golden command rows with the signalling carried over the device's
// MQTT channel: the replies and events are those of the direct path.
TEST_F(TransferSignalPathPeer, GoldenRowsThroughTheCloud)
{
    net.topo.run_in('a', [&] {
        MqttWorld world;
        ASSERT_TRUE(world.ok()) << world.why();
        // The relay lets go of the client before the client goes.
        auto client = client_of(net.topo, world.relay(), "mq2");
        client->command(json_cmd("offer"));
        ASSERT_FALSE(nth(*client, "connected", 0).empty()) << client->transcript() << world.cloud_lines();
        client->command(login_cmd());
        golden_rows_through(*client);
        EXPECT_EQ(world.relay().out_without_mqtt_path(), 0);
    });
}

// The broker and the cloud on the server, reached by the broker's name; the
// device holds no password until the MQTT channel's permit makes one and the
// API double accepts it. The phone logs in with the password the double
// journalled, as the phone app gets it from the cloud.
TEST_F(TransferSignalPathPeer, LogsInWithTheJournalledPasswordThroughTheServer)
{
    net.topo.run_in('a', [&] {
        WorldPlan plan;
        plan.passwd = "";
        plan.server = &net.topo;
        MqttWorld world(plan);
        ASSERT_TRUE(world.ok()) << world.why();
        const std::vector<std::string> journal = P2pCloud::get().passwords();
        ASSERT_EQ(journal.size(), 1u) << world.why();
        EXPECT_NE(journal[0], kPasswd);
        auto client = client_of(net.topo, world.relay(), "mqs1");
        client->command(json_cmd("offer"));
        ASSERT_FALSE(nth(*client, "connected", 0).empty()) << client->transcript() << world.cloud_lines();
        client->command(login_cmd(journal[0]));
        client->command(json_cmd("cmd", R"("high":10,"req":1)"));
        const std::string reply = nth(*client, "reply", 0);
        ASSERT_FALSE(reply.empty()) << client->transcript();
        EXPECT_EQ(member(reply, "hex"), "01000100");
        EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);
        EXPECT_EQ(world.relay().out_without_mqtt_path(), 0);
        // No password reached the log.
        EXPECT_EQ(world.why().find(journal[0]), std::string::npos);
    });
}

// 50 offers, each with three candidates, published in one burst and all
// stamped in the same second over the plain link with the clock synced:
// every offer is answered, or refused with "disconnect" and a reason
// (past the session limit); none is lost on the way, none is taken for a
// repeat.
TEST_F(TransferSignalPathPeer, EveryOfferOfABurstIsAnsweredOrRefused)
{
    net.topo.run_in('a', [&] {
        MqttWorld world;
        ASSERT_TRUE(world.ok()) << world.why();
        const long long now = static_cast<long long>(time(nullptr));
        ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1));
        const std::string device = get_gw_cntl()->gw_if.id;
        constexpr int kOffers = 50;
        const auto send = [&](int i, const std::string& type, const std::string& msg) {
            const std::string data = R"({"header":{"from":"phone)" + std::to_string(i) + R"(","to":")" +
                                     device + R"(","sessionid":"burst)" + std::to_string(i) +
                                     R"(","type":")" + type + R"("},"msg":)" + msg + "}";
            ASSERT_TRUE(world.cloud().write_line(R"({"op":"send","protocol":302,"t":)" + std::to_string(now) +
                                                 R"(,"data":)" + data + "}"));
        };
        for (int i = 0; i < kOffers; ++i) {
            send(i, "offer",
                 R"({"sdp":"v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijklmn\r\n)"
                 R"(a=aes-key:00112233445566778899aabbccddeeff\r\nm=application 9 ravu 6001\r\n)"
                 R"(a=mid:ravu0\r\n","token":[{"urls":"stun:198.51.100.2:3478"}]})");
            for (int c = 0; c < 3; ++c) {
                send(i, "candidate",
                     R"({"candidate":"a=candidate:)" + std::to_string(c + 1) + " 1 udp 2130706431 192.0.2." +
                         std::to_string(50 + c) + " " + std::to_string(4000 + i) + R"( typ host"})");
            }
        }
        // Each session's first reply: "answer", or "disconnect" with its reason.
        std::map<std::string, std::string> first;
        const auto read_replies = [&] {
            for (const std::string& line : world.cloud().lines("\"protocol\": 302")) {
                cJSON* j = cJSON_Parse(line.c_str());
                const cJSON* data = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "doc"), "data");
                const cJSON* header = cJSON_GetObjectItem(data, "header");
                const cJSON* sid = cJSON_GetObjectItem(header, "sessionid");
                const cJSON* type = cJSON_GetObjectItem(header, "type");
                const cJSON* reason = cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msg"), "close_reason");
                if (cJSON_IsString(sid) && cJSON_IsString(type) && first.count(sid->valuestring) == 0) {
                    const std::string t = type->valuestring;
                    if (t == "answer" || (t == "disconnect" && cJSON_IsNumber(reason))) {
                        first[sid->valuestring] = t;
                    }
                }
                cJSON_Delete(j);
            }
            return first.size() >= static_cast<size_t>(kOffers);
        };
        EXPECT_TRUE(ravu_test::wait_until(read_replies)) << first.size() << "\n" << world.cloud_lines();
        for (int i = 0; i < kOffers; ++i) {
            EXPECT_EQ(first.count("burst" + std::to_string(i)), 1u) << i;
        }
        EXPECT_GT(
            std::count_if(first.begin(), first.end(), [](const auto& e) { return e.second == "answer"; }), 0);

        // An offer stamped an hour ago is refused before the engine with no
        // reply (a "disconnect" would name a session id the sender chose,
        // perhaps a live one); a fresh offer sent after it is answered.
        const std::string stale =
            R"({"header":{"from":"phone0","to":")" + device +
            R"(","sessionid":"stale","type":"offer","trace_id":"tr1"},"msg":{"sdp":"v=0"}})";
        ASSERT_TRUE(world.cloud().command(R"({"op":"send","protocol":302,"t":)" + std::to_string(now - 3600) +
                                          R"(,"data":)" + stale + "}"));
        send(kOffers, "offer", R"({"sdp":"v=0"})");
        EXPECT_TRUE(ravu_test::wait_until([&] {
            read_replies();
            return first.count("burst" + std::to_string(kOffers)) == 1;
        })) << world.cloud_lines();
        EXPECT_EQ(first.count("stale"), 0u) << world.cloud_lines();
    });
}

// One row over the LAN link instead: the phone's signalling names the path
// "lan" and travels in type-32 frames of tools/appsim/lan_client.py; the
// device's answer comes back the same way, and the login completes. Every
// wait has a deadline and the relay ends on its own, so it cannot hang.
TEST_F(TransferSignalPathPeer, LogsInWithSignallingOverTheLanLink)
{
    net.topo.run_in('a', [&] {
        struct EngineDown {
            ~EngineDown() { ravu_p2p_rtc_deinit(); }
        } engine_down;
        ModuleEnv env(kPasswd, true);
        devtest::start_runners();
        devtest::set_station_ip("192.0.2.10");
        // The phone's client becomes a key holder (it hears the device's
        // signalling) only with a signed query under a synced clock.
        std::snprintf(get_gw_cntl()->gw_if.lan_prtl_ver, sizeof get_gw_cntl()->gw_if.lan_prtl_ver, "%s",
                      "3.1");
        ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(time(nullptr)), 1));
        ASSERT_EQ(lan_pro_cntl_init(FALSE), OPRT_OK);
        struct LanDown {
            ~LanDown() { lan_pro_cntl_exit(); }
        } lan_down;
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_test::port_open(6668); }));
        ASSERT_EQ(env.start(), 0);
        rtctest::SignalingChild lan(
            {RAVU_PYTHON, std::string(RAVU_SOURCE_DIR) + "/tools/appsim/lan_client.py", "relay",
             "--local-key", kLocalKey, "--deadline", "120", "--version", get_gw_cntl()->gw_if.lan_prtl_ver});
        P2pClient client(net.topo.ns('b'),
                         {"--path", "lan", "--session", "lan1", "--device-id", get_gw_cntl()->gw_if.id});
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            while (!stop) {
                for (const std::string& m : client.take_signals()) {
                    lan.command(signal_cmd(m));
                }
                for (const std::string& m : lan.take_signals()) {
                    client.command(signal_cmd(m));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        struct Join {
            std::atomic<bool>& stop;
            std::thread& t;
            ~Join()
            {
                stop = true;
                t.join();
            }
        } join{stop, pump};
        client.command(json_cmd("offer"));
        ASSERT_FALSE(nth(client, "connected", 0).empty()) << client.transcript() << lan.transcript();
        client.command(login_cmd());
        client.command(json_cmd("cmd", R"("high":10,"req":1)"));
        const std::string reply = nth(client, "reply", 0);
        ASSERT_FALSE(reply.empty()) << client.transcript();
        EXPECT_EQ(member(reply, "hex"), "01000100");
        EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);
        client.command(json_cmd("disconnect"));
        EXPECT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
    });
}

} // namespace

} // namespace transfer_signal_path_peer_test
