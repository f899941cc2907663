// Identity, status and the thin forwards into the device core.
#include "media/facade/ipc_sdk_test_seams.h"
#include "media/facade/ravu_ipc_sdk.h"

#include "base/log/log.h"
#include "base/net/dns_cache.h"
#include "device/iot/ravu_iot_mqtt.h"
#include "device/prov/thing_config.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The kernel's memory summary: the same file on the device and the host, so
// it is read directly, not through the device root.
std::string s_meminfo_path = "/proc/meminfo";

} // namespace

VOID_T ravu_ipc_set_meminfo_path(const CHAR_T* path)
{
    s_meminfo_path = path != nullptr ? path : "/proc/meminfo";
}

OPERATE_RET ravu_ipc_get_device_id(CHAR_T* buf, INT_T* len)
{
    if (buf == nullptr || len == nullptr) {
        PR_ERR("buf or len is null");
        return OPRT_INVALID_PARM;
    }
    const CHAR_T* id = get_gw_cntl()->gw_if.id;
    const size_t n = strnlen(id, sizeof get_gw_cntl()->gw_if.id);
    if (*len < 0 || n > static_cast<size_t>(*len)) {
        PR_ERR("buf not enough");
        return OPRT_INVALID_PARM;
    }
    std::memcpy(buf, id, n);
    *len = static_cast<INT_T>(n);
    return OPRT_OK;
}

IPC_REGISTER_STATUS ravu_ipc_get_register_status(VOID_T)
{
    switch (get_gw_wsm_stat()) {
    case GW_REGISTERED:
        return E_IPC_REGISTERED;
    case GW_ACTIVED:
        return E_IPC_ACTIVEATED;
    default:
        return E_IPC_UNREGISTERED;
    }
}

INT_T ravu_ipc_get_mqtt_status(VOID_T)
{
    GW_WIFI_NW_STAT_E stat = STAT_LOW_POWER;
    if (get_wf_gw_nw_status(&stat) != OPRT_OK) {
        return 0;
    }
    return stat == STAT_CLOUD_CONN || stat == STAT_AP_CLOUD_CONN ? 1 : 0;
}

OPERATE_RET ravu_ipc_get_free_ram(UINT_T* free_kb)
{
    if (free_kb == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    FILE* fp = std::fopen(s_meminfo_path.c_str(), "r");
    if (fp == nullptr) {
        PR_ERR("open %s fail", s_meminfo_path.c_str());
        return OPRT_COM_ERROR;
    }
    unsigned long total = 0;
    unsigned long mfree = 0;
    unsigned long cached = 0;
    char line[128];
    char unit[80];
    if (std::fgets(line, sizeof line, fp) != nullptr &&
        std::sscanf(line, "MemTotal: %lu %79s", &total, unit) == 2) {
        // "Name: value kB" lines; MemShared only on old kernels.
        unsigned long v = 0;
        while (std::fgets(line, sizeof line, fp) != nullptr) {
            if (std::sscanf(line, "MemFree: %lu", &v) == 1) {
                mfree = v;
            } else if (std::sscanf(line, "Cached: %lu", &v) == 1) {
                cached = v;
            }
        }
        PR_DEBUG("total is %lu", total);
        PR_DEBUG("mfree is %lu", mfree);
        PR_DEBUG("cached is %lu", cached);
    } else {
        // The old byte layout: a header line, then "Mem: total used free shared buffers cached".
        unsigned long used = 0;
        unsigned long shared = 0;
        unsigned long buffers = 0;
        if (std::fgets(line, sizeof line, fp) != nullptr &&
            std::sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &total, &used, &mfree, &shared, &buffers,
                        &cached) == 6) {
            mfree >>= 10;
            cached >>= 10;
        } else {
            mfree = 0;
            cached = 0;
        }
    }
    std::fclose(fp);
    *free_kb = static_cast<UINT_T>(mfree + cached);
    return OPRT_OK;
}

// Two bytes F0 00, as the MQTT channel builds them.
OPERATE_RET ravu_ipc_get_heartbeat_data(BYTE_T* arr, UINT_T* len)
{
    return ravu_iot_get_heartbeat_data(arr, len);
}

OPERATE_RET ravu_ipc_set_log_attr(INT_T log_level, const CHAR_T* file)
{
    (void)file; // not applied: see the header
    return SetLogManageAttr(log_level);
}

OPERATE_RET ravu_ipc_send_custom_mqtt_msg(UINT_T protocol, const CHAR_T* p_data)
{
    return ravu_iot_send_custom_mqtt_msg(protocol, p_data);
}
