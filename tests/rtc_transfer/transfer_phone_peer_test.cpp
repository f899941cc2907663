// The transfer module over the real RTC engine, against the independent
// phone-side client (tools/appsim/p2p_client.py) in the namespace topology:
// the client offers, connects, logs in with the hash of the password and
// drives commands on channel 0; the replies are checked byte for byte.
#include "../rtc/session/p2p_client_peer.h"
#include "module_env.h"
#include "phone_steps.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::Device;
using rtctest::P2pClient;
using namespace transfertest;

std::string json_cmd(const std::string& name, const std::string& rest = "")
{
    return R"({"cmd":")" + name + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

std::string login_cmd(const std::string& extra = "")
{
    return json_cmd("login", std::string(R"("user":")") + kUser + R"(","passwd":")" + kPasswd +
                                 R"(","local_key":")" + kLocalKey + "\"" + extra);
}

class TransferPhonePeer : public icetest::InNet<::testing::Test>
{
protected:
    // The client offers and connects to the engine the module started.
    static void connect(P2pClient& client, Device& dev, ModuleEnv& env)
    {
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(env.start(), 0);
        client.command(json_cmd("offer"));
        ASSERT_FALSE(nth(client, "connected", 0).empty()) << client.transcript();
    }
};

TEST_F(TransferPhonePeer, LogsInAndDrivesCommandsOverTheEngine)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        ModuleEnv env(kPasswd, true);
        connect(client, dev, env);
        if (HasFatalFailure()) {
            return;
        }
        client.command(login_cmd());
        struct Row {
            const char* name;
            std::string cmd;
            const char* hex;
        };
        const Row rows[] = {
            {"version", json_cmd("cmd", R"("high":10,"req":1)"), "01000100"},
            {"clarity query", json_cmd("cmd", R"("high":5,"body":[0],"req":2)"), "000000000600000004000000"},
            {"live video start", json_cmd("cmd", R"("high":6,"body":[0,0],"req":3)"), "0000000001000000"},
            {"unknown group", json_cmd("cmd", R"("high":12,"req":4)"), "0000000000000000"},
            {"wrong mark still answered", json_cmd("cmd", R"("high":10,"req":5,"mark":286331153)"),
             "01000100"},
        };
        size_t n = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            client.command(r.cmd);
            const std::string reply = nth(client, "reply", n++);
            ASSERT_FALSE(reply.empty()) << client.transcript();
            EXPECT_EQ(member(reply, "ok"), "true") << reply;
            EXPECT_EQ(member(reply, "hex"), r.hex);
        }
        ASSERT_TRUE(App::get().wait_events(1));
        EXPECT_EQ(App::get().events()[0].id, TRANS_LIVE_VIDEO_START);
        EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);

        // The client leaves: the live stop is raised and the slot freed.
        client.command(json_cmd("disconnect"));
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; },
                                          std::chrono::seconds(30)));
        EXPECT_EQ(App::get().ids(), (std::vector<int>{TRANS_LIVE_VIDEO_START, TRANS_LIVE_VIDEO_STOP}));
    });
}

TEST_F(TransferPhonePeer, GoldenRowsOverTheEngine)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        ModuleEnv env(kPasswd, true);
        connect(client, dev, env);
        if (HasFatalFailure()) {
            return;
        }
        App::get().day_fragments = 3;
        client.command(login_cmd());
        size_t n = 0;
        int req = 10;
        for (const GoldenRow& r : golden_rows()) {
            SCOPED_TRACE(r.name);
            App::get().clear();
            std::string body;
            for (uint32_t w : r.body) {
                body += (body.empty() ? "" : ",") + std::to_string(w);
            }
            client.command(
                json_cmd("cmd", "\"high\":" + std::to_string(r.high) + ",\"low\":" + std::to_string(r.low) +
                                    ",\"req\":" + std::to_string(++req) + ",\"body\":[" + body + "]"));
            const std::string reply = nth(client, "reply", n++);
            ASSERT_FALSE(reply.empty()) << client.transcript();
            EXPECT_EQ(member(reply, "ok"), "true") << reply;
            EXPECT_EQ(member(reply, "hex"), hex_of(r.reply));
            ASSERT_TRUE(App::get().wait_events(r.events.size()));
            const std::vector<Event> got = App::get().events();
            ASSERT_EQ(got.size(), r.events.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].id, r.events[i].id) << i;
                EXPECT_EQ(got[i].words, r.events[i].words) << i;
            }
        }
    });
}

TEST_F(TransferPhonePeer, BadHashIsClosedWithReasonFive)
{
    net.topo.run_in('a', [&] {
        P2pClient client(net.topo.ns('b'));
        Device dev(client);
        ModuleEnv env(kPasswd, true);
        connect(client, dev, env);
        if (HasFatalFailure()) {
            return;
        }
        client.command(login_cmd(R"(,"upper":true)"));
        const std::string closed = nth(client, "disconnect", 0);
        ASSERT_FALSE(closed.empty()) << client.transcript();
        EXPECT_EQ(member(closed, "close_reason_local"), "5") << closed;
        EXPECT_EQ(ravu_ipc_get_client_online_num(), 0);
    });
}

} // namespace
