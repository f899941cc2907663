/*
 * Holds the network service's shared state in one function-local static and runs the network
 * thread over it. NetStatusDetStart starts the thread, which waits 10 s and then runs
 * NetStatusDetPass every 3 s. Each pass first runs any Wi-Fi start left by NetRequestWifiStart,
 * then counts passes in which the wired carrier disagrees with ConnectType and switches link once
 * the count passes NET_SWITCH_PASSES. Waits and the carrier read go through the seams, so tests
 * can replace them. The station credentials and the access point's SSID are kept under lock for
 * the Wi-Fi hooks, and NetStatusDetStop sets stopping and wakes the thread's wait.
 */
#include "app/net/net_service.h"

#include "app/controller/app_state.h"
#include "app/net/net_link.h"
#include "app/net/wifi_files.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sys_calls.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"
#include "platform/thread_name.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace
{

// SaveWifiInfo cuts longer credentials to this length.
constexpr size_t kCredMax = 127;

// lock guards the three strings and the seams. pending_start is atomic, so a request never blocks.
// run_lock guards stopping and the thread handle, and run_cv wakes the thread's waits.
struct NetService {
    std::mutex lock; // the strings and the seams
    std::string sta_ssid;
    std::string sta_pwd;
    std::string ap_ssid;
    NET_SEAMS_S seams{};
    // 0 means no request; otherwise it holds the requested WifiMode. A pass starts the station for
    // 2 and the access point for 3, and takes and drops any other value.
    std::atomic<INT_T> pending_start{0};
    // Network thread.
    std::mutex run_lock;
    std::condition_variable run_cv;
    bool stopping = false;
    std::thread thread;
};

NetService& svc()
{
    static NetService s;
    return s;
}

// Null entries are filled with the real functions on every read, so the returned copy can always
// be called without holding lock.
NET_SEAMS_S seams()
{
    NetService& s = svc();
    std::lock_guard<std::mutex> guard(s.lock);
    NET_SEAMS_S out = s.seams;
    if (out.sleep_ms == nullptr) {
        out.sleep_ms = SystemSleep;
    }
    if (out.wired_link == nullptr) {
        out.wired_link = hwl_bnw_station_conn;
    }
    return out;
}

// The thread's own waits end early on stop.
bool thread_wait_ms(UINT_T ms)
{
    NetService& s = svc();
    NET_SEAMS_S cur = seams();
    // A test sleep seam returns whenever it likes, so stopping is checked only after it. With the
    // real sleep, the condition-variable wait ends as soon as NetStatusDetStop notifies.
    if (cur.sleep_ms != SystemSleep) {
        cur.sleep_ms(ms);
        std::lock_guard<std::mutex> guard(s.run_lock);
        return !s.stopping;
    }
    std::unique_lock<std::mutex> guard(s.run_lock);
    // wait_for with a predicate returns true when stopping became true. The result is therefore
    // inverted: true means the full wait passed and the thread may go on.
    return !s.run_cv.wait_for(guard, std::chrono::milliseconds(ms), [&s] { return s.stopping; });
}

// Stops the supplicant, the radio and every udhcpc, then marks wired as the link (ConnectType 1)
// and writes the switch marker between two 2 s pauses.
void to_wired(APP_STATE_S* st)
{
    PR_NOTICE("Change to Wired");
    NetExec({"killall", "wpa_supplicant"});
    NetExec({"ifconfig", "wlan0", "down"});
    NetExec({"killall", "udhcpc"});
    NetSleepMs(2000);
    st->ConnectType = 1;
    NetMarkChange();
    NetSleepMs(2000);
    st->LedStatus = 1;
}

// Leaves the access point for the wired link by stopping hostapd, the radio and the DHCP server.
// ConnectType is not changed here.
void ap_to_wired()
{
    PR_NOTICE("Change to Wired");
    NetExec({"killall", "hostapd"});
    NetExec({"ifconfig", "wlan0", "down"});
    NetExec({"killall", "udhcpd"});
    NetMarkChange();
    NetSleepMs(2000);
}

void to_wifi(APP_STATE_S* st)
{
    // Outside station mode there is nothing to reconnect, so only the state flips back to Wi-Fi.
    if (st->WifiMode != 2) {
        st->ConnectType = 0;
        st->LedStatus = 1;
        return;
    }
    const std::string ssid = NetStaSsid();
    PR_NOTICE("Change to Wifi %s", log_esc(ssid.c_str()).s);
    NetExec({"killall", "udhcpc"});
    NetExec({"killall", "wpa_supplicant"});
    NetSleepMs(2000);
    // With no stored SSID, the marker and the pause are done here. With one, LoadWifiInfo does the
    // same and sets ConnectType 0.
    if (ssid.empty()) {
        NetMarkChange();
        NetSleepMs(4000);
        st->ConnectType = 0;
        st->LedStatus = 1;
    } else {
        LoadWifiInfo();
    }
}

} // namespace

