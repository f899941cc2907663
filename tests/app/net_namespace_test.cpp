// The network service against a real wired link: the test re-runs itself in
// a network namespace of its own where "eth0" is one end of a veth pair whose
// other end ("lan0") stands for the wired peer; pulling the cable is taking
// "lan0" down.
#include "app/controller/app_state.h"
#include "app/net/net_addr.h"
#include "app/net/net_link.h"
#include "app/net/net_service.h"
#include "app/net/wifi_files.h"
#include "base/net/wifi_hwl_hooks.h"
#include "common/file_util.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device_root.h"
#include "platform/settings.h"
#include "platform/shell_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace net_namespace_test
{

namespace
{

constexpr const char* kInside = "RAVU_NET_NS_INSIDE";

constexpr const char* kWiredLink =
    "ip link add eth0 type veth peer name lan0 && "
    "ip addr add 192.0.2.20/24 dev eth0 && ip link set eth0 up && ip link set lan0 up && "
    "ip route add default via 192.0.2.1 dev eth0";

// "wlan0" of the device; its peer "phone0" goes to the phone's namespace.
constexpr const char* kWifiLink = "ip link add wlan0 type veth peer name phone0 && ip link set wlan0 up";

// Runs the current test again inside a fresh namespace with the links set up.
int run_in_namespace(const std::string& links = kWiredLink)
{
    bool skipped = false;
    if (!ravu_test::need("netns", &skipped)) {
        return skipped ? 0 : 1;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string setup =
        "ip link set lo up && " + links + " && exec " +
        ravu_test::self_command(std::string(info->test_suite_name()) + "." + info->name(),
                                std::string(kInside) + "=1");
    int rc = -1;
    const std::string out = ravu_test::run_child("unshare --net /bin/sh -c \"" + setup + "\"", &rc);
    if (rc != 0) {
        std::fprintf(stderr, "%s\n", out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
    }
    return rc;
}

bool inside()
{
    return std::getenv(kInside) != nullptr;
}

void lan(const char* state)
{
    ASSERT_EQ(ravu_test::run(std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lan0", state}), 0);
    ASSERT_TRUE(ravu_test::wait_until(
        [state] { return hwl_bnw_station_conn() == (std::string(state) == "up" ? 1 : 0); }));
}

VOID_T no_wait(UINT_T) {}

TEST(NetNamespace, AddressesFromTheKernel)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(), 0);
        return;
    }
    NW_IP_S ip{};
    ASSERT_EQ(hwl_get_local_ip_info("eth0", &ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "192.0.2.20");
    EXPECT_STREQ(ip.mask, "255.255.255.0");
    EXPECT_STREQ(ip.gw, "192.0.2.1"); // the default route, not the broadcast address
    ASSERT_EQ(hwl_bnw_get_ip(&ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "192.0.2.20");
    NW_MAC_S mac{};
    EXPECT_EQ(hwl_bnw_get_mac(&mac), OPRT_OK);
}

// The station address, which the network status and the MQTT permit read,
// follows the link the device has: none once the cable is out and Wi-Fi has
// no address, the wired one as soon as the cable is back, also during the
// passes before the service moves back to the wire.
TEST(NetNamespace, CableLossSwitchesToWifiAndBack)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(), 0);
        return;
    }
    DeviceRoot root;
    RAVU_APP_State_Reset();
    NetServiceReset();
    const NET_SEAMS_S seams = {no_wait, nullptr}; // the real carrier of eth0
    NetSetSeams(&seams);
    APP_STATE_S& st = *RAVU_APP_State();
    const auto station = [] {
        NW_IP_S ip{};
        EXPECT_EQ(hwl_wf_get_ip(WF_STATION, &ip), OPRT_OK);
        return std::string(ip.ip);
    };
    lan("up");
    st.ConnectType = 1;
    EXPECT_EQ(station(), "192.0.2.20");

    lan("down");
    INT_T count = 0;
    for (int i = 0; i < 4; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(st.ConnectType, 1);
    NetStatusDetPass(&count);
    EXPECT_EQ(st.ConnectType, 0);
    EXPECT_EQ(station(), "");

    lan("up");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(station(), "192.0.2.20");
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(st.ConnectType, 0);
    EXPECT_EQ(station(), "192.0.2.20");
    NetStatusDetPass(&count);
    EXPECT_EQ(st.ConnectType, 1);
    EXPECT_EQ(station(), "192.0.2.20");
    NetServiceReset();
    RAVU_APP_State_Reset();
}

std::string ns_of(pid_t pid)
{
    char buf[64] = {};
    const std::string link = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/ns/net";
    return ::readlink(link.c_str(), buf, sizeof(buf) - 1) > 0 ? buf : "";
}

// Starts a namespace of its own for the far end of a link (an
// `unshare --net sleep` held by `holder`), moves `link` there and brings it
// up; `ns_arg` is the nsenter argument that enters it.
void move_to_peer_namespace(const std::string& link, ravu_test::Child& holder, std::string& ns_arg)
{
    ASSERT_TRUE(holder.start({"/usr/bin/unshare", "--net", "/bin/sleep", "120"}));
    ASSERT_TRUE(ravu_test::wait_until([&] {
        const std::string ns = ns_of(holder.pid());
        return !ns.empty() && ns != ns_of(0);
    }));
    ns_arg = "--net=/proc/" + std::to_string(holder.pid()) + "/ns/net";
    ASSERT_EQ(ravu_test::run({"/usr/sbin/ip", "link", "set", link, "netns", std::to_string(holder.pid())}),
              0);
    ASSERT_EQ(ravu_test::run({"/usr/bin/nsenter", ns_arg, "/usr/sbin/ip", "link", "set", link, "up"}), 0);
}

// A folder for a DHCP run: the recording script busybox udhcpc calls (its
// "-s"), which appends "<event> ip|subnet|router|dns|lease" to "events".
void write_dhcp_recorder(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    ravu_test::write_file(dir + "/leases", "");
    ravu_test::write_file(dir + "/record.sh",
                          "#!/bin/sh\necho \"$1 $ip|$subnet|$router|$dns|$lease\" >> " + dir + "/events\n");
    ASSERT_EQ(::chmod((dir + "/record.sh").c_str(), 0755), 0);
}

// The lease a recorder saw bound: "ip|subnet|router|dns|lease", or "".
std::string bound_lease(const std::string& dir)
{
    const std::string events = ravu_test::read_file(dir + "/events");
    const size_t bound = events.find("bound ");
    if (bound == std::string::npos) {
        return "";
    }
    const std::string lease = events.substr(bound + 6);
    return lease.substr(0, lease.find('\n'));
}

// A bound lease: an address of `net` (host part within first..last), then
// exactly `rest` ("|subnet|router|dns|lease").
void expect_lease(const std::string& lease, const std::string& net, int first, int last,
                  const std::string& rest)
{
    const std::string addr = lease.substr(0, lease.find('|'));
    EXPECT_EQ(lease.substr(addr.size()), rest);
    ASSERT_EQ(addr.rfind(net, 0), 0u) << addr;
    const int host = std::stoi(addr.substr(net.size()));
    EXPECT_GE(host, first);
    EXPECT_LE(host, last);
}

// The access point in namespaces: the device's own udhcpd file, served by
// busybox udhcpd on "wlan0" at the address of the recorded vector, gives a
// phone in its own namespace (busybox udhcpc with a recording script) a lease
// from the pool with the access point as router and DNS.
TEST(NetNamespace, AccessPointLeaseFromBusybox)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(kWifiLink), 0);
        return;
    }
    DeviceRoot root;
    RAVU_APP_State_Reset();
    NetServiceReset();
    plat_shell_reset();
    const NET_SEAMS_S seams = {no_wait, nullptr};
    NetSetSeams(&seams);
    plat_setting_set(WIFI_AP_IP_SETTING, "198.51.100.1");
    plat_setting_set(WIFI_AP_DNS2_SETTING, "192.0.2.53");
    RAVU_APP_State()->ConnectType = 0;
    WF_AP_CFG_IF_S cfg{};
    std::memcpy(cfg.ssid, "Door-AP", 7);
    cfg.s_len = 7;
    ASSERT_EQ(hwl_wf_ap_start(&cfg), OPRT_OK);
    NW_IP_S ip{};
    ASSERT_EQ(hwl_wf_get_ip(WF_AP, &ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "198.51.100.1");

    // The recorded vectors, run for real: the address, then the server on a
    // copy of the file whose lease and pid files stay in the test folder.
    std::string conf;
    for (const PLAT_ARGV& v : plat_shell_history()) {
        if (v.size() == 3 && v[0] == "ifconfig" && v[1] == "wlan0") {
            EXPECT_EQ(v[2], "198.51.100.1");
            ASSERT_EQ(ravu_test::run({"/usr/bin/busybox", "ifconfig", "wlan0", v[2]}), 0);
        } else if (v.size() == 2 && v[0] == "udhcpd") {
            conf = v[1];
        }
    }
    ASSERT_FALSE(conf.empty()) << "udhcpd was not started";
    const std::string dir = root.Path("/dhcp");
    std::filesystem::create_directories(dir);
    ravu_test::write_file(dir + "/udhcpd.conf", ravu_test::read_file(conf) + "lease_file " + dir +
                                                    "/leases\npidfile " + dir + "/udhcpd.pid\n");
    ASSERT_NO_FATAL_FAILURE(write_dhcp_recorder(dir));

    ravu_test::Child phone;
    std::string phone_ns;
    ASSERT_NO_FATAL_FAILURE(move_to_peer_namespace("phone0", phone, phone_ns));

    ravu_test::Child server;
    ASSERT_TRUE(
        server.start({"/usr/bin/busybox", "udhcpd", "-f", dir + "/udhcpd.conf"}, dir + "/udhcpd.log"));
    EXPECT_EQ(ravu_test::run({"/usr/bin/nsenter", phone_ns, "/usr/bin/busybox", "udhcpc", "-f", "-q", "-n",
                              "-t", "10", "-T", "1", "-i", "phone0", "-s", dir + "/record.sh"}),
              0)
        << ravu_test::read_file(dir + "/udhcpd.log");
    const std::string lease = bound_lease(dir);
    ASSERT_FALSE(lease.empty()) << ravu_test::read_file(dir + "/events");
    expect_lease(lease, "198.51.100.", 20, 254, "|255.255.255.0|198.51.100.1|198.51.100.1 192.0.2.53|864000");
    server.kill(SIGTERM);
    phone.kill(SIGKILL);
    plat_setting_reset();
    NetServiceReset();
    RAVU_APP_State_Reset();
}

// The cable without an address yet: "eth0" of the device up, its peer "lan0"
// (moved by the test into the wired side's namespace) is the LAN's router.
constexpr const char* kBareWiredLink = "ip link add eth0 type veth peer name lan0 && ip link set eth0 up";

// The wired DHCP client start-up starts, run for real as busybox with a
// recording script: it takes a lease on "eth0" from a busybox udhcpd serving
// the LAN on the wired side's namespace, and ends once it has it.
TEST(NetNamespace, WiredLeaseFromBusybox)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(kBareWiredLink), 0);
        return;
    }
    DeviceRoot root;
    const std::string dir = root.Path("/dhcp");
    ASSERT_NO_FATAL_FAILURE(write_dhcp_recorder(dir));
    ravu_test::Child lan_side;
    std::string lan_ns;
    ASSERT_NO_FATAL_FAILURE(move_to_peer_namespace("lan0", lan_side, lan_ns));
    ASSERT_EQ(ravu_test::run(
                  {"/usr/bin/nsenter", lan_ns, "/usr/sbin/ip", "addr", "add", "192.0.2.1/24", "dev", "lan0"}),
              0);
    ravu_test::write_file(dir + "/udhcpd.conf", "start 192.0.2.100\nend 192.0.2.120\ninterface lan0\n"
                                                "option subnet 255.255.255.0\noption router 192.0.2.1\n"
                                                "option dns 192.0.2.53\noption lease 3600\n"
                                                "lease_file " +
                                                    dir + "/leases\npidfile " + dir + "/udhcpd.pid\n");
    ravu_test::Child server;
    ASSERT_TRUE(
        server.start({"/usr/bin/nsenter", lan_ns, "/usr/bin/busybox", "udhcpd", "-f", dir + "/udhcpd.conf"},
                     dir + "/udhcpd.log"));

    const PLAT_ARGV dhcp = NetWiredDhcpArgv();
    ASSERT_FALSE(dhcp.empty());
    ASSERT_EQ(dhcp[0], "udhcpc");
    std::vector<std::string> argv = {"/usr/bin/busybox"};
    argv.insert(argv.end(), dhcp.begin(), dhcp.end());
    argv.insert(argv.end(), {"-s", dir + "/record.sh"});
    ravu_test::Child client;
    ASSERT_TRUE(client.start(argv, dir + "/udhcpc.log"));
    // "-q": the client ends by itself once bound; without a lease it would
    // go on trying, so the wait has a deadline.
    const bool bound =
        ravu_test::wait_until([&] { return !bound_lease(dir).empty(); }, std::chrono::seconds(30));
    ASSERT_TRUE(bound) << ravu_test::read_file(dir + "/udhcpc.log")
                       << ravu_test::read_file(dir + "/udhcpd.log");
    EXPECT_EQ(client.wait(), 0) << ravu_test::read_file(dir + "/udhcpc.log");
    const std::string lease = bound_lease(dir);
    expect_lease(lease, "192.0.2.", 100, 120, "|255.255.255.0|192.0.2.1|192.0.2.53|3600");
    server.kill(SIGTERM);
    lan_side.kill(SIGKILL);
}

