// The transfer module's joins to the rest of the device: signalling in from
// MQTT and the LAN link, the engine's callbacks out (signalling, logs, the
// browser auth check, the optional hardware AES).
#include "base/crypto/aes_hw.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/ipc_log_upload.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/ipc/moto_mqtt.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "rtc/transfer/browser/qz_crypt.h"
#include "rtc/transfer/browser/webrtc_session.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <cstring>
#include <string>

namespace
{

constexpr UINT_T kLogMax = 5120;
constexpr INT_T kSignalProtocol = 302;

// Reports signalling from the engine over the device's MQTT data report under the gateway id. The
// recipient is only checked for null and is not passed on.
INT_T ravu_p2p_rtc_signaling_cb(const char* to, const char* msg, uint32_t len)
{
    if (to == nullptr || msg == nullptr) {
        PR_ERR("input error");
        return -1;
    }
    if (mqc_p2p_data_rept_v41(get_gw_cntl()->gw_if.id, msg, static_cast<INT_T>(len)) != OPRT_OK) {
        PR_ERR("mqc_p2p_data_rept_v41 error");
        return -1;
    }
    return 0;
}

// Returns 0 and sends nothing when no instance or publish routine exists; otherwise it returns the
// publisher's result. The length is not passed on.
INT_T ravu_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* msg, uint32_t)
{
    if (moto_id == nullptr || msg == nullptr) {
        PR_ERR("input error");
        return -1;
    }
    MOTO_MQTT_T* moto = GetMotoMqttInstance();
    if (moto != nullptr && moto->PublishMqttMsg != nullptr) {
        return moto->PublishMqttMsg(moto_id, kSignalProtocol, msg);
    }
    return 0;
}

// Sends len bytes of the message over the LAN TCP link. The recipient is only checked for null.
INT_T ravu_p2p_lan_signaling_cb(const char* to, const char* msg, uint32_t len)
{
    PR_TRACE("__Step");
    if (to == nullptr || msg == nullptr) {
        PR_ERR("input error");
        return -1;
    }
    return lan_ipc_tcp_send(reinterpret_cast<const BYTE_T*>(msg), len);
}

INT_T ravu_p2p_rtc_log_cb(const char* text, uint32_t len)
{
    if (text == nullptr) {
        PR_ERR("input error");
        return -1;
    }
    // Rejects lengths of 5120 and above. The copy is bounded by len, so the engine's text need not
    // end with a NUL, and it is printed through "%s" rather than used as a format.
    if (len >= kLogMax) {
        PR_ERR("len is too larger");
        return -1;
    }
    std::string copy(text, len);
    return ipc_printf_log_up(__FILE__, __LINE__, __func__, 2, "%s", copy.c_str());
}

INT_T ravu_p2p_rtc_auth(char* data, uint32_t, char* expected, uint32_t expected_len)
{
    if (data == nullptr || expected == nullptr) {
        return -1;
    }
    P2P_CTL_S& ctl = p2p_ctl();
    std::string key;
    {
        std::lock_guard<std::mutex> lock(ctl.auth_mutex);
        // No password held: no caller can know the key.
        if (ctl.strP2pAuth.p2p_passwd[0] == '\0') {
            PR_ERR("auth refused: no password");
            return -1;
        }
        // The key is "password:local key", read under auth_mutex so a concurrent password change
        // cannot tear it.
        key = std::string(ctl.strP2pAuth.p2p_passwd) + ":" + ctl.strP2pAuth.gw_local_key;
    }
    PR_DEBUG("(%s)", "******");
    const INT_T rc = qz_crypt_hmac_sha256_base64(key.c_str(), data, expected, expected_len);
    // The key is cleared before the string is released, so the secret does not stay in freed
    // memory.
    std::fill(key.begin(), key.end(), '\0');
    return rc == 0 ? 0 : -1;
}

// Creates a hardware AES context with a 128-bit key. Any prefix of "encrypt" selects the
// encryption key schedule, and anything else selects decryption. On any failure the context is
// destroyed and *handle is left unchanged.
int ravu_p2p_hw_aes_create(void** handle, char*, char* crypt, char* key, int)
{
    RAVU_HW_AES_S hw{};
    aes_method_get_callback_func(&hw);
    if (handle == nullptr || crypt == nullptr || key == nullptr || hw.aes_create == nullptr) {
        return -1;
    }
    const bool encrypt = std::strncmp(crypt, "encrypt", std::strlen(crypt)) == 0;
    void* ctx = nullptr;
    if (hw.aes_create(&ctx, nullptr, 0) < 0) {
        return -1;
    }
    // Each direction gets its own key schedule.
    auto setkey = encrypt ? hw.aes_setkey_enc : hw.aes_setkey_dec;
    if (setkey == nullptr) {
        if (hw.aes_destroy != nullptr) {
            hw.aes_destroy(ctx);
        }
        return -1;
    }
    const OPERATE_RET rc = setkey(ctx, reinterpret_cast<const BYTE_T*>(key), 128);
    if (rc < 0) {
        if (hw.aes_destroy != nullptr) {
            hw.aes_destroy(ctx);
        }
        return rc;
    }
    *handle = ctx;
    return 0;
}

