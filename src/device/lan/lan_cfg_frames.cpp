// Types 12, 14 and 15: each hands one JSON object to enrolment or to the
// application's gateway callback. Secrets never reach the log in clear.
#include "device/lan/lan_cfg_frames.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/json_whole.h"
#include "base/outside_text/log_esc.h"
#include "device/enrol/gw_enrol.h"
#include "device/lan/lan_cfg_once.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"

#include <cJSON.h>

#include <cctype>
#include <cstdint>
#include <cstring>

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

} // namespace

// What a Wi-Fi station can use: an SSID of 1 to 32 bytes; no password (or an
// empty one) for an open network, else a WPA passphrase of 8 to 63 bytes or
// a key of 64 hex digits. Anything else would fail only at connection, after
// the working network was given up.
BOOL_T lan_wifi_creds_usable(const CHAR_T* ssid, const CHAR_T* pw)
{
    const size_t ssid_len = strlen(ssid);
    const size_t pw_len = pw != nullptr ? strlen(pw) : 0;
    bool pw_ok = pw_len == 0 || (pw_len >= 8 && pw_len <= 63);
    if (pw_len == 64) {
        pw_ok = true;
        for (size_t i = 0; i < pw_len; ++i) {
            pw_ok = pw_ok && std::isxdigit(static_cast<unsigned char>(pw[i])) != 0;
        }
    }
    if (ssid_len == 0 || ssid_len > 32 || !pw_ok) {
        PR_ERR("Wi-Fi credentials refused: ssid of %zu bytes (1 to 32), password of %zu (none, 8 to 63, or "
               "64 hex)",
               ssid_len, pw_len);
        return FALSE;
    }
    return TRUE;
}

namespace
{

// Checks the frame and returns the credentials to take, or an error text.
const CHAR_T* wifi_check(const cJSON* root, const CHAR_T** ssid, const CHAR_T** pw)
{
    const cJSON* s = cJSON_GetObjectItem(root, "ssid");
    const cJSON* p = cJSON_GetObjectItem(root, "passwd");
    if (!cJSON_IsString(s) || (p != nullptr && !cJSON_IsString(p))) {
        return format_error(FRM_TP_WIFI_CHANGE);
    }
    *ssid = s->valuestring;
    // An empty password is an open network, as in access-point provisioning.
    *pw = cJSON_IsString(p) && p->valuestring[0] != '\0' ? p->valuestring : nullptr;
    return lan_wifi_creds_usable(*ssid, *pw) ? nullptr : kDataFormat;
}

} // namespace

cJSON* lan_cfg_parse(const CHAR_T* text, size_t len)
{
    // One whole document, so that what is checked (the digest remembered
    // below, a log line) is all that is acted on. A NUL byte is refused by
    // the whole-document read before the escape scan would stop at it.
    cJSON* root = json_parse_whole_no_nul(text, len);
    if (!cJSON_IsObject(root)) {
        PR_ERR("Json Parse Fails");
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

const CHAR_T* lan_cfg_frame(UINT_T fr_type, const CHAR_T* text)
{
    CHAR_T* masked = json_mask_secrets(text);
    PR_DEBUG("Rev Data:%s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    cJSON* root = lan_cfg_parse(text, strlen(text));
    if (root == nullptr) {
        return kDataFormat;
    }
    const CHAR_T* err = nullptr;
    const CHAR_T* ssid = nullptr;
    const CHAR_T* pw = nullptr;
    if (err == nullptr && fr_type == FRM_TP_WIFI_CHANGE) {
        err = wifi_check(root, &ssid, &pw);
    }
    // The document as parsed: no spacing or escape variant of a frame taken
    // before passes as new.
    CHAR_T* doc = err == nullptr ? cJSON_PrintUnformatted(root) : nullptr;
    if (err == nullptr && (doc == nullptr || !lan_cfg_once_take(fr_type, doc))) {
        err = kDataFormat;
    } else if (err == nullptr) {
        switch (fr_type) {
        case FRM_TP_BIND_TOKEN:
            err = bind_token(root);
            break;
        case FRM_TP_PERMIT_JOIN:
            err = permit_join(root);
            break;
        default:
            err = inner_result(gw_wifi_modify_and_conn(ssid, pw), FRM_TP_WIFI_CHANGE);
            break;
        }
    }
    cJSON_free(doc);
    cJSON_Delete(root);
    return err;
}
