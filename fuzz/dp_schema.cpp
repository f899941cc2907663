// links: device_core base platform
// Data-point schemas from the cloud: split, bound to a device and freed again.
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // The device map and its mutex are made on the first input only and then shared by every later
    // input.
    if (gw->dev_maps == nullptr) {
        gw->dev_maps = hashmap_new(5, Malloc, Free);
        CreateMutexAndInit(&gw->dev_mutex);
    }
    const std::string schema(reinterpret_cast<const char*>(data), size);
    DEV_DESC_IF_S d{};
    strcpy(d.id, "fuzzdev");
    if (gw_lc_bind_device(&d, schema.c_str()) == OPRT_OK) {
        DEV_CNTL_N_S* node = get_dev_cntl("fuzzdev");
        // A schema that binds must yield between 1 and DEV_DP_OBJ_LMT data points; any other count
        // aborts, so the fuzzer reports it as a crash.
        if (node == nullptr || node->dp_num == 0 || node->dp_num > DEV_DP_OBJ_LMT) {
            abort();
        }
        for (UINT_T i = 0; i < node->dp_num; ++i) {
            const DP_CNTL_S& dp = node->dp[i];
            // A string object point's maximum length must lie in 0..65535, so a negative or
            // oversized limit taken from the schema is caught here.
            if (dp.dp_desc.type == T_OBJ && dp.dp_desc.prop_tp == PROP_STR &&
                (dp.prop.prop_str.max_len < 0 || dp.prop.prop_str.max_len > 65535)) {
                abort();
            }
        }
        // Each successful bind is paired with an unbind within the same input.
        gw_lc_unbind_device("fuzzdev");
    }
    gw_dev_delete_tm_cb(nullptr);
    return 0;
}
