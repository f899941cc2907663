/*
 * Uploads notification content to cloud storage and sends the notification message on a data
 * point. Each content upload first makes sure the storage configuration is current (fetched
 * through the NOTIFY_IO_S table, kept for NOTIFY_CONFIG_TTL, its host's CA required), then puts
 * the data under a per-second unique object name and appends a unit with its key to the caller's
 * NOTIFICATION_MESSAGE. Pictures are encrypted here under a fresh key; media and audio arrive
 * encrypted with their key. A message upload turns the gathered units into text and reports it
 * raw; each failure is also written as a numbered step to a log sequence.
 */
#include "media/notify/notify_content.h"

#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "cloud/storage/heap_buf.h"
#include "cloud/storage/pic_crypt.h"
#include "cloud/storage/storage_ca.h"
#include "device/iot/dp_compose.h"
#include "device/mqc/mqc_app.h"
#include "media/facade/notify_log_seq.h"
#include "media/notify/notify_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// A NULL time string reports without a time; otherwise the time string is passed on.
OPERATE_RET default_report_raw(BYTE_T dp, const BYTE_T* data, UINT_T len, UINT_T time_out,
                               const CHAR_T* time_str)
{
    if (time_str == nullptr) {
        return dev_report_dp_raw_sync_extend(nullptr, dp, data, len, time_out, TRUE);
    }
    return dev_report_dp_raw_sync_extend_with_time(nullptr, dp, data, len, time_out, TRUE, time_str);
}

// The outside calls used until notification_set_io replaces them.
constexpr NOTIFY_IO_S kNotifyDefaultIo = {cloud_get_detect_storage_config, cloud_require_new_ca,
                                          cloud_put_data_to_file,          default_report_raw,
                                          mqc_door_bell_press_generic,     uni_time_get_posix};

// The cached storage configuration and the object-naming state, shared by all uploads.
struct NotificationCtl {
    // 1 once a configuration was fetched and its CA obtained; 0 makes the next upload fetch again.
    INT_T inited = 0;
    // Wall-clock time of the last successful fetch.
    TIME_T update_time = 0;
    TIME_T expire_time = 0; // kept for the record's shape, not written
    CLOUD_CONFIG_S config{};
    NOTIFY_IO_S io = kNotifyDefaultIo;
    // Object names of the last named second: a second upload in the same
    // second must not replace the first one's object.
    TIME_T name_second = 0;
    UINT_T name_count = 0;
};

NotificationCtl g_notification_ctl;

