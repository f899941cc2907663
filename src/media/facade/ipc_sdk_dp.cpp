// Data-point reports: one value record built from the caller's pointer and
// handed to the core's report paths.
#include "media/facade/ravu_ipc_sdk.h"

#include "base/log/log.h"
#include "device/iot/dp_compose.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// bool, value and bitmap read a 32-bit number at pVal; string takes the text;
// enum takes the decimal text as the index.
OPERATE_RET build_dp(BYTE_T dp_id, DP_PROP_TP_E type, const VOID_T* pVal, QZ_OBJ_DP_S* dp)
{
    if (type > PROP_BITMAP) {
        PR_ERR("type[%d] not support", type);
        return OPRT_COM_ERROR;
    }
    if (pVal == nullptr) {
        PR_ERR("input error");
        return OPRT_COM_ERROR;
    }
    *dp = {};
    dp->dpid = dp_id;
    dp->type = type;
    INT_T number = 0;
    switch (type) {
    case PROP_STR:
        dp->value.dp_str = const_cast<CHAR_T*>(static_cast<const CHAR_T*>(pVal));
        break;
    case PROP_ENUM: {
        const long v = std::strtol(static_cast<const CHAR_T*>(pVal), nullptr, 10);
        dp->value.dp_enum = v < 0 || v > INT_MAX ? UINT_MAX : static_cast<UINT_T>(v);
        break;
    }
    default:
        std::memcpy(&number, pVal, sizeof number);
        if (type == PROP_BOOL) {
            dp->value.dp_bool = number;
        } else if (type == PROP_VALUE) {
            dp->value.dp_value = number;
        } else {
            dp->value.dp_bitmap = static_cast<UINT_T>(number);
        }
        break;
    }
    return OPRT_OK;
}

} // namespace

// cnt is taken for the interface; one record is built, so one is reported.
OPERATE_RET ravu_ipc_dp_report(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal, UINT_T)
{
    QZ_OBJ_DP_S dp{};
    const OPERATE_RET op_ret = build_dp(dp_id, type, pVal, &dp);
    return op_ret != OPRT_OK ? op_ret : dev_report_dp_json_async(dev_id, &dp, 1, TRUE);
}

OPERATE_RET ravu_ipc_dp_report_async(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal,
                                     UINT_T)
{
    QZ_OBJ_DP_S dp{};
    const OPERATE_RET op_ret = build_dp(dp_id, type, pVal, &dp);
    return op_ret != OPRT_OK ? op_ret : dev_report_dp_json_async(dev_id, &dp, 1, FALSE);
}

OPERATE_RET ravu_ipc_dp_report_sync(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal,
                                    UINT_T, UINT_T timeout)
{
    QZ_OBJ_DP_S dp{};
    const OPERATE_RET op_ret = build_dp(dp_id, type, pVal, &dp);
    return op_ret != OPRT_OK ? op_ret : dev_report_dp_stat_sync_extend(dev_id, &dp, 1, timeout, TRUE);
}
