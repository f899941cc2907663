// The thing-config sender: its refusals and the cloud order, and (in network
// namespaces made here) its datagrams captured by tcpdump, read back by the
// Python decoder and by the device's own EZ receiver.
#include "base/net/uni_network.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/prov/ez_mc.h"
#include "device/prov/thing_config.h"
#include "device_env.h"
#include "pcap_reader.h"
#include "prov_peer.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
// Counts every socket hook call; the tests poll it through wait_until while a run is under way, so
// it is atomic.
std::atomic<int> s_sockets{0};

// Counts sockets and refuses them: nothing leaves the test's own namespace.
OPERATE_RET refuse_socket(INT_T)
{
    ++s_sockets;
    return -1;
}

// The accepting hook, used only inside the device namespace, where datagrams must really go out on
// eth0.
OPERATE_RET count_socket(INT_T)
{
    ++s_sockets;
    return OPRT_OK;
}

class ThingConfigTest : public ::testing::Test
{
protected:
    // The counter is zeroed before the refusing hook is installed, so each test counts only its
    // own attempts.
    void SetUp() override
    {
        devtest::start_runners();
        s_sockets = 0;
        thing_config_init(refuse_socket);
        thing_config_set_pacing(1, 1);
    }
    void TearDown() override
    {
        thing_config_stop();
        thing_config_set_pacing(10, 1000);
        thing_config_init(nullptr);
    }
};

TEST_F(ThingConfigTest, StartRefusalsAndRepeats)
{
    struct Case {
        const char* ssid;
        std::string pw;
        const char* token;
        OPERATE_RET expect;
    };
    static const std::string long_ssid(59, 's');
    // The 48 and 47 byte passwords are the two sides of the length limit; the other rows lack the
    // SSID or token, or give a 59-character SSID.
    const Case cases[] = {
        {"net", std::string(48, 'p'), "tok", OPRT_INVALID_PARM}, // pads to 64: 35 datagrams
        {"net", std::string(47, 'p'), "tok", OPRT_OK},
        {nullptr, "pw", "tok", OPRT_INVALID_PARM},
        {"net", "pw", nullptr, OPRT_INVALID_PARM},
        {long_ssid.c_str(), "pw", "tok", OPRT_INVALID_PARM},
    };
    for (const auto& c : cases) {
        // Labels a failing row by its password length.
        SCOPED_TRACE(c.pw.size());
        EXPECT_EQ(thing_config_start(c.ssid, c.pw.c_str(), c.token, 30), c.expect);
        EXPECT_EQ(thing_config_is_sending(), c.expect == OPRT_OK);
        thing_config_stop();
    }
    EXPECT_EQ(thing_config_stop(), OPRT_OK); // idle: only logs
    ASSERT_EQ(thing_config_start("net", "pw", "tok", 30), OPRT_OK);
    // The refusing hook returns -1 each time, so three or more calls show that the run is live and
    // keeps trying after refusals.
    ASSERT_TRUE(ravu_test::wait_until([] { return s_sockets.load() >= 3; }));
    EXPECT_EQ(thing_config_start("other", "pw", "tok", 30), OPRT_OK); // ignored while sending
    EXPECT_TRUE(thing_config_is_sending());
}

// Each refused order lacks one field, gives it the wrong JSON type or names an unknown stat, and
// none of them may start a run.
TEST_F(ThingConfigTest, CloudOrderIsCheckedBeforeAnythingStarts)
{
    const char* refused[] = {
        R"({"protocol":51})",
        R"({"data":"start"})",
        R"({"data":{"token":"t","timeout":30}})",
        R"({"data":{"stat":5}})",
        R"({"data":{"stat":"start","timeout":30}})",
        R"({"data":{"stat":"start","token":7,"timeout":30}})",
        R"({"data":{"stat":"start","token":"t","timeout":"30"}})",
        R"({"data":{"stat":"start","token":"t"}})",
        R"({"data":{"stat":"go"}})",
    };
    for (const char* text : refused) {
        cJSON* root = cJSON_Parse(text);
        EXPECT_EQ(thing_config_mqc_handle(root), OPRT_INVALID_PARM) << text;
        EXPECT_FALSE(thing_config_is_sending()) << text;
        // The handler leaves the tree with the caller, so each one is deleted here.
        cJSON_Delete(root);
    }
    // A stop order carrying only stat ends a run begun by a direct start.
    ASSERT_EQ(thing_config_start("net", "pw", "tok", 30), OPRT_OK);
    cJSON* stop = cJSON_Parse(R"({"data":{"stat":"stop"}})");
    EXPECT_EQ(thing_config_mqc_handle(stop), OPRT_OK);
    EXPECT_FALSE(thing_config_is_sending());
    cJSON_Delete(stop);
}

// ------------------------------------------------------------ namespaces

constexpr const char* kInner = "RAVU_THING_CONFIG_INNER";

// Inside the device namespace: send one whole run (time-out 10, raised to 30).
TEST(ThingConfigNsChild, SendRun)
{
    // Without the variable, which is "fail" or "send", the test only skips; the peer test sets it
    // and runs this test in the device namespace.
    const char* mode = std::getenv(kInner);
    if (mode == nullptr) {
        GTEST_SKIP() << "run by ThingConfigPeer";
    }
    devtest::start_runners();
    s_sockets = 0;
    thing_config_init(count_socket);
    thing_config_set_pacing(1, 2);
    ASSERT_EQ(thing_config_start("ns-net", "0123456789abcdef", "TOKEN0123456789A", 10), OPRT_OK);
    // In fail mode the namespace has no default route yet.
    if (std::string(mode) == "fail") {
        // No route: every send fails, closes the socket, and the next datagram makes a new one.
        ASSERT_TRUE(ravu_test::wait_until([] { return s_sockets.load() >= 20; }));
        thing_config_stop();
        return;
    }
    // Send mode waits up to 60 s for the run to end through its own time-out.
    ASSERT_TRUE(ravu_test::wait_until([] { return !thing_config_is_sending(); }, std::chrono::seconds(60)));
    // With a route every send succeeds, so one socket carries the whole run.
    EXPECT_EQ(s_sockets.load(), 1);
    thing_config_init(nullptr);
}

