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

constexpr UINT_T kChanTimeMinMs = 100;
constexpr UINT_T kChanTimeMaxMs = 2000;
constexpr OPERATE_RET kChanTimeRefused = -4;

// A text member; one of another JSON type counts as missing.
const CHAR_T* text_member(const cJSON* root, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// The received QR text for the log, with the token and the password hidden.
std::string masked_qrcode(const cJSON* root, size_t len)
{
    if (!cJSON_IsObject(root)) {
        return "<" + std::to_string(len) + " bytes, not a JSON object>";
    }
    // Built member by member: a token or password under any case of its name,
    // repeated or not, is hidden, and nothing made here is left unowned.
    cJSON* copy = cJSON_CreateObject();
    for (const cJSON* m = root->child; copy != nullptr && m != nullptr; m = m->next) {
        const char* name = m->string != nullptr ? m->string : "";
        if (strcasecmp(name, "t") == 0 || strcasecmp(name, "p") == 0) {
            cJSON_AddStringToObject(copy, name, "******");
        } else {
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
    PR_DEBUG("Rev:%s", masked_qrcode(root, std::char_traits<char>::length(p_str)).c_str());
    PR_DEBUG("Source:%d", source);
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

OPERATE_RET ravu_ipc_thing_config_start(const CHAR_T* ssid, const CHAR_T* passwd, BOOL_T update_token,
                                        UINT_T timeout)
{
    GW_CNTL_S* gw = get_gw_cntl();
    std::string token;
    if (update_token) {
        cJSON* result = nullptr;
        const OPERATE_RET op_ret = http_get_dev_token_create(&result);
        if (op_ret != OPRT_OK) {
            PR_ERR("fail to get token, ret %d", op_ret);
            cJSON_Delete(result);
            return op_ret;
        }
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, "token");
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            PR_ERR("no token returned");
            cJSON_Delete(result);
            return OPRT_DB_JSON_PARSE;
        }
        token = std::string(gw->gw_wsm.region) + item->valuestring;
        cJSON_Delete(result);
    } else {
        token = gw->gw_wsm.token;
    }
    if (token.size() > 63) {
        token.resize(63);
    }
    if (ssid == nullptr) {
        ssid = gw->gw_wsm.ssid;
        passwd = gw->gw_wsm.passwd;
    }
    PR_NOTICE("ready to broadcast with ssid %s passwd %s token %s", ssid, log_secret_text(passwd),
              log_secret_text(token.c_str()));
    return thing_config_start(ssid, passwd, token.c_str(), timeout);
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

OPERATE_RET ravu_ipc_log_setting(INT_T level, const CHAR_T* file, BOOL_T if_ms_level)
{
    PR_NOTICE("---ravu_ipc_log_setting begin---");
    OPERATE_RET first = SetLogManageAttr(level);
    if (first != OPRT_OK) {
        PR_ERR("---ravu_iot_set_log_attr error---");
    }
    if (file != nullptr && file[0] != '\0') {
        IPC_SDK_CTL_S& ctl = *ipc_sdk_ctl();
        FILE* fp = plat_fopen(file, "a");
        OPERATE_RET op_ret = fp != nullptr ? SetLogManageFile(fp) : OPRT_COM_ERROR;
        if (op_ret != OPRT_OK) {
            PR_ERR("---ravu_iot_set_log_file error---");
            if (fp != nullptr) {
                std::fclose(fp);
            }
            first = first != OPRT_OK ? first : op_ret;
        } else {
            if (ctl.log_file != nullptr) {
                std::fclose(ctl.log_file);
            }
            ctl.log_file = fp;
        }
    }
    const OPERATE_RET op_ret = SetLogManagemtime(if_ms_level);
    first = first != OPRT_OK ? first : op_ret;
    PR_NOTICE("---ravu_ipc_log_setting end---");
    return first;
}
