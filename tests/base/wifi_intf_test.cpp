// The forwarding layer against a recording fake radio: the hardware functions
// below stand in for the application's.
#include "base/net/wifi_intf.h"

#include "base/net/wifi_hwl_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Records each hook call as text, returns the shared result, and tracks whether the hooks for
// scans and mode sets ever ran at the same time.
struct FakeRadio {
    std::mutex lock;
    std::vector<std::string> calls;
    WF_WK_MD_E mode = WWM_STATION;
    OPERATE_RET result = 0; // what every hook returns
    AP_IF_S ap{};
    // Counts how many serialised hooks are running. If it is already nonzero on entry, two
    // overlapped, and the 200 µs sleep widens the window in which that can happen.
    std::atomic<int> in_mode_op{0};
    std::atomic<bool> overlapped{false};

    void record(const std::string& c)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
    // Swapping the list out empties it, so each check sees only the calls made since the previous
    // take.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // Notes whether two serialised operations ever ran at once.
    void serialised_op()
    {
        if (in_mode_op.fetch_add(1) != 0) {
            overlapped = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        in_mode_op.fetch_sub(1);
    }
};

// The hooks are free functions with fixed signatures and no context argument, so they share this
// single global.
FakeRadio g_radio;

// Declared here so the hooks can name a callback. It is defined after sniff_a and sniff_b, which
// it compares against.
std::string cb_name(SNIFFER_CALLBACK cb);

} // namespace

// Fills the outputs even when result is nonzero, so the forwarding test can see outputs passed
// through on failure.
OPERATE_RET hwl_wf_all_ap_scan(AP_IF_S** ap_ary, UINT_T* num)
{
    g_radio.serialised_op();
    g_radio.record("all_ap_scan");
    *ap_ary = &g_radio.ap;
    *num = 1;
    return g_radio.result;
}
OPERATE_RET hwl_wf_assign_ap_scan(const CHAR_T* ssid, AP_IF_S** ap)
{
    g_radio.serialised_op();
    g_radio.record(std::string("assign_ap_scan ") + ssid);
    *ap = &g_radio.ap;
    return g_radio.result;
}
OPERATE_RET hwl_wf_release_ap(AP_IF_S*)
{
    g_radio.record("release_ap");
    return g_radio.result;
}
OPERATE_RET hwl_wf_set_cur_channel(const BYTE_T chan)
{
    g_radio.record("set_cur_channel " + std::to_string(chan));
    return g_radio.result;
}
OPERATE_RET hwl_wf_get_cur_channel(BYTE_T* chan)
{
    g_radio.record("get_cur_channel");
    *chan = 6;
    return g_radio.result;
}
OPERATE_RET hwl_wf_sniffer_set(const BOOL_T en, const SNIFFER_CALLBACK cb)
{
    g_radio.record("sniffer_set " + std::to_string(en) + " " + cb_name(cb));
    return g_radio.result;
}
OPERATE_RET hwl_wf_get_ip(const WF_IF_E wf, NW_IP_S*)
{
    g_radio.record("get_ip " + std::to_string(wf));
    return g_radio.result;
}
OPERATE_RET hwl_wf_get_mac(const WF_IF_E wf, NW_MAC_S*)
{
    g_radio.record("get_mac " + std::to_string(wf));
    return g_radio.result;
}
OPERATE_RET hwl_wf_set_mac(const WF_IF_E wf, const NW_MAC_S*)
{
    g_radio.record("set_mac " + std::to_string(wf));
    return g_radio.result;
}
OPERATE_RET hwl_wf_wk_mode_set(const WF_WK_MD_E mode)
{
    g_radio.serialised_op();
    g_radio.record("wk_mode_set " + std::to_string(mode));
    // The lock is taken only after record returns, because record locks the same mutex itself.
    std::lock_guard<std::mutex> g(g_radio.lock);
    g_radio.mode = mode;
    return g_radio.result;
}
OPERATE_RET hwl_wf_wk_mode_get(WF_WK_MD_E* mode)
{
    g_radio.record("wk_mode_get");
    std::lock_guard<std::mutex> g(g_radio.lock);
    *mode = g_radio.mode;
    // Always returns 0, which is why the forwarding test expects 0 from wf_wk_mode_get while every
    // other hook returns -1.
    return 0;
}
OPERATE_RET hwl_wf_station_connect(const CHAR_T* ssid, const CHAR_T*)
{
    g_radio.record(std::string("station_connect ") + (ssid != nullptr ? ssid : "(null)"));
    return g_radio.result;
}
OPERATE_RET hwl_wf_station_disconnect(VOID_T)
{
    g_radio.record("station_disconnect");
    return g_radio.result;
}
OPERATE_RET hwl_wf_station_get_conn_ap_rssi(SCHAR_T* rssi)
{
    g_radio.record("get_conn_ap_rssi");
    *rssi = 80;
    return g_radio.result;
}
OPERATE_RET hwl_wf_station_stat_get(WF_STATION_STAT_E* stat)
{
    g_radio.record("station_stat_get");
    *stat = WSS_GOT_IP;
    return g_radio.result;
}
OPERATE_RET hwl_wf_ap_start(const WF_AP_CFG_IF_S*)
{
    g_radio.record("ap_start");
    return g_radio.result;
}
OPERATE_RET hwl_wf_ap_stop(VOID_T)
{
    g_radio.record("ap_stop");
    return g_radio.result;
}
OPERATE_RET hwl_wf_set_country_code(const CHAR_T* code)
{
    g_radio.record(std::string("set_country_code ") + code);
    return g_radio.result;
}