VOID_T NetSetSeams(const NET_SEAMS_S* s)
{
    NetService& n = svc();
    std::lock_guard<std::mutex> guard(n.lock);
    // A null pointer clears every entry, which seams() then reads as the real functions.
    n.seams = s == nullptr ? NET_SEAMS_S{} : *s;
}

VOID_T NetSleepMs(UINT_T ms)
{
    seams().sleep_ms(ms);
}

INT_T NetWiredLink(VOID_T)
{
    return seams().wired_link();
}

INT_T NetExec(const std::vector<std::string>& argv, std::string* output, BOOL_T background)
{
    PR_DEBUG("Exec Cmd:%s ", log_esc(plat_shell_text(argv).c_str()).s);
    // A background run returns whatever plat_shell_spawn returns, and no output is collected.
    return background ? plat_shell_spawn(argv) : plat_shell_run(argv, output);
}

VOID_T SaveWifiInfo(const CHAR_T* ssid, const CHAR_T* passwd)
{
    NetService& s = svc();
    std::lock_guard<std::mutex> guard(s.lock);
    // A null pointer stores an empty string.
    s.sta_ssid = std::string(ssid == nullptr ? "" : ssid).substr(0, kCredMax);
    s.sta_pwd = std::string(passwd == nullptr ? "" : passwd).substr(0, kCredMax);
}

std::string NetStaSsid(VOID_T)
{
    NetService& s = svc();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.sta_ssid;
}

std::string NetStaPwd(VOID_T)
{
    NetService& s = svc();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.sta_pwd;
}

VOID_T NetSetApSsid(std::string_view ssid)
{
    NetService& s = svc();
    std::lock_guard<std::mutex> guard(s.lock);
    // Longer SSIDs are cut to 32 bytes, not refused.
    s.ap_ssid = std::string(ssid.substr(0, 32));
}

INT_T GetWifiConnectStatus(VOID_T)
{
    std::string out;
    if (NetExec({"iwconfig", "wlan0"}, &out) < 0) {
        PR_ERR("WIFI Get Mode Fail. Force Set Station ");
        return 0;
    }
    // "ESSID:off/any" (and a bare "ESSID:") show an unassociated radio.
    const size_t at = out.find("ESSID:\"");
    if (at == std::string::npos) {
        return 0;
    }
    // 7 skips the characters of ESSID:" so start is the first SSID byte; for ESSID:"home" the SSID
    // runs from start to the next quote.
    const size_t start = at + 7;
    const size_t end = out.find('"', start);
    // An empty quoted ESSID (ESSID:"") also counts as unassociated.
    if (end == std::string::npos || end == start) {
        return 0;
    }
    PR_DEBUG("ESSID: %s", log_esc(out.substr(start, end - start).c_str()).s);
    return 1;
}

VOID_T NetMarkChange(VOID_T)
{
    // Only the file's existence matters; "w" creates it or empties it.
    FILE* f = plat_fopen(NET_CHANGE_MARKER, "w");
    if (f == nullptr) {
        PR_ERR("cannot create %s", NET_CHANGE_MARKER);
        return;
    }
    std::fclose(f);
}

VOID_T LoadWifiInfo(VOID_T)
{
    // Without a stored SSID nothing changes, so a station start before any credentials leaves the
    // link as it is.
    if (NetStaSsid().empty()) {
        return;
    }
    NetMarkChange();
    NetSleepMs(4000);
    RAVU_APP_State()->ConnectType = 0;
}

VOID_T StartSTA(VOID_T)
{
    LoadWifiInfo();
}

INT_T NetApBringUp(std::string_view ssid, INT_T channel)
{
    std::string hostapd;
    if (wifi_hostapd_conf_text(ssid, channel, &hostapd) != 0 ||
        wifi_write_conf(HOSTAPD_CONF_PATH, hostapd) != 0 ||
        wifi_write_conf(UDHCPD_CONF_PATH, wifi_udhcpd_conf_text()) != 0) {
        return -1;
    }
    // All configuration files are written before any command runs, so a refused SSID starts
    // nothing. The DHCP server and hostapd run in the background, and hostapd is unpacked from the
    // tarball just before it starts.
    NetExec({"ifconfig", "wlan0", wifi_ap_ip()});
    NetExec({"udhcpd", plat_device_path(UDHCPD_CONF_PATH)}, nullptr, TRUE);
    NetExec({"tar", "-C", plat_device_path("/"), "-zxf", plat_device_path("/hostapd.tar.gz")});
    NetExec({plat_device_path("/hostapd"), plat_device_path(HOSTAPD_CONF_PATH)}, nullptr, TRUE);
    RAVU_APP_State()->WifiMode = 3;
    return 0;
}

