// links: device cloud device_core base platform
// Data-point commands as the cloud or a LAN client sends them, converted
// against a schema with a data point of each kind, then the same text as a
// report of the application. The input is the command's JSON; the first byte
// picks the cached report state, so unchanged commands are answered too.
#define UNLINKED_SERVICE_FAKES_REAL_DP_LAN // the real engine and LAN service are linked
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "device/device_hooks.h"
#include "device/dp/smart_frame.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"
#include "dp_device.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstring>
#include <string>

VOID_T sf_gw_dev_cmd_cb(MESSAGE* msg); // the engine's handler, called here directly

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

void on_obj(const QZ_RECV_OBJ_DP_S* r)
{
    size_t sum = 0;
    for (UINT_T i = 0; i < r->dps_cnt; ++i) {
        if (r->dps[i].type == PROP_STR && r->dps[i].value.dp_str != nullptr) {
            sum += strlen(r->dps[i].value.dp_str);
        }
    }
    (void)sum;
}

void on_raw(const QZ_RECV_RAW_DP_S* r)
{
    volatile BYTE_T last = r->len > 0 ? r->data[r->len - 1] : 0;
    (void)last;
}

bool setup()
{
    if (!dpfuzz::device_up(GW_ACTIVED)) {
        return false;
    }
    get_gw_cntl()->cbs.dev_obj_dp_cb = on_obj;
    get_gw_cntl()->cbs.dev_raw_dp_cb = on_raw;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready || size == 0) {
        return 0;
    }
    DEV_CNTL_N_S* node = get_dev_cntl("own1");
    gw_dev_lock();
    for (int i = 0; node != nullptr && i < node->dp_num; ++i) {
        node->dp[i].pv_stat = static_cast<DP_PV_STAT_E>(data[0] % 4);
    }
    gw_dev_unlock();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root != nullptr) {
        auto* cmd = static_cast<SF_GW_DEV_CMD_S*>(Malloc(sizeof(SF_GW_DEV_CMD_S)));
        cmd->tp = DP_CMD_LAN;
        cmd->cmd_js = root;
        MESSAGE msg{0, cmd, sizeof(*cmd)};
        sf_gw_dev_cmd_cb(&msg); // frees the record and the tree
    }
    // The "dps" member (or the whole text) as a report of the application.
    cJSON* again = cJSON_Parse(text.c_str());
    const cJSON* dps = cJSON_GetObjectItem(again, "dps");
    char* report = dps != nullptr ? cJSON_PrintUnformatted(dps) : nullptr;
    sf_obj_dp_report_async(nullptr, report != nullptr ? report : text.c_str(), data[0] & 4 ? TRUE : FALSE);
    cJSON_free(report);
    cJSON_Delete(again);
    unlinked::reset();
    return 0;
}