namespace
{

VOID_T sniff_a(const BYTE_T*, const USHORT_T) {}
VOID_T sniff_b(const BYTE_T*, const USHORT_T) {}

// Turns the callback into a stable label for the call log: "A", "B", "null", or "?" for any other
// callback.
std::string cb_name(SNIFFER_CALLBACK cb)
{
    if (cb == nullptr) {
        return "null";
    }
    return cb == sniff_a ? "A" : (cb == sniff_b ? "B" : "?");
}

using Calls = std::vector<std::string>;

class WifiIntf : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_radio.result = 0;
        g_radio.mode = WWM_STATION;
        // Start from a known remembered callback.
        wf_sniffer_set(TRUE, sniff_a);
        g_radio.take();
    }
    void TearDown() override { g_radio.result = 0; }
};

TEST_F(WifiIntf, NullArgumentsAreRefusedWithoutReachingTheRadio)
{
    AP_IF_S* ap = nullptr;
    UINT_T num = 0;
    const struct {
        const char* op;
        OPERATE_RET (*call)(AP_IF_S** ap, UINT_T* num);
    } ops[] = {
        {"all_ap_scan ary", [](AP_IF_S**, UINT_T* n) { return wf_all_ap_scan(nullptr, n); }},
        {"all_ap_scan num", [](AP_IF_S** a, UINT_T*) { return wf_all_ap_scan(a, nullptr); }},
        {"assign_ap_scan ssid", [](AP_IF_S** a, UINT_T*) { return wf_assign_ap_scan(nullptr, a); }},
        {"assign_ap_scan ap", [](AP_IF_S**, UINT_T*) { return wf_assign_ap_scan("net", nullptr); }},
        {"release_ap", [](AP_IF_S**, UINT_T*) { return wf_release_ap(nullptr); }},
        {"get_cur_channel", [](AP_IF_S**, UINT_T*) { return wf_get_cur_channel(nullptr); }},
        {"get_ip", [](AP_IF_S**, UINT_T*) { return wf_get_ip(WF_STATION, nullptr); }},
        {"get_mac", [](AP_IF_S**, UINT_T*) { return wf_get_mac(WF_AP, nullptr); }},
        {"set_mac", [](AP_IF_S**, UINT_T*) { return wf_set_mac(WF_STATION, nullptr); }},
        {"wk_mode_get", [](AP_IF_S**, UINT_T*) { return wf_wk_mode_get(nullptr); }},
        {"get_conn_ap_rssi", [](AP_IF_S**, UINT_T*) { return wf_station_get_conn_ap_rssi(nullptr); }},
        {"station_stat_get", [](AP_IF_S**, UINT_T*) { return wf_station_stat_get(nullptr); }},
        {"ap_start", [](AP_IF_S**, UINT_T*) { return wf_ap_start(nullptr); }},
    };
    for (const auto& op : ops) {
        // Each null output is refused with -2, and the call log must stay empty.
        EXPECT_EQ(op.call(&ap, &num), -2) << op.op;
        EXPECT_EQ(g_radio.take(), Calls{}) << op.op;
    }
}

