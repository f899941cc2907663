/*
 * Stands in for data-point engine, enrolment, cloud-job and provisioning functions, so tests can
 * see what the code under test called and with which arguments. Most fakes pass their name and a
 * text form of their arguments to record, which appends to one mutex-guarded list and returns the
 * result set for that name with set_result, or 0. On a 0 result the two fakes handed an owned tree
 * or record free it and bump the counter that owned_freed reads. reset clears calls, results and
 * that counter, but the serial number keeps counting from 100.
 */
#include "pending_fakes.h"

#include "../common/wait_until.h" // relative: the fuzz targets build this file too
#include "base/mem/mem_pool.h"
#include "device/dp/smart_frame.h"
#include "device/enrol/gw_reset.h"
#include "device/jobs/cloud_jobs.h"
#include "device/jobs/gw_upgrade.h"
#include "device/prov/thing_config.h"

#include <atomic>
#include <map>
#include <mutex>

namespace
{

std::mutex g_m;
std::vector<pending::Call> g_calls;
std::map<std::string, int> g_results;
std::atomic<int> g_freed{0};
std::atomic<unsigned> g_serial{100};

// Appends and looks up the result inside the same lock, so fakes called from other threads neither
// lose entries nor race set_result; a name never configured yields 0.
int record(const std::string& name, const std::string& arg)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_calls.push_back({name, arg});
    const auto it = g_results.find(name);
    return it == g_results.end() ? 0 : it->second;
}

// A null item prints as "null", so an absent argument still shows in the record; if printing fails
// the text is empty.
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

namespace pending
{

void reset()
{
    std::lock_guard<std::mutex> lock(g_m);
    g_calls.clear();
    g_results.clear();
    g_freed = 0;
}

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> lock(g_m);
    return g_calls;
}

// Filters a copy taken by calls(), so the lock is not held during the scan.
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

// Polls until at least n calls of that name are recorded; false means wait_until gave up before
// the count reached n.
bool wait(const std::string& name, size_t n)
{
    return ravu_test::wait_until([&] { return calls(name).size() >= n; });
}

void set_result(const std::string& name, int result)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_results[name] = result;
}

int owned_freed()
{
    return g_freed;
}

} // namespace pending

// --- data-point engine ---
// Weak: a binary that links the engine itself gets the real functions.
__attribute__((weak)) OPERATE_RET sf_send_gw_dev_cmd(SF_GW_DEV_CMD_S* cmd)
{
    // A nonzero configured result skips the delete, so the tree stays with the caller, as it would
    // after a refused post.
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
    // Post-increment on the atomic: the first call gets 100, the next 101; reset does not touch
    // it.
    return g_serial++;
}

__attribute__((weak)) OPERATE_RET sf_start_sync_obj_dp(VOID_T)
{
    return record("sf_start_sync_obj_dp", "");
}

// --- enrolment ---
OPERATE_RET gw_unregister(const GW_RESET_S* rst)
{
    return record("gw_unregister", std::to_string(rst->gw_rst_tp));
}

OPERATE_RET gw_unactive(const GW_RESET_S* rst)
{
    return record("gw_unactive", std::to_string(rst->gw_rst_tp));
}

OPERATE_RET gw_load_sum_time_zone_tbl(const CHAR_T* tbl)
{
    return record("gw_load_sum_time_zone_tbl", tbl);
}

// --- cloud jobs ---
VOID_T start_update_timer_task(VOID_T)
{
    record("start_update_timer_task", "");
}

OPERATE_RET gw_get_upgrd_if(GW_UG_MAG_S* ug)
{
    const int ret = record("gw_get_upgrd_if", std::to_string(ug->tp) + " " + ug->dev_id);
    if (ret == 0) {
        Free(ug); // the upgrade service takes the record
        ++g_freed;
    }
    return ret;
}

OPERATE_RET gw_upload_log(const CHAR_T* data, UINT_T len)
{
    return record("gw_upload_log", std::string(data, len));
}

INT_T log_serv_handle_mqtt_req(cJSON* root)
{
    return record("log_serv_handle_mqtt_req", printed(root));
}

// --- provisioning ---
INT_T thing_config_mqc_handle(cJSON* root)
{
    return record("thing_config_mqc_handle", printed(root));
}