// Copies at most size - 1 characters and terminates.
void copy_text(CHAR_T* dst, size_t size, const CHAR_T* src)
{
    // size must be at least 1; src is read no further than size - 1 characters.
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Fetches the configuration only when none is held or the held one is NOTIFY_CONFIG_TTL old.
// update_time and inited change only on success, so after a failure every call tries again.
OPERATE_RET content_check_init()
{
    NotificationCtl& ctl = g_notification_ctl;
    const TIME_T now = g_notification_ctl.io.now();
    // A clock set back gives a huge unsigned age: fetched again.
    if (ctl.inited == 1 && static_cast<TIME_T>(now - ctl.update_time) < NOTIFY_CONFIG_TTL) {
        return OPRT_OK;
    }
    PR_DEBUG("cloud config Not Inited");
    OPERATE_RET rc = ctl.io.get_config(&ctl.config);
    if (rc != OPRT_OK) {
        PR_ERR("cloud_get_detect_storage_config fail, ret %d", rc);
        notify_record(30, "get_cfg_err");
        return rc;
    }
    std::string host;
    // Example: bucket "b" and endpoint "e" give host "b.e"; for "azure" ak and endpoint are joined
    // without a dot.
    if (std::strcmp(ctl.config.provider, "azure") == 0) {
        host = std::string(ctl.config.ak) + ctl.config.endpoint;
    } else {
        host = std::string(ctl.config.bucket) + "." + ctl.config.endpoint;
    }
    rc = ctl.io.require_ca(host.c_str(), STORAGE_CA_TYPE_NOTIFY);
    if (rc != OPRT_OK) {
        PR_ERR("require ca fail, ret %d", rc);
        notify_record(31, "get_ca_err");
        return rc;
    }
    ctl.update_time = now;
    ctl.inited = 1;
    PR_DEBUG("cloud config Init Success");
    return OPRT_OK;
}

// Fills the next unit of the message: the bucket is set on each call, the unit takes the key when
// one is given and the configuration's object as its info, then the count grows by one.
OPERATE_RET message_pack(const CHAR_T* key, void* message)
{
    auto* m = static_cast<NOTIFICATION_MESSAGE*>(message);
    // A record holds only the units it was allocated for.
    if (m->count < 0 || m->count >= notification_message_capacity(message)) {
        PR_ERR("message full: %d units", m->count);
        return OPRT_COM_ERROR;
    }
    const CLOUD_CONFIG_S& c = g_notification_ctl.config;
    copy_text(m->bucket, sizeof m->bucket, c.bucket);
    PR_DEBUG("Bucket:%s", m->bucket);
    NOTIFICATION_MESSAGE_UNIT& u = m->unit[m->count];
    if (key != nullptr) {
        copy_text(u.key, sizeof u.key, key);
        PR_DEBUG("Add Key %s To Msg[%d]", "******", m->count);
    }
    copy_text(u.info, sizeof u.info, c.object);
    PR_DEBUG("Add Obj %s To Msg[%d]", u.info, m->count);
    m->count += 1;
    return OPRT_OK;
}

// "<time>.<suffix>" for the first object of a second; later ones of the same
// second get "_<n>" after the time, so no upload replaces an earlier one.
std::string object_name(TIME_T current_time, const CHAR_T* suffix)
{
    NotificationCtl& ctl = g_notification_ctl;
    // name_count 0 also resets, so the first name after notification_set_io is right even for
    // second 0.
    if (ctl.name_count == 0 || ctl.name_second != current_time) {
        ctl.name_second = current_time;
        ctl.name_count = 0;
    }
    const UINT_T n = ctl.name_count++;
    std::string name = std::to_string(static_cast<UINT_T>(current_time));
    if (n > 0) {
        name += "_" + std::to_string(n);
    }
    return name + "." + suffix;
}

// Uploads data under a fresh object name and adds it with key to the message.
OPERATE_RET put_and_pack(TIME_T current_time, const CHAR_T* suffix, const CHAR_T* content_type,
                         const BYTE_T* data, UINT_T len, const CHAR_T* key, void* message, const char* who)
{
    const std::string name = object_name(current_time, suffix);
    NotificationCtl& ctl = g_notification_ctl;
    OPERATE_RET rc =
        ctl.io.put(&ctl.config, "https", UPLOAD_PATH_DETECT, name.c_str(), content_type, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("%s put failed:%d", who, rc);
        notify_record(32, "put_fail");
        return NOTIFY_ERR_PUT;
    }
    rc = message_pack(key, message);
    if (rc != OPRT_OK) {
        PR_ERR("__message_pack error:%d", rc);
        notify_record(33, "pack_err");
        return NOTIFY_ERR_PACK;
    }
    return OPRT_OK;
}

// Encrypts a picture under a fresh key and uploads it.
OPERATE_RET put_encrypted_picture(TIME_T current_time, const CHAR_T* suffix, const CHAR_T* content_type,
                                  const CHAR_T* data, INT_T data_len, void* message, const char* who)
{
    CHAR_T key[NOTIFY_CONTENT_KEY_LEN + 1];
    OPERATE_RET rc = notify_content_key(key);
    if (rc != OPRT_OK) {
        return rc;
    }
    BYTE_T* out = nullptr;
    UINT_T out_len = 0;
    rc =
        cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>(data), static_cast<UINT_T>(data_len),
                                         &out, &out_len, reinterpret_cast<const BYTE_T*>(key));
    if (rc != OPRT_OK) {
        PR_ERR("encrypt picture fail %d", rc);
        notify_record(34, "enpic_err");
        return rc;
    }
    // Released through HeapFree when this function returns.
    const std::unique_ptr<BYTE_T, HeapFree> owned(out);
    return put_and_pack(current_time, suffix, content_type, out, out_len, key, message, who);
}

OPERATE_RET send_text(BYTE_T dp, const std::string& text, UINT_T time_out, const CHAR_T* time_str)
{
    PR_DEBUG("final:%s", "******");
    const OPERATE_RET rc =
        g_notification_ctl.io.report_raw(dp, reinterpret_cast<const BYTE_T*>(text.data()),
                                         static_cast<UINT_T>(text.size()), time_out, time_str);
    if (rc != OPRT_OK) {
        PR_ERR("notification_message_upload failed:%d", rc);
        notify_record(35, "upload_err");
        return rc;
    }
    PR_DEBUG("notification_message_upload success");
    return OPRT_OK;
}