TEST_F(WifiIntf, EveryOperationForwardsItsArgumentsAndResult)
{
    AP_IF_S* ap = nullptr;
    UINT_T num = 0;
    BYTE_T chan = 0;
    NW_IP_S ip{};
    NW_MAC_S mac{};
    WF_WK_MD_E mode = WWM_LOWPOWER;
    SCHAR_T rssi = 0;
    WF_STATION_STAT_E stat = WSS_IDLE;
    WF_AP_CFG_IF_S cfg{};

    g_radio.result = -1;
    // With every hook returning -1, each result must come back unchanged while the outputs the
    // fake wrote still reach the caller.
    EXPECT_EQ(wf_all_ap_scan(&ap, &num), -1);
    EXPECT_EQ(num, 1u);
    EXPECT_EQ(wf_release_ap(ap), -1);
    EXPECT_EQ(wf_set_cur_channel(11), -1);
    EXPECT_EQ(wf_get_cur_channel(&chan), -1);
    EXPECT_EQ(chan, 6);
    EXPECT_EQ(wf_get_ip(WF_AP, &ip), -1);
    EXPECT_EQ(wf_get_mac(WF_STATION, &mac), -1);
    EXPECT_EQ(wf_set_mac(WF_AP, &mac), -1);
    EXPECT_EQ(wf_wk_mode_set(WWM_SOFTAP), -1);
    EXPECT_EQ(wf_wk_mode_get(&mode), 0);
    // The fake stored SOFTAP even though its set returned -1, and the get reads that stored value.
    EXPECT_EQ(mode, WWM_SOFTAP);
    EXPECT_EQ(wf_station_connect("home", "secret"), -1);
    EXPECT_EQ(wf_station_disconnect(), -1);
    EXPECT_EQ(wf_station_get_conn_ap_rssi(&rssi), -1);
    EXPECT_EQ(rssi, 80);
    EXPECT_EQ(wf_station_stat_get(&stat), -1);
    EXPECT_EQ(stat, WSS_GOT_IP);
    EXPECT_EQ(wf_ap_start(&cfg), -1);
    EXPECT_EQ(wf_ap_stop(), -1);
    EXPECT_EQ(wf_set_country_code("CN"), -1);
    // Enum values appear as numbers: WF_AP is 1, WF_STATION is 0, and WWM_SOFTAP is 3.
    EXPECT_EQ(g_radio.take(), (Calls{"all_ap_scan", "release_ap", "set_cur_channel 11", "get_cur_channel",
                                     "get_ip 1", "get_mac 0", "set_mac 1", "wk_mode_set 3", "wk_mode_get",
                                     "station_connect home", "station_disconnect", "get_conn_ap_rssi",
                                     "station_stat_get", "ap_start", "ap_stop", "set_country_code CN"}));
}

TEST_F(WifiIntf, ScanFromSnifferModeReturnsToSniffingWithTheSameCallback)
{
    g_radio.mode = WWM_SNIFFER;
    AP_IF_S* ap = nullptr;
    g_radio.result = -1; // the scan's result comes back whatever the restore does
    EXPECT_EQ(wf_assign_ap_scan("home", &ap), -1);
    EXPECT_EQ(ap, &g_radio.ap);
    // From sniffing, the layer turns sniffing off, switches to mode 2, scans, returns to mode 1
    // (sniffer) and turns sniffing back on with the remembered sniff_a.
    EXPECT_EQ(g_radio.take(), (Calls{"wk_mode_get", "sniffer_set 0 null", "wk_mode_set 2",
                                     "assign_ap_scan home", "wk_mode_set 1", "sniffer_set 1 A"}));
    EXPECT_EQ(g_radio.mode, WWM_SNIFFER);
}