// "wlan0" of the device and the air's end "air0", where the sender stands.
constexpr const char* kAirLink = "ip link add wlan0 type veth peer name air0 && ip link set wlan0 up && "
                                 "ip link set air0 up";
constexpr const char* kMarker = "ravu-sniff-7f3a";

std::mutex g_frames_mu;
std::vector<std::string> g_frames; // the frames handed on that carry the marker

VOID_T keep_frame(const BYTE_T* frame, const USHORT_T len)
{
    const std::string f(reinterpret_cast<const char*>(frame), len);
    if (f.find(kMarker) != std::string::npos) {
        std::lock_guard<std::mutex> lk(g_frames_mu);
        g_frames.push_back(f);
    }
}

std::vector<std::string> frames()
{
    std::lock_guard<std::mutex> lk(g_frames_mu);
    return g_frames;
}

// Raw frames from a Python AF_PACKET sender on the air side reach the
// callback without their radiotap header, frame-control byte first; a header
// longer than its frame is dropped and a frame over 512 bytes arrives cut.
TEST(NetNamespace, SnifferTakesRadiotapFrames)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(kAirLink), 0);
        return;
    }
    DeviceRoot root;
    plat_shell_reset();
    // The sniffer's socket bound to wlan0 and running: a frame sent before
    // its bind could pass it by.
    const auto bound = [] {
        std::istringstream t(ravu_test::read_file("/proc/net/packet"));
        const unsigned wlan0 = if_nametoindex("wlan0");
        std::string line;
        std::getline(t, line); // the heading
        while (std::getline(t, line)) {
            std::istringstream f(line);
            std::string sk, refs, type, proto;
            unsigned iface = 0;
            int running = 0;
            if (f >> sk >> refs >> type >> proto >> iface >> running && iface == wlan0 && running == 1) {
                return true;
            }
        }
        return false;
    };
    ASSERT_FALSE(bound());
    ASSERT_EQ(hwl_wf_sniffer_set(TRUE, keep_frame), OPRT_OK);
    ASSERT_TRUE(ravu_test::wait_until(bound)) << "the sniffer's socket";
    EXPECT_EQ(ravu_test::run({RAVU_PYTHON, std::string(RAVU_SOURCE_DIR) + "/tests/app/radiotap_sender.py",
                              "air0", kMarker}),
              0);
    ASSERT_TRUE(ravu_test::wait_until([] { return frames().size() >= 3; }));
    ASSERT_EQ(hwl_wf_sniffer_set(FALSE, nullptr), OPRT_OK);
    const std::vector<std::string> got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 32u);
    EXPECT_EQ(static_cast<BYTE_T>(got[0][0]), 0x80);
    EXPECT_EQ(got[1].size(), 40u);
    EXPECT_EQ(static_cast<BYTE_T>(got[1][0]), 0x08);
    EXPECT_EQ(got[2].size(), 512u - 8u) << "read into 512 bytes, header stripped";
    EXPECT_EQ(static_cast<BYTE_T>(got[2][0]), 0x88);
    EXPECT_EQ(got[2].substr(2, std::strlen(kMarker)), kMarker);
}

} // namespace

} // namespace net_namespace_test