// A NULL message is an error; generic NULL gives the plain message text.
OPERATE_RET message_upload(BYTE_T dp, void* message, UINT_T time_out, const CHAR_T* time_str,
                           const NOTIFY_GENERIC_TEXT_S* generic)
{
    if (message == nullptr) {
        PR_ERR("notification_message_upload hava nothing to report");
        notify_record(36, "msg_null");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("notify DP:%d timeout:%u", dp, time_out);
    const auto* m = static_cast<const NOTIFICATION_MESSAGE*>(message);
    const std::string text = notify_message_text(m, generic);
    PR_DEBUG("count:%d and len:%d", m->count, static_cast<INT_T>(text.size()));
    return send_text(dp, text, time_out, time_str);
}

} // namespace

// Step numbers tell where a failure happened (20 to 38 in this file); when the log sequence cannot
// be had the failure is not recorded.
VOID_T notify_record(BYTE_T step, const CHAR_T* word)
{
    LOG_SEQ_S* seq = nullptr;
    if (notify_log_seq_init(&seq) != OPRT_OK || seq == nullptr) {
        return;
    }
    LS_DATA_S entry{};
    entry.seq_num = step;
    entry.ldt = LDT_STRING;
    // snprintf cuts the word to the entry's size.
    std::snprintf(entry.data.str_data, sizeof entry.data.str_data, "%s", word);
    // Failures freeze the sequence and go to the online log service.
    insert_error_log_seq(seq, &entry);
}

// NULL restores the defaults. The cached configuration and naming state are cleared, so the next
// upload fetches with the new calls.
VOID_T notification_set_io(const NOTIFY_IO_S* io)
{
    g_notification_ctl.io = io == nullptr ? kNotifyDefaultIo : *io;
    g_notification_ctl.inited = 0;
    g_notification_ctl.update_time = 0;
    g_notification_ctl.name_second = 0;
    g_notification_ctl.name_count = 0;
}

const NOTIFY_IO_S* notification_io(VOID_T)
{
    return &g_notification_ctl.io;
}