TEST_F(WifiIntf, ScanFromOtherModes)
{
    const struct {
        WF_WK_MD_E mode;
        Calls calls;
    } cases[] = {
        {WWM_LOWPOWER, {"wk_mode_get", "wk_mode_set 2", "assign_ap_scan net", "wk_mode_set 0"}},
        {WWM_STATION, {"wk_mode_get", "assign_ap_scan net"}},
        {WWM_SOFTAP, {"wk_mode_get", "assign_ap_scan net"}},
    };
    for (const auto& c : cases) {
        g_radio.mode = c.mode;
        AP_IF_S* ap = nullptr;
        EXPECT_EQ(wf_assign_ap_scan("net", &ap), 0);
        EXPECT_EQ(g_radio.take(), c.calls) << c.mode;
        EXPECT_EQ(g_radio.mode, c.mode);
    }
}

TEST_F(WifiIntf, FailedSnifferSetKeepsThePreviousCallback)
{
    g_radio.result = -1;
    EXPECT_EQ(wf_sniffer_set(TRUE, sniff_b), -1);
    g_radio.result = 0;
    g_radio.mode = WWM_SNIFFER;
    AP_IF_S* ap = nullptr;
    g_radio.take();
    EXPECT_EQ(wf_assign_ap_scan("net", &ap), 0);
    // The set that failed left sniff_a remembered, so the restore after the scan still names A.
    EXPECT_EQ(g_radio.take().back(), "sniffer_set 1 A");

    // A successful one replaces it.
    EXPECT_EQ(wf_sniffer_set(TRUE, sniff_b), 0);
    g_radio.take();
    EXPECT_EQ(wf_assign_ap_scan("net", &ap), 0);
    EXPECT_EQ(g_radio.take().back(), "sniffer_set 1 B");
}

TEST_F(WifiIntf, SnifferModeWithoutCallbackIsNotReenabledWithAnEmptyOne)
{
    // Sniffing switched off, then the mode set on its own (the first half of an enable).
    ASSERT_EQ(wf_sniffer_set(FALSE, nullptr), 0);
    g_radio.mode = WWM_SNIFFER;
    g_radio.take();
    AP_IF_S* ap = nullptr;
    EXPECT_EQ(wf_assign_ap_scan("net", &ap), 0);
    // With no callback remembered, the restore sets mode 1 again but leaves out the sniffer_set
    // call.
    EXPECT_EQ(g_radio.take(), (Calls{"wk_mode_get", "sniffer_set 0 null", "wk_mode_set 2",
                                     "assign_ap_scan net", "wk_mode_set 1"}));
}

// A separate suite name that reuses WifiIntf's SetUp and TearDown.
class WifiIntfConcurrency : public WifiIntf
{
};

TEST_F(WifiIntfConcurrency, ScansAndModeChangesNeverOverlap)
{
    g_radio.overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 40; ++i) {
                AP_IF_S* ap = nullptr;
                UINT_T num = 0;
                // Four threads make 40 calls each, rotating through assign scan, all-AP scan and
                // mode set by (t + i) % 3. overlapped stays false only if the layer runs these one
                // at a time.
                switch ((t + i) % 3) {
                case 0:
                    wf_assign_ap_scan("net", &ap);
                    break;
                case 1:
                    wf_all_ap_scan(&ap, &num);
                    break;
                default:
                    wf_wk_mode_set(i % 2 == 0 ? WWM_SNIFFER : WWM_STATION);
                    break;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(g_radio.overlapped);
    // Discards the calls these threads recorded.
    g_radio.take();
}

} // namespace