struct Namespaces {
    std::string prefix = "tc" + std::to_string(getpid());
    std::string dev = prefix + "-dev";
    std::string app = prefix + "-app";
    bool up = false;
    Namespaces()
    {
        const std::string cmd =
            "ip netns add " + dev + " && ip netns add " + app + " && ip link add " + prefix + "a netns " +
            dev + " type veth peer name " + prefix + "b netns " + app + " && ip -n " + dev + " link set " +
            prefix + "a name eth0 && ip -n " + app + " link set " + prefix + "b name eth0 && ip -n " + dev +
            " addr add 192.0.2.20/24 dev eth0 && ip -n " + app +
            " addr add 192.0.2.30/24 dev eth0 && ip -n " + dev + " link set eth0 up && ip -n " + app +
            " link set eth0 up && ip -n " + dev + " link set lo up";
        int rc = -1;
        ravu_test::run_command(cmd + " 2>&1", &rc);
        up = rc == 0;
    }
    ~Namespaces()
    {
        // Errors are silenced, so this also runs when setup failed part way.
        ravu_test::run_command("ip netns del " + dev + " 2>/dev/null; ip netns del " + app + " 2>/dev/null");
    }
    // Runs this binary again under ip netns exec, limited to the child test with kInner set to
    // mode, and prints the child's output when it exits non-zero.
    int run_inner(const std::string& mode)
    {
        int rc = -1;
        const std::string out = ravu_test::run_child(
            "ip netns exec " + dev + " " +
                ravu_test::self_command("ThingConfigNsChild.SendRun", std::string(kInner) + "=" + mode),
            &rc);
        if (rc != 0) {
            std::fprintf(stderr, "%s\n", out.c_str());
        }
        return rc;
    }
};

TEST(ThingConfigPeer, MulticastRunDecodesInPythonAndInTheDeviceReceiver)
{
    Namespaces ns;
    ASSERT_TRUE(ns.up);
    ravu_test::TempDir tmp("/tmp/ravu_tc_");
    const std::string pcap = tmp.path() + "/tc.pcap";
    // Captures UDP port 30012 in the app namespace; -U writes each packet out at once, so
    // read_pcap can see them while tcpdump still runs.
    ravu_test::Child dump({"/usr/bin/env", "ip", "netns", "exec", ns.app, "tcpdump", "-Z", "root", "-U", "-i",
                           "eth0", "-w", pcap, "udp port 30012"},
                          tmp.path() + "/tcpdump.log");
    // Nothing is sent until tcpdump reports that it is listening, so no datagram is missed.
    ASSERT_TRUE(ravu_test::wait_until([&] {
        return ravu_test::run_command("cat " + tmp.path() + "/tcpdump.log").find("listening") !=
               std::string::npos;
    }));
    // Without a route every send fails: nothing is captured.
    EXPECT_EQ(ns.run_inner("fail"), 0);
    // From here on the device namespace can route, and sends succeed.
    ravu_test::run_command("ip -n " + ns.dev + " route add default dev eth0");
    EXPECT_EQ(ns.run_inner("send"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return provtest::read_pcap(pcap).size() >= 3000; }));
    dump.signal(SIGTERM);

    const auto frames = provtest::read_pcap(pcap);
    EXPECT_EQ(frames.size(), 3000U); // exactly timeout x 100
    // Decodes the capture with the Python tool, given its key argument.
    const std::string out = provtest::py({"ez-decode", "k5n2v8q1x6w3r9t4", pcap});
    EXPECT_NE(out.find(R"("ssid": "ns-net")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("ssid_packs": 6)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("password": "0123456789abcdef")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("password_packs": 19)"), std::string::npos) << out; // 32 bytes of ciphertext
    EXPECT_NE(out.find(R"("token": "TOKEN0123456789A")"), std::string::npos) << out;

    // The same destination addresses through the device's own EZ receiver.
    provtest::rec().clear();
    ASSERT_EQ(ez_mc_init(provtest::lock_cb, provtest::finish_cb), 0);
    const BYTE_T src[6] = {2, 0, 0, 0, 0, 0x20};
    const BYTE_T bssid[6] = {2, 0, 0, 0, 0, 1};
    for (const auto& f : frames) {
        // Each captured Ethernet frame begins with its 6-byte destination MAC, which the receiver
        // reads.
        ASSERT_GE(f.size(), 6U);
        ez_mc_parse(f.data(), src, bssid, static_cast<USHORT_T>(f.size()), 1);
    }
    ez_mc_uninit();
    // The run repeats its datagrams, yet the receiver must finish exactly once.
    ASSERT_EQ(provtest::rec().finishes.size(), 1U);
    EXPECT_EQ(provtest::rec().finishes[0].ssid, "ns-net");
    EXPECT_EQ(provtest::rec().finishes[0].passwd, "0123456789abcdef");
    EXPECT_EQ(provtest::rec().finishes[0].token, "TOKEN0123456789A");
}
} // namespace