// Uploads a picture as "image/<suffix>", e.g. "jpeg" gives "image/jpeg"; encrypted under a fresh
// key when asked, otherwise the unit gets no key. A failed configuration fetch returns
// NOTIFY_ERR_INIT.
OPERATE_RET notification_content_upload_from_buffer(TIME_T current_time, const CHAR_T* suffix,
                                                    const CHAR_T* data, INT_T data_len, BOOL_T encryptNeeded,
                                                    void* message)
{
    static constexpr const char* kWho = "notification_content_upload_from_buffer";
    if (suffix == nullptr || data == nullptr || message == nullptr || data_len <= 0) {
        PR_ERR("%s illegal input", kWho);
        notify_record(20, "param_err");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("notification from buffer. suffix:%s data_len:%d", suffix, data_len);
    const OPERATE_RET rc = content_check_init();
    if (rc != OPRT_OK) {
        PR_ERR("%s init failed:%d", kWho, rc);
        return NOTIFY_ERR_INIT;
    }
    CHAR_T content_type[32];
    std::snprintf(content_type, sizeof content_type, "image/%s", suffix);
    OPERATE_RET up = OPRT_OK;
    if (encryptNeeded) {
        up = put_encrypted_picture(current_time, suffix, content_type, data, data_len, message, kWho);
    } else {
        up = put_and_pack(current_time, suffix, content_type, reinterpret_cast<const BYTE_T*>(data),
                          static_cast<UINT_T>(data_len), nullptr, message, kWho);
    }
    if (up == OPRT_OK) {
        PR_DEBUG("%s success", kWho);
    }
    return up;
}

// Chooses by suffix and checks the configuration's msg_type bits: 1 for pictures ("jpeg", "png"),
// 2 for audio ("pcm"), 4 for media ("media"). Example: msg_type 5 takes pictures and media but
// refuses "pcm" with NOTIFY_ERR_KIND.
OPERATE_RET notification_content_upload_from_buffer_generic(TIME_T current_time, const CHAR_T* suffix,
                                                            const CHAR_T* data, INT_T data_len,
                                                            const CHAR_T* secret_key, void* message)
{
    static constexpr const char* kWho = "notification_content_upload_from_buffer_generic";
    if (suffix == nullptr || data == nullptr || message == nullptr || data_len <= 0) {
        PR_ERR("%s illegal input", kWho);
        notify_record(20, "param_err");
        return OPRT_INVALID_PARM;
    }
    const OPERATE_RET rc = content_check_init();
    if (rc != OPRT_OK) {
        PR_ERR("%s init failed:%d", kWho, rc);
        return NOTIFY_ERR_INIT;
    }
    const INT_T accepted = g_notification_ctl.config.msg_type;
    const bool picture = std::strcmp(suffix, "jpeg") == 0 || std::strcmp(suffix, "png") == 0;
    const bool media = std::strcmp(suffix, "media") == 0;
    const bool audio = std::strcmp(suffix, "pcm") == 0;
    OPERATE_RET up = OPRT_OK;
    if (picture) {
        if ((accepted & 1) == 0) {
            PR_ERR("picture not support");
            notify_record(21, "content_err");
            return NOTIFY_ERR_KIND;
        }
        CHAR_T content_type[32];
        std::snprintf(content_type, sizeof content_type, "image/%s", suffix);
        up = put_encrypted_picture(current_time, suffix, content_type, data, data_len, message, kWho);
    } else if (media || audio) {
        if (media && (accepted & 4) == 0) {
            PR_ERR("video not support");
            notify_record(21, "content_err");
            return NOTIFY_ERR_KIND;
        }
        if (audio && (accepted & 2) == 0) {
            PR_ERR("audio not support");
            notify_record(21, "content_err");
            return NOTIFY_ERR_KIND;
        }
        // Already encrypted by the caller under secret_key.
        CHAR_T key[NOTIFY_CONTENT_KEY_LEN + 1] = {};
        // With no secret key the unit's key stays empty; a longer one is cut to
        // NOTIFY_CONTENT_KEY_LEN.
        if (secret_key != nullptr) {
            copy_text(key, sizeof key, secret_key);
        }
        up = put_and_pack(current_time, suffix, "media/av", reinterpret_cast<const BYTE_T*>(data),
                          static_cast<UINT_T>(data_len), key, message, kWho);
    } else {
        PR_ERR("unsupported type %s", suffix);
        notify_record(21, "content_err");
        return NOTIFY_ERR_KIND;
    }
    if (up == OPRT_OK) {
        PR_DEBUG("%s success", kWho);
    }
    return up;
}

OPERATE_RET notification_message_upload(BYTE_T dp, void* message, UINT_T time_out)
{
    return message_upload(dp, message, time_out, nullptr, nullptr);
}

OPERATE_RET notification_message_upload_generic(BYTE_T dp, void* message, UINT_T time_out,
                                                const CHAR_T* notify_cmd, const CHAR_T* notify_with,
                                                const CHAR_T* notify_type, const CHAR_T* extra_data)
{
    const NOTIFY_GENERIC_TEXT_S generic = {notify_cmd, notify_type, notify_with, extra_data};
    return message_upload(dp, message, time_out, nullptr, &generic);
}

// The message argument is not used: the report carries a presigned URL built from the held
// configuration and the current time.
OPERATE_RET notification_snapshot_message_upload(BYTE_T dp, void* /*message*/, UINT_T time_out)
{
    const std::string url = notify_presigned_url(&g_notification_ctl.config, g_notification_ctl.io.now());
    if (url.empty()) {
        PR_ERR("snapshot url not built");
        notify_record(37, "malloc_url");
        return OPRT_MALLOC_FAILED;
    }
    // The query carries the signature and the token: logged without it.
    PR_DEBUG("###url:%s", notify_url_for_log(url).c_str());
    const OPERATE_RET rc = g_notification_ctl.io.report_raw(
        dp, reinterpret_cast<const BYTE_T*>(url.data()), static_cast<UINT_T>(url.size()), time_out, nullptr);
    if (rc != OPRT_OK) {
        PR_ERR("snapshot_message_upload failed:%d", rc);
        notify_record(38, "upload_err");
        return rc;
    }
    PR_DEBUG("snapshot_message_upload success");
    return OPRT_OK;
}
