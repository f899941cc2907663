/*
 * Keeps the device's P2P configuration and login password in the device's key/value store and
 * exchanges them with the cloud. The configuration is fetched from the cloud as JSON and stored as
 * text under "p2p_auth_info"; "p2p_type" is set to "4" once a fetch succeeded, and readers parse
 * the stored text into P2P_AUTH_PARAM_S. The password lives under "p2p_pwd": when none is stored,
 * a new one is made and reported to the cloud, and it is stored only after the cloud accepted it.
 * The MQTT connect permit does the same and keeps its success in a flag, which the gateway reset
 * clears together with all three records. Pauses between retries go through a replaceable hook so
 * tests need not sleep.
 */
#include "rtc/transfer/phone/p2p_credentials.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "device/device_hooks.h"
#include "device/enrol/enrol_hooks.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/secure_random.h"
#include "platform/settings.h"

#include <cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace
{

constexpr const CHAR_T* kAuthInfo = "p2p_auth_info";
constexpr const CHAR_T* kPwd = "p2p_pwd";
constexpr const CHAR_T* kType = "p2p_type";
// The configuration type asked of the cloud; a successful fetch records it as the text "4" under
// kType.
constexpr INT_T kFetchType = 4;
constexpr INT_T kPasswdTries = 20;
constexpr INT_T kPermitFailuresBeforeState7 = 20;
// Logs show this in place of any password.
constexpr const CHAR_T* kMask = "******";

// The MQTT permit runs on the MQTT task alone; atomics keep a test's reset safe.
std::atomic<bool> s_p2p_passwd_flag{false};
// Consecutive failed permit reports; a success or p2p_credentials_reset_state sets it back to 0.
std::atomic<INT_T> s_permit_failures{0};
// When set, pause_ms calls it instead of sleeping.
std::atomic<VOID_T (*)(UINT_T)> s_pause_hook{nullptr};

VOID_T pause_ms(UINT_T ms)
{
    if (auto hook = s_pause_hook.load()) {
        hook(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The record as a text ("" when missing); false when it could not be read.
bool read_record(const CHAR_T* key, std::string* out)
{
    BYTE_T* value = nullptr;
    UINT_T len = 0;
    out->clear();
    // A failed read or a null value gives false with out left empty.
    if (wd_common_read(key, &value, &len) != OPRT_OK || value == nullptr) {
        return false;
    }
    // The text stops at the first NUL or at len, so the NUL that write_text stores is not part of
    // it.
    out->assign(reinterpret_cast<const CHAR_T*>(value), strnlen(reinterpret_cast<const CHAR_T*>(value), len));
    wd_common_free_data(value);
    return true;
}

OPERATE_RET write_text(const CHAR_T* key, const CHAR_T* text)
{
    // The NUL is stored too, so writing "" stores a single byte, which read_record returns as "".
    return wd_common_write(key, reinterpret_cast<const BYTE_T*>(text), static_cast<UINT_T>(strlen(text) + 1));
}

VOID_T copy_member(const cJSON* root, const CHAR_T* name, CHAR_T* out, size_t size)
{
    // A missing or non-string member leaves out as it was; a longer value is cut to size - 1
    // characters.
    const cJSON* item = cJSON_GetObjectItem(root, name); // case-insensitive
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        std::snprintf(out, size, "%s", item->valuestring);
    }
}

VOID_T log_masked(const CHAR_T* prefix, const CHAR_T* json)
{
    // An empty text is logged when masking gives null; the masked copy is released with Free.
    CHAR_T* masked = json_mask_secrets(json);
    PR_DEBUG("%s%s", prefix, log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
}

OPERATE_RET report(const CHAR_T* passwd)
{
    cJSON* result = nullptr;
    // Only the status matters; any JSON result the cloud call returns is deleted unread.
    const OPERATE_RET rc = httpc_ipc_p2p_passwd_update(passwd, &result);
    cJSON_Delete(result);
    return rc;
}

std::string user_name()
{
    return plat_setting_text("p2p.user_name", "admin", 1, P2P_NAME_LEN, false);
}

} // namespace

VOID_T p2p_credentials_set_sleep(VOID_T (*sleep_ms)(UINT_T ms))
{
    s_pause_hook = sleep_ms;
}

VOID_T p2p_credentials_reset_state(VOID_T)
{
    s_p2p_passwd_flag = false;
    s_permit_failures = 0;
}

VOID_T p2p_make_passwd(CHAR_T* out)
{
    // The prefix defaults to "rv", and the 9-byte limit leaves prefix plus six hex digits: random
    // bytes 0a ff 03 give "rv0aff03".
    const std::string prefix = plat_setting_text("p2p.passwd_prefix", "rv", 2, 2, false);
    BYTE_T rnd[3] = {};
    plat_random_bytes(rnd, sizeof rnd);
    std::snprintf(out, P2P_PASSWD_LEN + 1, "%s%02x%02x%02x", prefix.c_str(), rnd[0], rnd[1], rnd[2]);
}

VOID_T p2p_read_stored_passwd(CHAR_T* out)
{
    std::string stored;
    // A failed read is ignored, so out then holds "".
    read_record(kPwd, &stored);
    std::snprintf(out, P2P_PASSWD_LEN + 1, "%s", stored.c_str());
}

OPERATE_RET ravu_ipc_p2p_get_auth_param(P2P_AUTH_PARAM_S* param)
{
    if (param == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    std::memset(param, 0, sizeof *param);
    std::string text;
    // Missing, unreadable and empty records all give -1.
    if (!read_record(kAuthInfo, &text) || text.empty()) {
        PR_ERR("read p2p_auth_info fails ..%d", -1);
        return -1;
    }
    log_masked("load str:", text.c_str());
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        PR_ERR("parse json fails");
        return -802;
    }
    // Every member is optional; an absent one stays zeroed by the memset above.
    copy_member(root, "initStr", param->init_str, sizeof param->init_str);
    copy_member(root, "crcKey", param->crc_key, sizeof param->crc_key);
    copy_member(root, "p2pKey", param->p2p_key, sizeof param->p2p_key);
    copy_member(root, "p2pId", param->did, sizeof param->did);
    copy_member(root, "wakeupServerKey", param->wakeup_svrkey, sizeof param->wakeup_svrkey);
    const cJSON* list = cJSON_GetObjectItem(root, "wakeupServerList");
    CHAR_T* servers[] = {param->wakeup_server1, param->wakeup_server2, param->wakeup_server3};
    if (cJSON_IsArray(list)) {
        const INT_T n = cJSON_GetArraySize(list);
        // At most three servers are taken; a non-string entry leaves its server empty and does not
        // shift later ones.
        for (INT_T i = 0; i < n && i < 3; ++i) {
            const cJSON* item = cJSON_GetArrayItem(list, i);
            if (cJSON_IsString(item)) {
                std::snprintf(servers[i], sizeof param->wakeup_server1, "%s", item->valuestring);
            }
        }
    }
    const cJSON* type = cJSON_GetObjectItem(root, "type");
    // A missing or non-numeric "type" gives 2.
    param->type = cJSON_IsNumber(type) ? type->valueint : 2;
    cJSON_Delete(root);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_p2p_auth(RAVU_IPC_P2P_AUTH_S* auth)
{
    if (auth == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    std::memset(auth, 0, sizeof *auth);
    // The return values are ignored, so the password stays empty when ravu_ipc_p2p_get_pw fails.
    ravu_ipc_p2p_get_name(auth->p2p_name);
    ravu_ipc_p2p_get_pw(auth->p2p_passwd);
    ravu_ipc_p2p_get_lk(auth->gw_local_key);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_p2p_get_pw(CHAR_T* out)
{
    if (out == nullptr) {
        return -1;
    }
    CHAR_T stored[P2P_PASSWD_LEN + 1] = {};
    p2p_read_stored_passwd(stored);
    // A stored password always wins; a new one is made only when none is stored.
    if (stored[0] != '\0') {
        PR_DEBUG("get p2p passwd = %s", kMask);
        std::memcpy(out, stored, sizeof stored);
        return OPRT_OK;
    }
    // Up to 20 tries with a 500 ms pause after each failure, so a cloud that keeps failing costs
    // about 10 s before -1.
    for (INT_T attempt = 1; attempt <= kPasswdTries; ++attempt) {
        CHAR_T made[P2P_PASSWD_LEN + 1] = {};
        p2p_make_passwd(made);
        PR_NOTICE("p2p passwd change to %s", kMask);
        if (report(made) == OPRT_OK) {
            // The password is used once the cloud accepted it, even if storing it fails.
            std::memcpy(out, made, sizeof made);
            write_text(kPwd, made);
            return OPRT_OK;
        }
        PR_ERR("passwd update failed [%d]", attempt);
        pause_ms(500);
    }
    PR_ERR("p2p passwd update failed");
    return -1;
}

OPERATE_RET ravu_ipc_p2p_update_pw(const CHAR_T* passwd)
{
    PR_NOTICE("p2p passwd report %s", kMask);
    const OPERATE_RET rc = report(passwd);
    if (rc != OPRT_OK) {
        PR_ERR("passwd update failed");
    }
    return rc;
}

OPERATE_RET ravu_ipc_p2p_get_lk(CHAR_T* out)
{
    // At most 16 characters of the gateway's local key, plus the NUL.
    std::snprintf(out, 17, "%s", get_gw_cntl()->gw_actv.local_key);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_p2p_get_name(CHAR_T* out)
{
    std::snprintf(out, P2P_NAME_LEN + 1, "%s", user_name().c_str());
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_p2p_get_id(CHAR_T* out, UINT_T out_size)
{
    if (out == nullptr || out_size == 0) {
        PR_ERR("input error");
        return -2;
    }
    // out is left empty on every failure.
    out[0] = '\0';
    P2P_AUTH_PARAM_S param;
    const OPERATE_RET rc = ravu_ipc_p2p_get_auth_param(&param);
    if (rc == OPRT_OK) {
        std::snprintf(out, out_size, "%s", param.did);
    }
    return rc;
}

OPERATE_RET ravu_ipc_get_p2p_auth_proc(VOID_T)
{
    cJSON* result = nullptr;
    const OPERATE_RET rc = httpc_ipc_p2p_cfg_get(kFetchType, &result);
    // Without a result an OK status becomes -1; the configuration is stored only when the status
    // is OK as well.
    if (result == nullptr) {
        PR_ERR("get p2p auth failed");
        return rc == OPRT_OK ? -1 : rc;
    }
    if (rc == OPRT_OK) {
        CHAR_T* text = cJSON_PrintUnformatted(result);
        if (text != nullptr) {
            log_masked("SY P2P AUTH:", text);
            write_text(kAuthInfo, text);
            cJSON_free(text);
        }
    }
    cJSON_Delete(result);
    return rc;
}

OPERATE_RET ravu_ipc_check_p2p_auth_update(VOID_T)
{
    PR_DEBUG("check p2p auth update or not");
    std::string info;
    std::string type;
    read_record(kAuthInfo, &info);
    read_record(kType, &type);
    // The stored configuration counts as current only when it is non-empty and the type record is
    // "4".
    if (!info.empty() && type == "4") {
        PR_DEBUG("no need update p2p_auth_info from service");
        return OPRT_OK;
    }
    PR_NOTICE("update p2p_auth_info from service, type %d", kFetchType);
    // Retries once a second with no limit until a fetch succeeds, warning on every fifth try, so
    // the function only ever returns 0.
    for (INT_T tries = 1; ravu_ipc_get_p2p_auth_proc() != OPRT_OK; ++tries) {
        pause_ms(1000);
        if (tries % 5 == 0) {
            PR_WARN("get p2p auth retry cnt[%d]", tries);
        }
    }
    PR_NOTICE("get p2p auth info from service");
    write_text(kType, "4");
    return OPRT_OK;
}

VOID_T iot_gw_reset_cb(VOID_T)
{
    PR_DEBUG("__begin");
    // Emptied records make the next permit or password read create a new password and the next
    // update check fetch the configuration again.
    if (write_text(kAuthInfo, "") != OPRT_OK) {
        PR_ERR("reset  p2p_auth_info failed");
    }
    if (write_text(kPwd, "") != OPRT_OK) {
        PR_ERR("reset  p2p_pwd failed");
    }
    if (write_text(kType, "") != OPRT_OK) {
        PR_ERR("reset  p2p_type failed");
    }
    s_p2p_passwd_flag = false;
}

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    // After one success the permit returns at once without reading the store.
    if (s_p2p_passwd_flag) {
        return 0;
    }
    CHAR_T stored[P2P_PASSWD_LEN + 1] = {};
    p2p_read_stored_passwd(stored);
    if (stored[0] != '\0') {
        PR_DEBUG("get p2p passwd = %s", kMask);
        s_p2p_passwd_flag = true;
        return 0;
    }
    CHAR_T made[P2P_PASSWD_LEN + 1] = {};
    p2p_make_passwd(made);
    PR_NOTICE("p2p passwd change to %s", kMask);
    if (report(made) == OPRT_OK) {
        write_text(kPwd, made);
        s_p2p_passwd_flag = true;
        s_permit_failures = 0;
        set_gw_ext_stat(EXT_NORMAL_S);
        return 0;
    }
    // fetch_add returns the count from before this failure: 0 on the first one.
    const INT_T before = s_permit_failures.fetch_add(1);
    PR_ERR("passwd update failed %d", before);
    s_p2p_passwd_flag = false;
    // With the threshold 20, the first EXT_NET_FAIL comes on the 22nd consecutive failure (before
    // is 21), and again on every failure after it.
    if (before > kPermitFailuresBeforeState7) {
        set_gw_ext_stat(EXT_NET_FAIL);
    }
    return -1;
}