int ravu_p2p_hw_aes_destroy(void* handle)
{
    RAVU_HW_AES_S hw{};
    aes_method_get_callback_func(&hw);
    if (hw.aes_destroy != nullptr) {
        hw.aes_destroy(handle);
    }
    return 0;
}

// Runs the hardware CBC routine with a 128-bit key size. A negative length or a missing routine
// gives -1.
int ravu_p2p_hw_aes_decrypt(void* handle, int length, char* iv, char* input, char* output)
{
    RAVU_HW_AES_S hw{};
    aes_method_get_callback_func(&hw);
    if (hw.aes_crypt_cbc == nullptr || length < 0) {
        return -1;
    }
    return hw.aes_crypt_cbc(handle, reinterpret_cast<BYTE_T*>(iv), 128,
                            reinterpret_cast<const BYTE_T*>(input), static_cast<UINT_T>(length),
                            reinterpret_cast<BYTE_T*>(output));
}

} // namespace

// Passes incoming signalling to the engine; any engine error becomes -1.
INT_T gw_p2p_mqtt_data_cb(const CHAR_T* remote_id, const CHAR_T* text, UINT_T len)
{
    if (ravu_p2p_rtc_set_signaling(remote_id, text, static_cast<int>(len)) != 0) {
        PR_ERR("ravu_p2p_rtc_set_signaling error");
        return -1;
    }
    return 0;
}

// LAN frames take the same route as MQTT signalling; the first argument is ignored.
OPERATE_RET lan_p2p_frm_data_cb(INT_T, const CHAR_T* remote_id, const CHAR_T* text, UINT_T len)
{
    return gw_p2p_mqtt_data_cb(remote_id, text, len);
}

// The two results are added.
INT_T transfer_media_pass(VOID_T)
{
    // One pass serves both roads: the frames of the ring are read once per pass.
    return ravu_ipc_webrtc_pass() + p2p_live_pass();
}

// Registers the incoming routes and subscribes the moto topic first, then fills the outgoing
// callbacks. The hardware AES callbacks are installed only when both create and destroy exist;
// otherwise the aes members are left as the caller had them.
VOID_T p2p_fill_engine_callbacks(ravu_p2p_rtc_cb_t* cb)
{
    ravu_ipc_mqt_rtc_callback(gw_p2p_mqtt_data_cb);
    lan_ipc_frm_register_cb(lan_p2p_frm_data_cb);
    MOTO_MQTT_T* moto = GetMotoMqttInstance();
    if (moto != nullptr && moto->BookTopic != nullptr) {
        moto->BookTopic();
    }
    cb->on_signaling = ravu_p2p_rtc_signaling_cb;
    cb->on_moto_signaling = ravu_p2p_rtc_moto_signaling_cb;
    cb->on_lan_signaling = ravu_p2p_lan_signaling_cb;
    cb->on_log = ravu_p2p_rtc_log_cb;
    cb->on_auth = ravu_p2p_rtc_auth;
    cb->on_pass = transfer_media_pass;
    RAVU_HW_AES_S hw{};
    aes_method_get_callback_func(&hw);
    if (hw.aes_create != nullptr && hw.aes_destroy != nullptr) {
        cb->aes.on_create = ravu_p2p_hw_aes_create;
        cb->aes.on_destroy = ravu_p2p_hw_aes_destroy;
        cb->aes.on_encrypt = ravu_p2p_hw_aes_decrypt;
        cb->aes.on_decrypt = ravu_p2p_hw_aes_decrypt;
    } else {
        PR_DEBUG("no encrypt");
    }
}

VOID_T p2p_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T, BYTE_T)
{
    CHAR_T* text = nullptr;
    // A failed build or a null text logs the error and frees nothing.
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    // The online-log service is not on this device yet: the text goes to the log.
    PR_NOTICE("%s", log_esc(text).s);
    // The text built by make_log_seq_string is released here with Free after it has been escaped
    // and logged.
    Free(text);
}
