/*
 * Drives the network service through fake seams: fake_sleep adds each requested pause to
 * g_slept_ms, and fake_link reports g_link as the cable state, so NetStatusDetPass can be stepped
 * one pass at a time. The shell runner records each command instead of running it and can be
 * scripted with tool output, so tests compare the exact command history and feed in iwconfig,
 * iwlist and ifconfig readings. The fixture resets app state, service, shell and seams before each
 * test, and settings as well afterwards, so no test sees another's leftovers. Sniffer LED events
 * are caught through a log output term.
 */
#include "app/controller/app_state.h"
#include "app/net/net_service.h"
#include "app/net/sniffer.h"
#include "app/net/wifi_files.h"
#include "base/log/log.h"
#include "base/net/wifi_hwl_hooks.h"
#include "common/log_lines.h"
#include "device_root.h"
#include "platform/device_path.h"
#include "platform/settings.h"
#include "platform/shell_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Cable state fake_link hands the service: 1 for a link, 0 for a pulled cable.
std::atomic<int> g_link{1};
// Sum of the milliseconds the service asked to sleep; tests zero it before the calls they measure.
std::atomic<unsigned> g_slept_ms{0};

VOID_T fake_sleep(UINT_T ms)
{
    g_slept_ms += ms;
}

INT_T fake_link(VOID_T)
{
    return g_link;
}

// True if this exact argument vector appears anywhere in the recorded shell history.
bool ran(const PLAT_ARGV& argv)
{
    const auto h = plat_shell_history();
    return std::find(h.begin(), h.end(), argv) != h.end();
}

class NetService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RAVU_APP_State_Reset();
        NetServiceReset();
        plat_shell_reset();
        // Set after the reset so the service sleeps through fake_sleep and takes its carrier from
        // fake_link instead of the real interface.
        const NET_SEAMS_S seams = {fake_sleep, fake_link};
        NetSetSeams(&seams);
        g_slept_ms = 0;
    }
    void TearDown() override
    {
        NetServiceReset();
        plat_shell_reset();
        plat_setting_reset();
        RAVU_APP_State_Reset();
    }
    // The switch to Wi-Fi creates this marker file under the device root; its presence is what the
    // tests check.
    bool Marker() const
    {
        struct stat st {
        };
        return stat(plat_device_path(NET_CHANGE_MARKER).c_str(), &st) == 0;
    }
    APP_STATE_S& St() { return *RAVU_APP_State(); }
    DeviceRoot root_;
};

