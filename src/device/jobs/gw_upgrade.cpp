// The one running firmware download: its thread, progress and HMAC check.
#include "device/jobs/gw_upgrade.h"
#include "device/jobs/gw_upgrade_memory.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/thread_mgr.h"
#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"
#include "base/util/download_percent.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/api/gw_file_download.h"
#include "device/mqc/mqc_app.h"
#include "device_core/dev_cntl.h"
#include "device_core/upgrade_state.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/statvfs.h>

// State of one download, owned by ctl().running from gw_start_upgrade until upgrade_thread
// finishes. The progress timer and the download thread both read it through raw pointers.
struct UPGRADE_MGR_S {
    BOOL_T upload_upgrade_percent = FALSE;
    GET_FILE_DATA_CB get_file_cb = nullptr;
    UPGRADE_NOTIFY_CB upgrd_nofity_cb = nullptr;
    VOID_T* pri_data = nullptr;
    THRD_HANDLE upgrade_thrd = nullptr;
    THRD_PARAM_S thrd_param = {3072, 2, "gw_upgrade_func"};
    FW_UG_S fw = {};
    CHAR_T dev_id[GW_ID_LEN + 1] = {};
    UINT_T download_buf_size = 0;
    TIMER_ID mqc_upd_progess_timer = 0;
    bool timer_made = false;
    // Written by take_block on the download thread and read by the timer callback, hence atomic.
    std::atomic<UINT_T> download_percent{0};
    // With last_line_percent, throttles the progress log lines and reports made from take_block.
    SYS_TICK_T last_line_ms = 0;
    UINT_T last_line_percent = 0;
    bool answered = false; // the host's first bytes of the image arrived
};

namespace
{

// Percent reported while downloading never goes above this. A block that ends the file still shows
// 98.
constexpr UINT_T kMaxPercent = 98;
constexpr TIME_MS kProgressMs = 2000;
// A line is written when 5 s have passed or the percent moved 30 points. For example, going from
// 10 to 40 within one second writes a line.
constexpr SYS_TICK_T kLineMs = 5000;
constexpr UINT_T kLineStep = 30;

struct UPGRADE_CTL_S {
    // Held through the whole of gw_start_upgrade, so upgrade_thread cannot clear the upgrade
    // pointer before start has set it.
    std::mutex m; // guards running, image_dir and the control block's upgrade pointer
    std::unique_ptr<UPGRADE_MGR_S> running;
    std::string image_dir;
};

UPGRADE_CTL_S& ctl()
{
    static UPGRADE_CTL_S c;
    return c;
}

const CHAR_T* dev_id_or_null(const UPGRADE_MGR_S& u)
{
    return u.dev_id[0] != '\0' ? u.dev_id : nullptr;
}

BYTE_T cloud_tp(const UPGRADE_MGR_S& u)
{
    return static_cast<BYTE_T>(get_cloud_dev_tpye(u.fw.tp));
}

OPERATE_RET report_status(const UPGRADE_MGR_S& u, INT_T status)
{
    return u.dev_id[0] != '\0' ? http_dev_update_upgd_stat_v41(u.dev_id, cloud_tp(u), status)
                               : http_gw_update_upgrade_status_v41(cloud_tp(u), status);
}

VOID_T progress_timer_cb(TIMER_ID, void* arg)
{
    auto* u = static_cast<UPGRADE_MGR_S*>(arg);
    if (!u->upload_upgrade_percent) {
        return;
    }
    const UINT_T percent = u->download_percent;
    PR_DEBUG("mqtt report download percent:%d", percent);
    const OPERATE_RET rc = mqc_upgd_progress_rept_v41(percent, dev_id_or_null(*u), cloud_tp(*u));
    if (rc != OPRT_OK) {
        PR_ERR("mqc_upgd_progress_rept_v41 err:%d", rc);
    }
}

// Called by the downloader for each block. It records progress, then returns the application's own
// result for the block.
INT_T take_block(VOID_T* priv, UINT_T total_len, UINT_T offset, BYTE_T* buf, UINT_T len, UINT_T* remain)
{
    auto* u = static_cast<UPGRADE_MGR_S*>(priv);
    if (!u->answered) {
        // The host answered with the image: from here the device is
        // upgrading (the MQTT channel takes no commands) until the end.
        u->answered = true;
        // Only the gateway's own image changes the device-wide upgrade state; a sub-device's
        // download does not.
        if (u->dev_id[0] == '\0') {
            upgrade_state_image_arriving();
        }
    }
    const UINT_T percent = gw_upgrade_percent(offset, total_len);
    u->download_percent = percent;
    const SYS_TICK_T now = uni_time_get_posix_ms();
    // Absolute difference, so a percent moving in either direction counts toward kLineStep.
    const UINT_T step =
        percent > u->last_line_percent ? percent - u->last_line_percent : u->last_line_percent - percent;
    if (now - u->last_line_ms >= kLineMs || step >= kLineStep) {
        PR_DEBUG("percent %d offset:%u total:%u report:%d", percent, offset, total_len,
                 u->upload_upgrade_percent);
        u->last_line_ms = now;
        u->last_line_percent = percent;
        if (u->upload_upgrade_percent) {
            mqc_upgd_progress_rept_v41(percent, dev_id_or_null(*u), cloud_tp(*u));
        }
    }
    return u->get_file_cb(&u->fw, total_len, offset, buf, len, remain, u->pri_data);
}

// Case matters: the cloud names the HMAC in upper case. Time does not depend
// on where a difference lies.
bool hmac_matches(const BYTE_T mac[32], const CHAR_T* want)
{
    // Builds upper-case hex of the 32-byte MAC. A lower-case or wrong-length expected value never
    // matches.
    static const char kHex[] = "0123456789ABCDEF";
    CHAR_T hex[65];
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = kHex[mac[i] >> 4];
        hex[2 * i + 1] = kHex[mac[i] & 15];
    }
    hex[64] = '\0';
    PR_DEBUG("calculated file hmac: %s", hex);
    if (strnlen(want, 65) != 64) {
        return false;
    }
    unsigned diff = 0;
    for (int i = 0; i < 64; ++i) {
        diff |= static_cast<unsigned>(hex[i] ^ want[i]);
    }
    return diff == 0;
}

