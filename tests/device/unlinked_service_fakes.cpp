#include "unlinked_service_fakes.h"

#include "../common/wait_until.h" // relative: the fuzz targets build this file too
#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "base/timer/sys_timer.h"
#include "cloud/cloud_hooks.h"
#include "device/dp/dp_report.h"
#include "device/dp/smart_frame.h"
#include "device/enrol/enrol_hooks.h"
#include "device/enrol/gw_reset.h"
#include "device/jobs/cloud_jobs.h"
#include "device/jobs/gw_upgrade.h"
#include "device/prov/lan_pro.h"

#include <atomic>
#include <map>
#include <mutex>

namespace
{

// Guards g_calls and g_results.
std::mutex g_m;
std::vector<unlinked::Call> g_calls;
std::map<std::string, int> g_results;
std::atomic<int> g_freed{0};
// Starts at 100, rises by one per sf_get_serial_no call, and reset() leaves it alone.
std::atomic<unsigned> g_serial{100};
// reset() leaves it alone as well.
std::atomic<AP_NW_CFG_FINISH_CB> g_ap_finish{nullptr};

// Names never given to set_result return 0.
int record(const std::string& name, const std::string& arg)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_calls.push_back({name, arg});
    const auto it = g_results.find(name);
    return it == g_results.end() ? 0 : it->second;
}

// A null item gives "null"; if printing fails the result is empty. The printed buffer is always
// released with cJSON_free.
std::string printed(const cJSON* item)
{
    if (item == nullptr) {
        return "null";
    }
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

} // namespace

namespace unlinked
{

void reset()
{
    std::lock_guard<std::mutex> lock(g_m);
    g_calls.clear();
    g_results.clear();
    g_freed = 0;
}

void note(const std::string& name, const std::string& arg)
{
    record(name, arg);
}

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> lock(g_m);
    return g_calls;
}

// Filters a snapshot, so g_m is not held while filtering.
std::vector<Call> calls(const std::string& name)
{
    std::vector<Call> out;
    for (const Call& c : calls()) {
        if (c.name == name) {
            out.push_back(c);
        }
    }
    return out;
}

bool wait(const std::string& name, size_t n)
{
    return ravu_test::wait_until([&] { return calls(name).size() >= n; }, ravu_test::kHungRunLimit);
}

void set_result(const std::string& name, int result)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_results[name] = result;
}

AP_NW_CFG_FINISH_CB ap_finish()
{
    return g_ap_finish.load();
}

int owned_freed()
{
    return g_freed;
}

} // namespace unlinked

// --- data-point engine ---
// Weak: a binary that links the engine itself gets the real functions.
__attribute__((weak)) OPERATE_RET sf_send_gw_dev_cmd(SF_GW_DEV_CMD_S* cmd)
{
    // The argument text is the type and the compact JSON. Only a 0 result deletes the tree and
    // counts it; on any other result the caller keeps it.
    const int ret = record("sf_send_gw_dev_cmd", std::to_string(cmd->tp) + " " + printed(cmd->cmd_js));
    if (ret == 0) {
        cJSON_Delete(cmd->cmd_js); // the engine owns the tree once posted
        ++g_freed;
    }
    return ret;
}

__attribute__((weak)) OPERATE_RET sf_respone_obj_dp_query(cJSON* cid_arr, cJSON* dpid_arr)
{
    return record("sf_respone_obj_dp_query", printed(cid_arr) + " " + printed(dpid_arr));
}

__attribute__((weak)) UINT_T sf_get_serial_no(VOID_T)
{
    return g_serial++;
}

__attribute__((weak)) OPERATE_RET sf_start_sync_obj_dp(VOID_T)
{
    return record("sf_start_sync_obj_dp", "");
}

