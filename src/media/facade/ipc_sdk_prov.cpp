// Provisioning fronts: the QR code, the thing-config sender, the sniffer's
// channel time; and the log settings.
#include "media/facade/ipc_sdk_ctl.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/iot/ravu_iot_init.h"
#include "device/prov/thing_config.h"
#include "device/prov/wf_nw_cfg.h"
#include "device_core/dc_errno.h"
#include "platform/device_path.h"

#include <cJSON.h>

#include <cstdio>
#include <string>

#include <strings.h>

namespace
{

// Inclusive bounds for the sniffer's channel time in milliseconds: 100 and 2000 pass, while 99 or
// 2001 gets kChanTimeRefused and nothing is set.
constexpr UINT_T kChanTimeMinMs = 100;
constexpr UINT_T kChanTimeMaxMs = 2000;
constexpr OPERATE_RET kChanTimeRefused = -4;

// A text member; one of another JSON type counts as missing.
const CHAR_T* text_member(const cJSON* root, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    // An absent member, a member that is not a string, and a string with no valuestring all come
    // back as null, so callers make one test.
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// The received QR text for the log, with the token and the password hidden.
std::string masked_qrcode(const cJSON* root, size_t len)
{
    // A failed parse (null root) or a root that is an array or scalar is logged by its length
    // only, so none of the raw text reaches the log.
    if (!cJSON_IsObject(root)) {
        return "<" + std::to_string(len) + " bytes, not a JSON object>";
    }
    // Built member by member: a token or password under any case of its name,
    // repeated or not, is hidden, and nothing made here is left unowned.
    cJSON* copy = cJSON_CreateObject();
    for (const cJSON* m = root->child; copy != nullptr && m != nullptr; m = m->next) {
        const char* name = m->string != nullptr ? m->string : "";
        // Matching ignores case, so "T" or "P" is hidden too, and the mask replaces the value
        // whatever its JSON type.
        if (strcasecmp(name, "t") == 0 || strcasecmp(name, "p") == 0) {
            cJSON_AddStringToObject(copy, name, "******");
        } else {
            // Other members are deep copies, so copy owns all it holds and the single cJSON_Delete
            // below frees it without touching root.
            cJSON_AddItemToObject(copy, name, cJSON_Duplicate(m, 1));
        }
    }
    char* text = cJSON_PrintUnformatted(copy);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(copy);
    return out;
}

} // namespace

OPERATE_RET ravu_ipc_direct_connect(const CHAR_T* p_str, INT_T source)
{
    if (source != RAVU_IPC_DIRECT_CONNECT_QRCODE || p_str == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    IPC_SDK_CTL_S& ctl = *ipc_sdk_ctl();
    cJSON* root = cJSON_Parse(p_str);
    // Logging comes before the taken test, so repeated codes are logged as well.
    PR_DEBUG("Rev:%s", masked_qrcode(root, std::char_traits<char>::length(p_str)).c_str());
    PR_DEBUG("Source:%d", source);
    // Once a code is taken, later ones answer OPRT_OK and are ignored until
    // ravu_ipc_qrcode_recon_init clears the flag; root is freed on every path out.
    if (ctl.qrcode_taken) {
        cJSON_Delete(root);
        return OPRT_OK;
    }
    if (root == nullptr) {
        PR_ERR("cJSON_Parse error");
        return OPRT_DB_JSON_PARSE;
    }
    const CHAR_T* ssid = text_member(root, "s");
    const CHAR_T* token = text_member(root, "t");
    if (ssid == nullptr || token == nullptr) {
        PR_ERR("data format error");
        cJSON_Delete(root);
        return OPRT_DB_JSON_TYPE;
    }
    const CHAR_T* passwd = text_member(root, "p");
    // An empty password is passed on as null, the same as an absent one.
    if (passwd != nullptr && passwd[0] == '\0') {
        passwd = nullptr;
    }
    PR_NOTICE("Parse ssid:%s token:%s", ssid, log_secret_text(token));
    if (passwd != nullptr) {
        PR_NOTICE("Parse passwd:%s", log_secret_text(passwd));
    }
    const OPERATE_RET op_ret = ravu_iot_gw_wf_user_cfg(ssid, passwd, token);
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu_iot_gw_wf_user_cfg err %d", op_ret);
    }
    // The flag is set and OPRT_OK returned even when the config call fails; that error is only
    // logged.
    ctl.qrcode_taken = TRUE;
    cJSON_Delete(root);
    return OPRT_OK;
}

VOID_T ravu_ipc_qrcode_recon_init(VOID_T)
{
    ipc_sdk_ctl()->qrcode_taken = FALSE;
    set_gw_ext_stat(EXT_PROD_TEST);
    PR_NOTICE("wifi QRcode_connect flag clear:%d", ipc_sdk_ctl()->qrcode_taken);
}

OPERATE_RET ravu_ipc_wifi_switch_signal_channel_time_set(UINT_T ms)
{
    if (ms < kChanTimeMinMs || ms > kChanTimeMaxMs) {
        PR_ERR("invalid channel time %u", ms);
        return kChanTimeRefused;
    }
    wf_nw_wifi_switch_signal_channel_time_set(ms);
    return OPRT_OK;
}