INT_T StartAP(VOID_T)
{
    std::string ssid;
    {
        NetService& s = svc();
        std::lock_guard<std::mutex> guard(s.lock);
        ssid = s.ap_ssid;
    }
    // Channel 1 is written to hostapd's file as is.
    return NetApBringUp(ssid, 1);
}

VOID_T NetStatusDetPass(INT_T* count)
{
    APP_STATE_S* st = RAVU_APP_State();
    // NetDetlock is held for the whole pass, requested start included. The station connect hook
    // takes the same lock, so it never interleaves with a switch.
    std::lock_guard<std::mutex> guard(st->NetDetlock);
    // exchange takes the request and clears it at once. Each request therefore runs once, and one
    // made during the pass waits for the next pass.
    const INT_T want = svc().pending_start.exchange(0);
    if (want == 2) {
        StartSTA();
    } else if (want == 3) {
        (void)StartAP();
    }
    // Any reading other than 1, whether 0 or -1, is handled as no carrier.
    if (seams().wired_link() == 1) {
        PR_DEBUG("Wired Connect %d %d %d", *count, static_cast<int>(st->WifiMode),
                 static_cast<int>(st->ConnectType));
        if (st->ConnectType == 1) {
            *count = 0;
        } else if (st->WifiMode == 2) {
            // With NET_SWITCH_PASSES 4, count goes 1, 2, 3, 4, 5, so the switch happens on the
            // fifth pass in a row that sees the cable while in station mode. At the 3 s period
            // that is about 15 s.
            if (++*count > NET_SWITCH_PASSES) {
                to_wired(st);
                *count = 0; // the way back needs its own five passes
            }
        } else if (st->WifiMode == 3 && GetWifiConnectStatus() == 1) {
            // In access-point mode only passes where iwconfig shows an ESSID count; the others
            // leave count as it is.
            if (++*count > NET_SWITCH_PASSES) {
                ap_to_wired();
                *count = 0;
            }
        }
        return;
    }
    PR_DEBUG("Wired Disconnect %d", *count);
    // Without a carrier while wired, the fifth pass in a row returns to Wi-Fi through to_wifi.
    if (st->ConnectType == 0) {
        *count = 0;
    } else if (++*count > NET_SWITCH_PASSES) {
        to_wifi(st);
        *count = 0;
    }
}

INT_T NetStatusDetStart(VOID_T)
{
    NetService& s = svc();
    std::lock_guard<std::mutex> guard(s.run_lock);
    if (s.thread.joinable()) {
        return -1;
    }
    // Reset here so a start after NetStatusDetStop runs again. run_lock stays held while the
    // thread is created, so the new thread's first wait sees this value.
    s.stopping = false;
    s.thread = std::thread([] {
        plat_thread_name("net_service");
        // A stop during the first 10 s ends the thread before any pass.
        if (!thread_wait_ms(10000)) {
            return;
        }
        INT_T count = 0;
        // The do-while runs a pass before each 3 s wait, so a stop ends the thread only after the
        // pass in progress.
        do {
            NetStatusDetPass(&count);
        } while (thread_wait_ms(3000));
    });
    return 0;
}

VOID_T NetStatusDetStop(VOID_T)
{
    NetService& s = svc();
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(s.run_lock);
        s.stopping = true;
        // Moving the handle out under the lock leaves s.thread empty, so a later start is allowed.
        // The join happens outside run_lock, which the thread's waits need.
        t = std::move(s.thread);
    }
    // The wait's predicate reads stopping under run_lock, so the wake-up is not lost even if the
    // thread was not yet waiting.
    s.run_cv.notify_all();
    if (t.joinable()) {
        t.join();
    }
}

VOID_T NetRequestWifiStart(BYTE_T wifi_mode)
{
    // Overwrites any request not yet taken, so only the latest one runs.
    svc().pending_start = wifi_mode;
}

VOID_T NetServiceReset(VOID_T)
{
    // The thread is stopped first, so no pass reads the seams or the strings while they are
    // cleared.
    NetStatusDetStop();
    NetSetSeams(nullptr);
    NetService& s = svc();
    s.pending_start = 0;
    std::lock_guard<std::mutex> guard(s.lock);
    s.sta_ssid.clear();
    s.sta_pwd.clear();
    s.ap_ssid.clear();
}