// --- services enrolment calls ---
// Binaries that link the real data-point engine and LAN service define
// UNLINKED_SERVICE_FAKES_REAL_DP_LAN so these stand-ins never shadow them.
#ifndef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
__attribute__((weak)) OPERATE_RET lan_pro_cntl_init(BOOL_T wechat)
{
    return record("lan_pro_cntl_init", std::to_string(wechat));
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
__attribute__((weak)) OPERATE_RET lan_ap_nw_cfg_start(AP_NW_CFG_FINISH_CB finish_cb)
{
    // Stored before the call is recorded, so once wait() sees the call, ap_finish() already
    // returns the callback.
    g_ap_finish = finish_cb;
    return record("lan_ap_nw_cfg_start", "");
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
__attribute__((weak)) OPERATE_RET lan_ap_nw_cfg_stop(VOID_T)
{
    return record("lan_ap_nw_cfg_stop", "");
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_TIMER
OPERATE_RET timer_task_init(INT_T interval_s)
{
    return record("timer_task_init", std::to_string(interval_s));
}
#endif

// --- bring-up: the engine and the online log service ---
#ifndef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
__attribute__((weak)) OPERATE_RET smart_frame_init(VOID_T)
{
    // As the engine does: the system timer thread and "cmmod" under it.
    OPERATE_RET rc = system_timer_init();
    // cmmod_init runs only if the timer came up, and whichever code ended the sequence is recorded
    // and returned.
    if (rc == OPRT_OK) {
        rc = cmmod_init();
    }
    record("smart_frame_init", std::to_string(rc));
    return rc;
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_LOG
OPERATE_RET log_serv_init(const CHAR_T* sys_env, const CHAR_T* log_seq_path)
{
    return record("log_serv_init", std::string(sys_env != nullptr ? sys_env : "null") + " " +
                                       (log_seq_path != nullptr ? log_seq_path : "null"));
}
#endif

// --- the engine's reports ---
#ifndef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
__attribute__((weak)) OPERATE_RET sf_obj_dp_report_async(const CHAR_T* dev_id, const CHAR_T* data,
                                                         BOOL_T force_send)
{
    return record("sf_obj_dp_report_async", std::string(dev_id != nullptr ? dev_id : "null") + " " + data +
                                                " " + std::to_string(force_send));
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
__attribute__((weak)) OPERATE_RET sf_stat_dp_report_sync(const CHAR_T* dev_id, const CHAR_T* data,
                                                         const CHAR_T* time_str, UINT_T timeout,
                                                         BOOL_T enable_auto_retrans)
{
    return record("sf_stat_dp_report_sync", std::string(dev_id != nullptr ? dev_id : "null") + " " + data +
                                                " " + (time_str != nullptr ? time_str : "null") + " " +
                                                std::to_string(timeout) + " " +
                                                std::to_string(enable_auto_retrans));
}

__attribute__((weak)) OPERATE_RET sf_raw_dp_report_sync(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data,
                                                        UINT_T len, UINT_T timeout,
                                                        BOOL_T enable_auto_retrans)
{
    // The bytes are copied by length, so data with zero bytes is kept whole.
    return record("sf_raw_dp_report_sync",
                  std::string(dev_id != nullptr ? dev_id : "null") + " " + std::to_string(dpid) + " " +
                      std::string(reinterpret_cast<const char*>(data), len) + " " + std::to_string(timeout) +
                      " " + std::to_string(enable_auto_retrans));
}

__attribute__((weak)) OPERATE_RET sf_raw_dp_report_sync_with_time(const CHAR_T* dev_id, BYTE_T dpid,
                                                                  const BYTE_T* data, UINT_T len,
                                                                  UINT_T timeout, BOOL_T enable_auto_retrans,
                                                                  const CHAR_T* time_str)
{
    return record("sf_raw_dp_report_sync_with_time",
                  std::string(dev_id != nullptr ? dev_id : "null") + " " + std::to_string(dpid) + " " +
                      std::string(reinterpret_cast<const char*>(data), len) + " " + std::to_string(timeout) +
                      " " + std::to_string(enable_auto_retrans) + " " +
                      (time_str != nullptr ? time_str : "null"));
}
#endif

// --- the media library's video count for the skill text ---
// Weak, as the layers above: a binary that links the real one gets it.
__attribute__((weak)) INT_T ravu_ipc_ring_buffer_get_video_num_skill(VOID_T)
{
    return 1;
}

// --- the camera and RTC layers above the device library ---
VOID_T iot_gw_skill_result_cb(const CHAR_T* skill_result)
{
    record("iot_gw_skill_result_cb", skill_result != nullptr ? skill_result : "null");
}

OPERATE_RET iot_gw_skill_text(CHAR_T* buf, UINT_T len)
{
    // Writes fixed JSON text, with its quotes escaped, into buf, cut to len by snprintf.
    std::snprintf(buf, len, "%s", R"({\"webrtc\":3})");
    return record("iot_gw_skill_text", "");
}

__attribute__((weak)) VOID_T iot_gw_reset_cb(VOID_T)
{
    record("iot_gw_reset_cb", "");
}

// --- cloud jobs ---
// Binaries that link the real schedules, upgrade or log service define
// UNLINKED_SERVICE_FAKES_REAL_TIMER, _UPGRADE, _LOG or _LOG_UPLOAD.
#ifndef UNLINKED_SERVICE_FAKES_REAL_TIMER
VOID_T start_update_timer_task(VOID_T)
{
    record("start_update_timer_task", "");
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_UPGRADE
OPERATE_RET gw_get_upgrd_if(GW_UG_MAG_S* ug)
{
    // Only a 0 result frees the record and counts it.
    const int ret = record("gw_get_upgrd_if", std::to_string(ug->tp) + " " + ug->dev_id);
    if (ret == 0) {
        Free(ug); // the upgrade service takes the record
        ++g_freed;
    }
    return ret;
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_UPGRADE
// Weak: a binary may pull the real upgrade service in for its other calls.
__attribute__((weak)) OPERATE_RET gw_start_upgrade(const CHAR_T* devid, const FW_UG_S* fw, GET_FILE_DATA_CB,
                                                   VOID_T*, UPGRADE_NOTIFY_CB, BOOL_T upload_upgrade_percent,
                                                   UINT_T download_buf_size)
{
    return record("gw_start_upgrade", std::string(devid != nullptr ? devid : "null") + " " +
                                          (fw != nullptr ? fw->fw_url : "null") + " " +
                                          std::to_string(upload_upgrade_percent) + " " +
                                          std::to_string(download_buf_size));
}
// The application's offer-memory calls through the facade.
__attribute__((weak)) OPERATE_RET gw_upgrade_offer_stored(const FW_UG_S* fw)
{
    return record("gw_upgrade_offer_stored", fw != nullptr ? fw->sw_ver : "null");
}
__attribute__((weak)) VOID_T gw_upgrade_set_image_dir(const CHAR_T* dir)
{
    (void)record("gw_upgrade_set_image_dir", dir != nullptr ? dir : "null");
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_LOG_UPLOAD
OPERATE_RET gw_upload_log(const CHAR_T* data, UINT_T len)
{
    // Records exactly len bytes of data.
    return record("gw_upload_log", std::string(data, len));
}
#endif

#ifndef UNLINKED_SERVICE_FAKES_REAL_LOG
INT_T log_serv_handle_mqtt_req(cJSON* root)
{
    return record("log_serv_handle_mqtt_req", printed(root));
}
#endif