TEST_F(NetService, SwitchesAfterFivePassesOfTheOppositeLink)
{
    // 2 is what a reset leaves; hwl_wf_ap_start sets 3 and hwl_wf_ap_stop sets 2 again.
    EXPECT_EQ(St().WifiMode, 2);
    // Wired, cable pulled, no stored SSID: four passes change nothing.
    St().ConnectType = 1;
    g_link = 0;
    INT_T count = 0;
    for (int i = 0; i < 4; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(St().ConnectType, 1);
    EXPECT_FALSE(Marker());
    // A flap resets the count.
    g_link = 1;
    // A single pass with the link back resets the count to 0, so four more cable-less passes again
    // change nothing and only the fifth switches.
    NetStatusDetPass(&count);
    EXPECT_EQ(count, 0);
    g_link = 0;
    for (int i = 0; i < 4; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(St().ConnectType, 1);
    // The fifth consecutive pass with the opposite link switches: ConnectType becomes 0, the LED
    // status 1, the marker appears, and udhcpc and wpa_supplicant are killed.
    NetStatusDetPass(&count);
    EXPECT_EQ(St().ConnectType, 0);
    EXPECT_EQ(St().LedStatus, 1);
    EXPECT_TRUE(Marker());
    EXPECT_TRUE(ran({"killall", "udhcpc"}));
    EXPECT_TRUE(ran({"killall", "wpa_supplicant"}));

    // Cable back: five passes to wired.
    plat_shell_reset();
    // LED and count are cleared so the return switch's own LED update and pass count are seen
    // alone.
    St().LedStatus = 0;
    g_link = 1;
    count = 0;
    for (int i = 0; i < 4; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(St().ConnectType, 0);
    NetStatusDetPass(&count);
    EXPECT_EQ(St().ConnectType, 1);
    EXPECT_EQ(St().LedStatus, 1);
    // Going back to wired runs exactly these three commands, in this order.
    const std::vector<PLAT_ARGV> expected = {
        {"killall", "wpa_supplicant"}, {"ifconfig", "wlan0", "down"}, {"killall", "udhcpc"}};
    EXPECT_EQ(plat_shell_history(), expected);
}

TEST_F(NetService, WifiWithStoredSsidAndAccessPointBranch)
{
    SaveWifiInfo("Home", "password1");
    St().ConnectType = 1;
    g_link = 0;
    INT_T count = 0;
    for (int i = 0; i < 5; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(St().ConnectType, 0);
    EXPECT_TRUE(Marker());
    EXPECT_EQ(St().LedStatus, 0); // the stored network's load leaves the LED

    // Access point up and associated: the cable stops the AP but keeps Wi-Fi.
    plat_shell_reset();
    St().WifiMode = 3;
    // GetWifiConnectStatus reads this scripted iwconfig output; a quoted ESSID counts as
    // associated.
    plat_shell_script({"iwconfig", "wlan0"}, "wlan0  IEEE 802.11bgn  ESSID:\"Door-1234\"  Mode:Master\n");
    g_link = 1;
    count = 0;
    for (int i = 0; i < 5; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_TRUE(ran({"killall", "hostapd"}));
    EXPECT_TRUE(ran({"killall", "udhcpd"}));
    EXPECT_EQ(St().ConnectType, 0);
}

TEST_F(NetService, AssociationNeedsAQuotedName)
{
    // Only a non-empty quoted ESSID gives 1; off/any, an empty quoted name, a bare "ESSID:" and no
    // output all give 0.
    const struct {
        const char* out;
        int status;
        INT_T result;
    } cases[] = {
        {"wlan0  IEEE 802.11bgn  ESSID:\"Home\"  Nickname:\"x\"\n", 0, 1},
        {"wlan0  IEEE 802.11bgn  ESSID:off/any\n", 0, 0},
        {"wlan0  unassociated  ESSID:\"\"\n", 0, 0},
        {"wlan0  ESSID:\n", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        plat_shell_script({"iwconfig", "wlan0"}, c.out, c.status);
        EXPECT_EQ(GetWifiConnectStatus(), c.result);
    }
}

TEST_F(NetService, AccessPointStart)
{
    plat_setting_set(WIFI_AP_DNS2_SETTING, "192.0.2.53");
    WF_AP_CFG_IF_S cfg{};
    std::memcpy(cfg.ssid, "Door-AP", 7);
    cfg.s_len = 7;
    cfg.chan = 5;

    // While wired, a valid config is refused just like null, before any file is written or command
    // run.
    St().ConnectType = 1;
    EXPECT_EQ(hwl_wf_ap_start(&cfg), OPRT_INVALID_PARM);
    EXPECT_EQ(hwl_wf_ap_start(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(root_.Read(HOSTAPD_CONF_PATH), "<missing>");
    EXPECT_EQ(root_.Read(UDHCPD_CONF_PATH), "<missing>");
    EXPECT_TRUE(plat_shell_history().empty());

    St().ConnectType = 0;
    ASSERT_EQ(hwl_wf_ap_start(&cfg), OPRT_OK);
    std::string hostapd;
    ASSERT_EQ(wifi_hostapd_conf_text("Door-AP", 6, &hostapd), 0);
    EXPECT_EQ(root_.Read(HOSTAPD_CONF_PATH), hostapd);
    EXPECT_EQ(root_.Read(UDHCPD_CONF_PATH), wifi_udhcpd_conf_text());
    // Start order: the address on wlan0, the DHCP server on its conf, hostapd unpacked under the
    // root, then hostapd run on its conf.
    const std::vector<PLAT_ARGV> expected = {
        {"ifconfig", "wlan0", "192.168.1.1"},
        {"udhcpd", root_.Path(UDHCPD_CONF_PATH)},
        {"tar", "-C", root_.Path("/"), "-zxf", root_.Path("/hostapd.tar.gz")},
        {root_.Path("/hostapd"), root_.Path(HOSTAPD_CONF_PATH)},
    };
    EXPECT_EQ(plat_shell_history(), expected);
    EXPECT_EQ(St().WifiMode, 3);

    NW_IP_S ip{};
    ASSERT_EQ(hwl_wf_get_ip(WF_AP, &ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "192.168.1.1");
    EXPECT_STREQ(ip.mask, "255.255.255.0");
    EXPECT_STREQ(ip.gw, "192.168.1.1");

    // A control character in the SSID: refused, nothing written or run.
    plat_shell_reset();
    root_.Write(HOSTAPD_CONF_PATH, "kept");
    // The same seven bytes now hold a newline and s_len stays 7, so the control character lies
    // within the checked name.
    std::memcpy(cfg.ssid, "a\nwpa=0", 7);
    EXPECT_EQ(hwl_wf_ap_start(&cfg), OPRT_COM_ERROR);
    EXPECT_EQ(root_.Read(HOSTAPD_CONF_PATH), "kept");
    EXPECT_TRUE(plat_shell_history().empty());

    ASSERT_EQ(hwl_wf_ap_stop(), OPRT_OK);
    EXPECT_EQ(St().WifiMode, 2);
}

// A wired device needs no access point: the radio's mode is still set, and
// the result tells provisioning that no access point follows (no fault).
TEST_F(NetService, AccessPointModeOnAWiredLink)
{
    struct Case {
        int connect_type;
        WF_WK_MD_E mode;
        OPERATE_RET result;
        const char* iw_mode;
    };
    // Only a soft-AP request while wired returns OPRT_WF_AP_NOT_NEEDED; in every case the iwconfig
    // mode command still runs.
    const Case cases[] = {
        {1, WWM_SOFTAP, OPRT_WF_AP_NOT_NEEDED, "Master"},
        {0, WWM_SOFTAP, OPRT_OK, "Master"},
        {1, WWM_STATION, OPRT_OK, "Managed"},
        {1, WWM_SNIFFER, OPRT_OK, "Monitor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connect_type) + " " + c.iw_mode);
        plat_shell_reset();
        St().ConnectType = c.connect_type;
        EXPECT_EQ(hwl_wf_wk_mode_set(c.mode), c.result);
        const auto h = plat_shell_history();
        EXPECT_NE(std::find(h.begin(), h.end(), PLAT_ARGV{"iwconfig", "wlan0", "mode", c.iw_mode}), h.end());
    }
}

TEST_F(NetService, StationConnect)
{
    // Wired: the credentials are kept, nothing else.
    St().ConnectType = 1;
    ASSERT_EQ(hwl_wf_station_connect("Home", "password1"), OPRT_OK);
    EXPECT_EQ(NetStaSsid(), "Home");
    EXPECT_TRUE(plat_shell_history().empty());
    EXPECT_EQ(root_.Read(WPA_CONF_PATH), "<missing>");

    St().ConnectType = 0;
    St().gFlagWifiStatus = 0;
    ASSERT_EQ(hwl_wf_station_connect("Home", "password1"), OPRT_OK);
    std::string text;
    ASSERT_EQ(wifi_wpa_conf_text("Home", "password1", &text), 0);
    EXPECT_EQ(root_.Read(WPA_CONF_PATH), text);
    // Station connect unmounts /mnt, stops the AP, and takes eth0 down while wpa_supplicant and
    // the DHCP client start on wlan0, then brings eth0 back up; gFlagWifiStatus goes from 0 to 1.
    const std::vector<PLAT_ARGV> expected = {
        {"umount", root_.Path("/mnt")},
        {"killall", "hostapd"},
        {"ifconfig", "eth0", "down"},
        {root_.Path("/wpa_supplicant"), "-B", "-Dwext", "-iwlan0", "-c", root_.Path(WPA_CONF_PATH)},
        {"udhcpc", "-iwlan0", "-R"},
        {"ifconfig", "eth0", "up"},
    };
    EXPECT_EQ(plat_shell_history(), expected);
    EXPECT_EQ(St().gFlagWifiStatus, 1);

    // A password the supplicant would refuse: -1 and nothing run.
    plat_shell_reset();
    // "short" has five characters, below the eight a WPA passphrase needs, so it is refused before
    // anything runs and the earlier conf stays.
    EXPECT_EQ(hwl_wf_station_connect("Home", "short"), OPRT_COM_ERROR);
    EXPECT_TRUE(plat_shell_history().empty());
    EXPECT_EQ(root_.Read(WPA_CONF_PATH), text);

    // Empty SSID: the access point goes.
    EXPECT_EQ(hwl_wf_station_connect("", ""), OPRT_OK);
    EXPECT_EQ(plat_shell_history(), std::vector<PLAT_ARGV>({{"killall", "hostapd"}}));
}

TEST_F(NetService, PendingWifiStartRunsOnTheNetworkPass)
{
    SaveWifiInfo("Home", "password1");
    St().ConnectType = 1;
    NetRequestWifiStart(3);
    NetRequestWifiStart(2); // the latest wins
    INT_T count = 0;
    // A single pass runs the queued start; with mode 2 and a stored SSID that is the station load,
    // so no AP conf is written.
    NetStatusDetPass(&count);
    EXPECT_EQ(St().ConnectType, 0); // the station load ran
    EXPECT_EQ(root_.Read(HOSTAPD_CONF_PATH), "<missing>");
}

VOID_T ignore_frame(const BYTE_T*, const USHORT_T) {}

std::mutex g_events_mu;
std::string g_events; // the LED events logged, as "1 2 3 "

// Log output hook: keeps only lines whose text parses as "curr event:<n>", appending n and a space
// under the lock.
void keep_events(const char* str, FILE*)
{
    int e = -1;
    std::string text;
    if (ravu_test::log_line_text(str, &text) && std::sscanf(text.c_str(), "curr event:%d", &e) == 1) {
        std::lock_guard<std::mutex> lk(g_events_mu);
        g_events += std::to_string(e) + " ";
    }
}

// Returns the collected events and empties the buffer in one locked swap, so each check sees only
// events since the previous take.
std::string take_events()
{
    std::lock_guard<std::mutex> lk(g_events_mu);
    std::string e;
    e.swap(g_events);
    return e;
}

TEST_F(NetService, SnifferStripAndState)
{
    // A zeroed frame of len bytes with hdr stored little-endian in bytes 2 and 3, the radiotap
    // length field; frames under 4 bytes get no length.
    const auto frame = [](size_t hdr, size_t len) {
        std::vector<BYTE_T> f(len, 0);
        if (len >= 4) {
            f[2] = static_cast<BYTE_T>(hdr & 0xff);
            f[3] = static_cast<BYTE_T>(hdr >> 8);
        }
        return f;
    };
    const struct {
        size_t hdr;
        size_t len;
        size_t off;
    } cases[] = {{8, 40, 8}, {8, 8, 0}, {8, 9, 8}, {600, 512, 0}, {511, 512, 511}, {512, 512, 0}, {0, 3, 0}};
    for (const auto& c : cases) {
        const auto f = frame(c.hdr, c.len);
        EXPECT_EQ(radiotap_strip(f.data(), f.size()), c.off) << c.hdr << "/" << c.len;
    }

    // The term is added before enabling so its "curr event" lines are caught; take_events then
    // drops anything logged earlier.
    ASSERT_EQ(AddOutputTerm("led_events", keep_events), OPRT_OK);
    take_events();
    EXPECT_EQ(hwl_wf_sniffer_set(TRUE, nullptr), OPRT_INVALID_PARM);
    ASSERT_EQ(hwl_wf_sniffer_set(TRUE, ignore_frame), OPRT_OK);
    ASSERT_EQ(hwl_wf_sniffer_set(TRUE, ignore_frame), OPRT_OK); // already on: nothing more
    EXPECT_EQ(take_events(), "1 ") << "configuration started, once";
    EXPECT_EQ(St().LedStatus.load(), 3);
    const PLAT_ARGV monitor = {"iwconfig", "wlan0", "mode", "Monitor"};
    const auto h = plat_shell_history();
    // Monitor mode is set once although enable was called twice.
    EXPECT_EQ(std::count(h.begin(), h.end(), monitor), 1);
    ASSERT_EQ(hwl_wf_sniffer_set(FALSE, nullptr), OPRT_OK);
    ASSERT_EQ(hwl_wf_sniffer_set(FALSE, nullptr), OPRT_OK);
    EXPECT_TRUE(ran({"iwconfig", "wlan0", "mode", "Managed"}));
    // The next station connect pauses once after a disable.
    St().ConnectType = 1;
    g_slept_ms = 0;
    ASSERT_EQ(hwl_wf_station_connect("x", "password1"), OPRT_OK);
    EXPECT_EQ(g_slept_ms, 3000u);
    EXPECT_EQ(take_events(), "2 3 ") << "configuration received, then connecting";
    g_slept_ms = 0;
    ASSERT_EQ(hwl_wf_station_connect("x", "password1"), OPRT_OK);
    EXPECT_EQ(g_slept_ms, 2000u);
    EXPECT_EQ(take_events(), "3 ");
    DelOutputTerm("led_events");
}

} // namespace

namespace
{

TEST_F(NetService, ToolReadings)
{
    // Mode comes from the "Mode:" word, matched regardless of case (monitor), and empty output
    // means station; RSSI is 0 unless a signal level is shown, with -30 dBm read as 98.
    const struct {
        const char* iwconfig;
        WF_WK_MD_E mode;
        SCHAR_T rssi;
    } cases[] = {
        {"wlan0  IEEE 802.11  Mode:Master  Frequency:2.412 GHz\n", WWM_SOFTAP, 0},
        {"wlan0  Mode:monitor\n", WWM_SNIFFER, 0},
        {"wlan0  ESSID:\"x\"  Mode:Managed\n  Link Quality=70/70  Signal level=-30 dBm\n", WWM_STATION, 98},
        {"", WWM_STATION, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iwconfig);
        plat_shell_script({"iwconfig", "wlan0"}, c.iwconfig);
        WF_WK_MD_E mode = WWM_LOWPOWER;
        ASSERT_EQ(hwl_wf_wk_mode_get(&mode), OPRT_OK);
        EXPECT_EQ(mode, c.mode);
        SCHAR_T rssi = -1;
        ASSERT_EQ(hwl_wf_station_get_conn_ap_rssi(&rssi), OPRT_OK);
        EXPECT_EQ(rssi, c.rssi);
    }
    // While wired the RSSI is 100, even though the scripted iwconfig output now gives 0.
    St().ConnectType = 1;
    SCHAR_T rssi = 0;
    ASSERT_EQ(hwl_wf_station_get_conn_ap_rssi(&rssi), OPRT_OK);
    EXPECT_EQ(rssi, 100);

    // Channel: read from the tool, else the one last set.
    BYTE_T ch = 0;
    ASSERT_EQ(hwl_wf_set_cur_channel(9), OPRT_OK);
    EXPECT_TRUE(ran({"iwconfig", "wlan0", "channel", "9"}));
    // No iwlist output is scripted yet, so the channel falls back to the 9 just set; once
    // scripted, the "(Channel 6)" reading wins.
    ASSERT_EQ(hwl_wf_get_cur_channel(&ch), OPRT_OK);
    EXPECT_EQ(ch, 9);
    plat_shell_script({"iwlist", "wlan0", "channel"},
                      "wlan0  14 channels\n  Current Frequency:2.437 GHz (Channel 6)\n");
    ASSERT_EQ(hwl_wf_get_cur_channel(&ch), OPRT_OK);
    EXPECT_EQ(ch, 6);

    // MAC: Wi-Fi mode keeps bytes 4 and 5 for the access point's name.
    St().ConnectType = 0;
    plat_shell_script({"ifconfig", "wlan0"}, "wlan0  Link encap:Ethernet  HWaddr 02:11:22:33:A4:B5\n");
    NW_MAC_S mac{};
    ASSERT_EQ(hwl_wf_get_mac(WF_STATION, &mac), OPRT_OK);
    EXPECT_EQ(mac.mac[0], 0x02);
    EXPECT_EQ(St().DeviceState.WifiSSID[0], 0xA4);
    EXPECT_EQ(St().DeviceState.WifiSSID[1], 0xB5);
    // An HWaddr of only two bytes fails with OPRT_COM_ERROR.
    plat_shell_script({"ifconfig", "wlan0"}, "wlan0  Link encap:Ethernet  HWaddr 02:11\n");
    EXPECT_EQ(hwl_wf_get_mac(WF_STATION, &mac), OPRT_COM_ERROR);

    // Scan through the hook: shared list, exact match only.
    plat_shell_script({"iwlist", "wlan0", "scan"},
                      "Cell 01 - Address: 02:00:00:00:00:01\n ESSID:\"Office-5G\"\n"
                      "Cell 02 - Address: 02:00:00:00:00:02\n ESSID:\"Office\"\n");
    AP_IF_S* list = nullptr;
    UINT_T n = 0;
    ASSERT_EQ(hwl_wf_all_ap_scan(&list, &n), OPRT_OK);
    EXPECT_EQ(n, 2u);
    AP_IF_S* ap = nullptr;
    ASSERT_EQ(hwl_wf_assign_ap_scan("Office", &ap), OPRT_OK);
    // The match is the second cell, whose address ends in 02, not "Office-5G".
    EXPECT_EQ(ap->bssid[5], 2);
    // A prefix does not match, and on failure the out pointer is left null.
    EXPECT_EQ(hwl_wf_assign_ap_scan("Offi", &ap), OPRT_COM_ERROR);
    EXPECT_EQ(ap, nullptr);
}

} // namespace