void stop_progress(UPGRADE_MGR_S& u)
{
    if (u.timer_made) {
        // After this returns the callback never runs again.
        sys_delete_timer(u.mqc_upd_progess_timer);
        // Cleared so that a later call, such as fail after a success path, does not delete the
        // timer twice.
        u.timer_made = false;
    }
}

// Room for the offered size where the application stores the image.
bool room_for(const UPGRADE_MGR_S& u)
{
    // The directory is copied under the lock so statvfs runs without holding it.
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(ctl().m);
        dir = ctl().image_dir;
    }
    // With no image directory set, the size check is skipped.
    if (dir.empty()) {
        return true;
    }
    struct statvfs st {
    };
    if (::statvfs(dir.c_str(), &st) != 0) {
        PR_ERR("no room for the image: %s not readable", log_esc(dir.c_str()).s);
        return false;
    }
    // Free space available to unprivileged users. For example, 1000 blocks of 4096 bytes is
    // 4,096,000 bytes.
    const uint64_t free_bytes = uint64_t{st.f_bavail} * st.f_frsize;
    if (free_bytes < u.fw.file_size) {
        PR_ERR("no room for the image: %llu bytes free, %u offered",
               static_cast<unsigned long long>(free_bytes), u.fw.file_size);
        return false;
    }
    return true;
}

// The cloud hears of the failure first: the application's result may restart
// the device.
void fail(UPGRADE_MGR_S& u, INT_T result)
{
    stop_progress(u);
    report_status(u, UG_STAT_FAILED);
    u.upgrd_nofity_cb(&u.fw, result, u.pri_data);
}

void download(UPGRADE_MGR_S& u)
{
    // The gateway's own offer is marked as tried before anything can fail; the result is ignored.
    if (u.dev_id[0] == '\0') {
        (void)gw_upgrade_offer_tried(&u.fw);
    }
    if (!room_for(u)) {
        fail(u, OPRT_UG_NO_ROOM);
        return;
    }
    PR_NOTICE("download begin, set upgrade status %d", UG_STAT_DOWNLOADING);
    OPERATE_RET rc = report_status(u, UG_STAT_DOWNLOADING);
    // A failed status report does not stop the download.
    if (rc != OPRT_OK) {
        PR_ERR("update upgrade-status fails %d %s, continue to download file", rc, log_esc(u.dev_id).s);
    }
    PR_DEBUG("set download buf size:%u", u.download_buf_size);
    // The timer was created in gw_start_upgrade and first starts here, cycling every 2 s.
    sys_start_timer(u.mqc_upd_progess_timer, kProgressMs, TIMER_CYCLE);
    const GW_CNTL_S* gw = get_gw_cntl();
    BYTE_T mac[32] = {};
    // The activation key, bounded by its array's size, is the HMAC key; the downloader fills mac.
    rc = http_gw_download_file(u.fw.fw_url, u.download_buf_size, take_block, &u, u.fw.file_size,
                               reinterpret_cast<const BYTE_T*>(gw->gw_actv.key),
                               static_cast<UINT_T>(strnlen(gw->gw_actv.key, sizeof gw->gw_actv.key)), mac);
    if (rc != OPRT_OK) {
        PR_ERR("downlaod file fails %d %s", rc, log_esc(u.fw.fw_url).s);
        fail(u, rc);
        return;
    }
    PR_DEBUG("target file hmac:%s", log_esc(u.fw.fw_hmac).s);
    if (hmac_matches(mac, u.fw.fw_hmac)) {
        PR_NOTICE("file hmac check success.");
        stop_progress(u);
        u.upgrd_nofity_cb(&u.fw, OPRT_OK, u.pri_data);
        return;
    }
    PR_ERR("file hmac check fail.");
    fail(u, OPRT_COM_ERROR);
}

