// The recorder's configuration: the storage order and its refresh, the key
// record and the slice length.
#include "base/log/log.h"
#include "device_core/ws_db.h"
#include "media/cloud_storage/cloud_storage_ctl.h"
#include "media/cloud_storage/cloud_storage_text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr OPERATE_RET kOrderExpired = -2002;
constexpr OPERATE_RET kRemoteError = -2006;

// A stored record's text, or false.
bool read_record(const CHAR_T* key, std::string* text)
{
    BYTE_T* value = nullptr;
    UINT_T len = 0;
    if (wd_common_read(key, &value, &len) != OPRT_OK || value == nullptr) {
        return false;
    }
    text->assign(reinterpret_cast<const char*>(value), len);
    wd_common_free_data(value);
    return true;
}

OPERATE_RET write_record(const CHAR_T* key, const QZ_DB_RW_S* fields, UINT_T count)
{
    CHAR_T* out = nullptr;
    UINT_T len = 0;
    OPERATE_RET rc = wd_utils_serialize(fields, count, &out, &len);
    if (rc == OPRT_OK) {
        rc = wd_common_write(key, reinterpret_cast<const BYTE_T*>(out), len);
        wd_utils_free_outbuf(out);
    }
    return rc;
}

} // namespace

OPERATE_RET cloud_storage_refresh_config(CloudStorageCtl& c)
{
    const TIME_T now = c.io.now();
    CLOUD_CONFIG_S fresh{};
    {
        std::lock_guard<std::mutex> g(c.lock);
        fresh = c.cloud_config;
    }
    // Fetched outside the lock: an upload may be copying the configuration meanwhile.
    const OPERATE_RET rc = c.io.get_config(&fresh, TRUE);
    std::lock_guard<std::mutex> g(c.lock);
    if (rc == kOrderExpired || rc == kRemoteError) {
        PR_WARN("order expire or remote server error");
        c.type = ClOUD_STORAGE_TYPE_INVALID;
        c.expire_time = now;
        std::snprintf(c.cloud_config.store_mode, sizeof(c.cloud_config.store_mode), "max");
        return OPRT_CLOUD_ORDER_UNUSABLE;
    }
    if (rc != OPRT_OK) {
        PR_ERR("fail to get cloud config ret %d", rc);
        c.expire_time = now;
        return rc;
    }
    c.cloud_config = fresh;
    PR_NOTICE("store mode update to %s", c.cloud_config.store_mode);
    if (std::strcmp(c.cloud_config.store_mode, "alltime") == 0) {
        c.type = ClOUD_STORAGE_TYPE_CONTINUE;
    } else if (std::strcmp(c.cloud_config.store_mode, "event") == 0) {
        c.type = ClOUD_STORAGE_TYPE_EVENT;
    } else {
        c.type = ClOUD_STORAGE_TYPE_INVALID;
        c.expire_time = now;
        return OPRT_CLOUD_ORDER_UNUSABLE;
    }
    c.config_update_time = now;
    CHAR_T host[2 * CLOUD_CFG_TEXT_LEN + 2];
    if (std::strcmp(c.cloud_config.provider, "azure") == 0) {
        std::snprintf(host, sizeof(host), "%s%s", c.cloud_config.ak, c.cloud_config.endpoint);
    } else {
        std::snprintf(host, sizeof(host), "%s.%s", c.cloud_config.bucket, c.cloud_config.endpoint);
    }
    const OPERATE_RET ca = c.io.require_ca(host, 1);
    if (ca != OPRT_OK && ca != OPRT_CLOUD_ORDER_UNUSABLE) {
        PR_ERR("update cloud storage config fail");
        return ca;
    }
    return OPRT_OK;
}

