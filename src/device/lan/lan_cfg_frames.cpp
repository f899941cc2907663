// Types 12, 14 and 15: each hands one JSON object to enrolment or to the
// application's gateway callback. Secrets never reach the log in clear.
#include "device/lan/lan_cfg_frames.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "device/enrol/gw_enrol.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"

#include <cJSON.h>

#include <cstdint>

namespace
{

constexpr OPERATE_RET kFormatError = -803;
constexpr const CHAR_T* kDataFormat = "data format error";
constexpr const CHAR_T* kInnerFailed = "inner process failed";

const CHAR_T* format_error(UINT_T fr_type)
{
    PR_ERR("op_ret:%d frame_type:%u cjson format data error", kFormatError, fr_type);
    return kDataFormat;
}

const CHAR_T* inner_result(OPERATE_RET op_ret, UINT_T fr_type)
{
    if (op_ret == OPRT_OK) {
        return nullptr;
    }
    PR_ERR("op_ret:%d frame_type:%u cjson format data error", op_ret, fr_type);
    return kInnerFailed;
}

const CHAR_T* bind_token(const cJSON* root)
{
    const cJSON* token = cJSON_GetObjectItem(root, "token");
    if (!cJSON_IsString(token)) {
        return format_error(FRM_TP_BIND_TOKEN);
    }
    return inner_result(gw_user_token_bind(token->valuestring), FRM_TP_BIND_TOKEN);
}

const CHAR_T* permit_join(const cJSON* root)
{
    const cJSON* type = cJSON_GetObjectItem(root, "type");
    const cJSON* time = cJSON_GetObjectItem(root, "time");
    // type + 2 is handed on as one byte; time is a 32-bit number of seconds.
    INT_T tp = 0;
    UINT_T t = 0;
    if (!json_int_as<INT_T>(type, -2, 253, &tp) || !json_int_as<UINT_T>(time, 0, UINT32_MAX, &t)) {
        return format_error(FRM_TP_PERMIT_JOIN);
    }
    const GW_PERMIT_ADD_DEV_CB cb = get_gw_cntl()->gw_cbs.gw_add_dev_cb;
    if (cb == nullptr) {
        return nullptr;
    }
    const INT_T r = cb(static_cast<BYTE_T>(tp + 2), t != 0 ? TRUE : FALSE, t);
    if (r != 1) {
        PR_ERR("gw_add_dev_cb result:%d", r);
        return "permit join set error";
    }
    return nullptr;
}

const CHAR_T* wifi_change(const cJSON* root)
{
    const cJSON* ssid = cJSON_GetObjectItem(root, "ssid");
    const cJSON* passwd = cJSON_GetObjectItem(root, "passwd");
    if (!cJSON_IsString(ssid)) {
        return format_error(FRM_TP_WIFI_CHANGE);
    }
    const CHAR_T* pw = cJSON_IsString(passwd) ? passwd->valuestring : nullptr;
    return inner_result(gw_wifi_modify_and_conn(ssid->valuestring, pw), FRM_TP_WIFI_CHANGE);
}

} // namespace

const CHAR_T* lan_cfg_frame(UINT_T fr_type, const CHAR_T* text)
{
    CHAR_T* masked = json_mask_secrets(text);
    PR_DEBUG("Rev Data:%s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    cJSON* root = cJSON_Parse(text);
    if (!cJSON_IsObject(root)) {
        PR_ERR("Json Parse Fails");
        cJSON_Delete(root);
        return kDataFormat;
    }
    const CHAR_T* err = nullptr;
    switch (fr_type) {
    case FRM_TP_BIND_TOKEN:
        err = bind_token(root);
        break;
    case FRM_TP_PERMIT_JOIN:
        err = permit_join(root);
        break;
    default:
        err = wifi_change(root);
        break;
    }
    cJSON_Delete(root);
    return err;
}