// Every path through download stops the progress timer, so the record can be freed below without
// the timer callback touching it.
VOID_T upgrade_thread(void* arg)
{
    auto* u = static_cast<UPGRADE_MGR_S*>(arg);
    download(*u);
    // Until the host answered with the image the device worked as usual (a
    // host that never does keeps no command out).
    upgrade_state_download_ended();
    std::unique_ptr<UPGRADE_MGR_S> done;
    {
        // Clearing running and the upgrade pointer together makes gw_upgrade_is_running false and
        // lets a new upgrade start.
        std::lock_guard<std::mutex> lock(ctl().m);
        done = std::move(ctl().running);
        get_gw_cntl()->upgrade = nullptr;
    }
    // done keeps the record alive through this call and frees it when the function returns.
    DeleteThrdHandle(done->upgrade_thrd);
}

} // namespace

VOID_T gw_upgrade_set_image_dir(const CHAR_T* dir)
{
    std::lock_guard<std::mutex> lock(ctl().m);
    // nullptr clears the directory, which turns the space check off.
    ctl().image_dir = dir != nullptr ? dir : "";
}

BOOL_T gw_upgrade_is_running(VOID_T)
{
    std::lock_guard<std::mutex> lock(ctl().m);
    return ctl().running != nullptr ? TRUE : FALSE;
}

UINT_T gw_upgrade_percent(UINT_T offset, UINT_T total)
{
    return std::min(download_percent(offset, total), kMaxPercent);
}

// Returns OPRT_COM_ERROR while another upgrade is running. The fw copy is forced to end its URL
// and HMAC with a NUL. A buffer size of 0 selects UG_DEFAULT_BUF_SIZE.
OPERATE_RET gw_start_upgrade(const CHAR_T* devid, const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                             VOID_T* pri_data, UPGRADE_NOTIFY_CB upgrd_nofity_cb,
                             BOOL_T upload_upgrade_percent, UINT_T download_buf_size)
{
    if (fw == nullptr || get_file_cb == nullptr || upgrd_nofity_cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(ctl().m);
    if (ctl().running != nullptr) {
        PR_ERR("upgrade is running");
        return OPRT_COM_ERROR;
    }
    auto u = std::make_unique<UPGRADE_MGR_S>();
    u->upload_upgrade_percent = upload_upgrade_percent;
    u->get_file_cb = get_file_cb;
    u->upgrd_nofity_cb = upgrd_nofity_cb;
    u->pri_data = pri_data;
    u->fw = *fw;
    u->fw.fw_hmac[sizeof u->fw.fw_hmac - 1] = '\0';
    u->fw.fw_url[sizeof u->fw.fw_url - 1] = '\0';
    if (devid != nullptr) {
        std::snprintf(u->dev_id, sizeof u->dev_id, "%s", devid);
    }
    u->download_buf_size = download_buf_size != 0 ? download_buf_size : UG_DEFAULT_BUF_SIZE;
    // The timer is only created here; download starts it.
    if (sys_add_timer(progress_timer_cb, u.get(), &u->mqc_upd_progess_timer) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    u->timer_made = true;
    UPGRADE_MGR_S* raw = u.get();
    ctl().running = std::move(u);
    const OPERATE_RET rc =
        CreateAndStart(&raw->upgrade_thrd, nullptr, nullptr, upgrade_thread, raw, &raw->thrd_param);
    // If the thread cannot start, the timer is deleted and the record freed, so a later call can
    // try again.
    if (rc != OPRT_OK) {
        PR_ERR("create upgrade thread fails %d", rc);
        stop_progress(*raw);
        ctl().running.reset();
        return rc;
    }
    get_gw_cntl()->upgrade = raw;
    return OPRT_OK;
}