VOID_T cloud_storage_load_key(CloudStorageCtl& c)
{
    std::memset(c.frames.slice.key, 0, sizeof(c.frames.slice.key));
    std::memset(c.encrypt_key_md5, 0, sizeof(c.encrypt_key_md5));
    CHAR_T md5[33] = {};
    INT_T md5Len = 0;
    BYTE_T key[16] = {};
    INT_T keyLen = 0;
    QZ_DB_RW_S fields[] = {{"md5_value", VT_STRING, md5, sizeof(md5)},
                           {"md5_len", VT_INT, &md5Len, sizeof(md5Len)},
                           {"encrypt_key_value", VT_RAW, key, sizeof(key)},
                           {"encrypt_key_len", VT_INT, &keyLen, sizeof(keyLen)}};
    std::string text;
    bool pass = false;
    if (!read_record(CLOUD_STORAGE_KEY_RECORD, &text)) {
        // None stored yet (a factory device): it comes from the cloud.
        PR_NOTICE("read key_key file failed.");
    } else if (wd_utils_deserialize(text.c_str(), fields, 4) != OPRT_OK) {
        PR_WARN("read key_key file failed.");
    } else if (md5Len != 32 || keyLen != 16) {
        PR_WARN("len error md5_len %d, encrypt_key_len %d", md5Len, keyLen);
    } else {
        CHAR_T check[33];
        cloud_storage_key_md5(key, check);
        if (std::strcmp(check, md5) != 0) {
            PR_WARN("MD5 check failed!");
        } else {
            std::memcpy(c.frames.slice.key, key, 16);
            std::snprintf(c.encrypt_key_md5, sizeof(c.encrypt_key_md5), "%s", check);
            c.need_check_encrypt_key = false;
            PR_NOTICE("encrypt key and md5 check pass");
            PR_NOTICE("use current encrypt key");
            pass = true;
        }
    }
    std::memset(key, 0, sizeof(key));
    if (!pass) {
        std::snprintf(c.encrypt_key_md5, sizeof(c.encrypt_key_md5), "0000");
        c.need_check_encrypt_key = true;
        PR_NOTICE("__check_md5_encrypt_key fail, need update from server");
    }
}

OPERATE_RET cloud_storage_store_key(CloudStorageCtl& c, const BYTE_T key[16])
{
    if (key == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::memcpy(c.frames.slice.key, key, 16);
    CHAR_T md5[33];
    cloud_storage_key_md5(key, md5);
    std::snprintf(c.encrypt_key_md5, sizeof(c.encrypt_key_md5), "%s", md5);
    INT_T md5Len = 32;
    INT_T keyLen = 16;
    BYTE_T keyCopy[16];
    std::memcpy(keyCopy, key, 16);
    const QZ_DB_RW_S fields[] = {{"md5_value", VT_STRING, md5, sizeof(md5)},
                                 {"md5_len", VT_INT, &md5Len, sizeof(md5Len)},
                                 {"encrypt_key_value", VT_RAW, keyCopy, sizeof(keyCopy)},
                                 {"encrypt_key_len", VT_INT, &keyLen, sizeof(keyLen)}};
    const OPERATE_RET rc = write_record(CLOUD_STORAGE_KEY_RECORD, fields, 4);
    std::memset(keyCopy, 0, sizeof(keyCopy));
    if (rc != OPRT_OK) {
        PR_ERR("write key_key file failed.");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("new encrypt key and md5 saved");
    return OPRT_OK;
}

UINT_T cloud_storage_choose_slice(CloudStorageCtl& c)
{
    INT_T stored = 0;
    QZ_DB_RW_S field = {"slice_duration", VT_INT, &stored, sizeof(stored)};
    std::string text;
    if (read_record(CLOUD_STORAGE_SLICE_RECORD, &text) &&
        wd_utils_deserialize(text.c_str(), &field, 1) == OPRT_OK && stored >= 3 && stored <= 60) {
        PR_NOTICE("case 1 read slice duration from db %d", stored);
        return static_cast<UINT_T>(stored);
    }
    CLOUD_CONFIG_S cfg{};
    if (c.io.get_restriction(&cfg) == OPRT_OK) {
        const UINT_T slice = cloud_storage_clamp_slice(static_cast<INT_T>(cfg.mtu));
        if (slice != cfg.mtu) {
            PR_WARN("slice duration %u is too small or too large, use default %u", cfg.mtu, slice);
        }
        INT_T value = static_cast<INT_T>(slice);
        const QZ_DB_RW_S out = {"slice_duration", VT_INT, &value, sizeof(value)};
        if (write_record(CLOUD_STORAGE_SLICE_RECORD, &out, 1) == OPRT_OK) {
            PR_DEBUG("slice_duration write success");
        } else {
            PR_WARN("write slice_duration failed.");
        }
        PR_NOTICE("case 2 get slice duration from cloud %u", slice);
        return slice;
    }
    const UINT_T slice = cloud_storage_gop_slice(c.media_setting.video_gop[E_CHANNEL_VIDEO_MAIN],
                                                 c.media_setting.video_fps[E_CHANNEL_VIDEO_MAIN]);
    PR_NOTICE("case 3 use default slice duration %u", slice);
    return slice;
}
