/*
 * Maps error-code strings from cloud answers to OPERATE_RET values, matching case-insensitively.
 * httpc_order_request_errcode_transfer checks the order codes first and then falls through to the
 * general mapping. A null or unknown text gives OPRT_HTTPC_RESP_UNKNOWN.
 */
#include "base/log/log.h"
#include "cloud/api/cloud_api.h"

#include <strings.h>

namespace
{

struct CodeRow {
    const CHAR_T* text;
    OPERATE_RET code;
};

// Scanned in order and the first match wins. "signature error" is the one lower-case text here,
// but matching ignores case either way.
constexpr CodeRow kExtra[] = {
    {"REMOTE_API_RUN_UNKNOW_FAILED", OPRT_REMOTE_API_FAILED}, {"DEVICE_REMOVED", OPRT_DEVICE_REMOVED},
    {"API_OR_API_VERSION_WRONG", OPRT_API_VERSION_WRONG},     {"signature error", OPRT_SIGNATURE_ERROR},
    {"DEVICE_IS_NOT_WRONG", OPRT_DEVICE_IS_NOT_WRONG},        {"WORK_NO_ALREADY_EXIST", OPRT_WORK_NO_EXIST},
};

// Every text in this list maps to the same OPRT_ORDER_INVALID, so a list is enough and no code
// column is needed.
constexpr const CHAR_T* kOrder[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                    "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};

} // namespace

OPERATE_RET __httpc_gw_extra_erro_code_tranfer(const CHAR_T* error_code)
{
    if (error_code == nullptr) {
        return OPRT_HTTPC_RESP_UNKNOWN;
    }
    for (const CodeRow& row : kExtra) {
        if (strcasecmp(error_code, row.text) == 0) {
            return row.code;
        }
    }
    // Checked only after the table has missed. DEVICE_ALREADY_BIND gets the generic OPRT_COM_ERROR
    // rather than a code of its own.
    if (strcasecmp(error_code, "GATEWAY_NOT_EXISTS") == 0) {
        return OPRT_GW_NOT_EXISTS;
    }
    if (strcasecmp(error_code, "DEVICE_ALREADY_BIND") == 0) {
        return OPRT_COM_ERROR;
    }
    return OPRT_HTTPC_RESP_UNKNOWN;
}

OPERATE_RET httpc_order_request_errcode_transfer(const CHAR_T* error_code)
{
    if (error_code == nullptr) {
        return OPRT_HTTPC_RESP_UNKNOWN;
    }
    // For example "order_expired" matches here, while "GATEWAY_NOT_EXISTS" misses every entry and
    // is resolved by the general mapping below.
    for (const CHAR_T* order : kOrder) {
        if (strcasecmp(error_code, order) == 0) {
            return OPRT_ORDER_INVALID;
        }
    }
    return __httpc_gw_extra_erro_code_tranfer(error_code);
}
