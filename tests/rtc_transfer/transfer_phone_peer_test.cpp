// The transfer module over the real RTC engine, against the independent
// phone-side client (tools/appsim/p2p_client.py) in the namespace topology:
// the client offers, connects, logs in with the hash of the password and
// drives commands on channel 0; the replies are checked byte for byte.
#include "../rtc/session/p2p_client_peer.h"
#include "module_env.h"
#include "phone_steps.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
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
        client.command(login_cmd());
        golden_rows_through(client);
    });
}

// Seven clients take half a minute: run with the slow tests.
class TransferSevenPhonesSlow : public TransferPhonePeer
{
};

// Six clients fill the module's slots, one after another so a loaded host
// is not asked for seven ICE checks at once; the seventh connects at the
// engine but its login is closed with reason 4, and the six stay served.
TEST_F(TransferSevenPhonesSlow, SeventhClientIsClosedWithReasonFour)
{
    net.topo.run_in('a', [&] {
        std::vector<std::unique_ptr<P2pClient>> clients;
        clients.push_back(std::make_unique<P2pClient>(net.topo.ns('b')));
        Device dev(*clients[0]);
        ModuleEnv env(kPasswd, true);
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(env.start(), 0);
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(i);
            if (i > 0) {
                const std::string n = std::to_string(i + 1);
                const std::string id = "app" + n;
                clients.push_back(std::make_unique<P2pClient>(
                    net.topo.ns('b'), std::vector<std::string>{"--local-id", id, "--session", "s" + n}));
                dev.add_client(*clients.back(), id);
            }
            P2pClient& c = *clients.back();
            c.command(json_cmd("offer"));
            ASSERT_FALSE(nth(c, "connected", 0).empty()) << c.transcript();
            c.command(login_cmd());
            if (i == 6) {
                break;
            }
            c.command(json_cmd("cmd", R"("high":10,"req":1)"));
            const std::string reply = nth(c, "reply", 0);
            ASSERT_FALSE(reply.empty()) << c.transcript();
            EXPECT_EQ(member(reply, "hex"), "01000100");
        }
        const std::string closed = nth(*clients[6], "disconnect", 0);
        ASSERT_FALSE(closed.empty()) << clients[6]->transcript();
        EXPECT_EQ(member(closed, "close_reason_local"), "4") << closed;
        EXPECT_EQ(ravu_ipc_get_client_online_num(), 6);
        // The first client is still answered after the refusal.
        clients[0]->command(json_cmd("cmd", R"("high":10,"req":2)"));
        const std::string again = nth(*clients[0], "reply", 1);
        ASSERT_FALSE(again.empty()) << clients[0]->transcript();
        EXPECT_EQ(member(again, "hex"), "01000100");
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
