/*
 * Handles the cloud's log-file request on "cmmod". upload_log_msg copies the posted text and frees
 * the message. upload then reads the whole log file, fetches the storage config, builds a
 * timestamped name, gets a CA for the storage host, puts the file, and finally tells the cloud its
 * name over MQTT with the request text. Each failing step logs and stops, so the notice goes out
 * only after a successful put.
 */
#include "device/jobs/log_file_upload.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/storage_ca.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "platform/device_path.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

void upload(const std::string& request)
{
    const std::string path = plat_device_path(LOG_FILE_PATH);
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        PR_ERR("no log file exist");
        return;
    }
    // The whole file is held in memory for the single put below.
    const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    CLOUD_CONFIG_S cfg = {};
    OPERATE_RET rc = cloud_get_detect_storage_config(&cfg);
    if (rc != OPRT_OK) {
        PR_ERR("cloud_get_storage_config error: %d.", rc);
        return;
    }
    POSIX_TM_S tm = {};
    uni_local_time_get(&tm);
    CHAR_T name[128] = {};
    // The name is "<gateway id>_YYYYMMDDhhmmss.log" in local time, with two-digit month through
    // second.
    std::snprintf(name, sizeof name, "%s_%d%02d%02d%02d%02d%02d.log", get_gw_cntl()->gw_if.id,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    CHAR_T host[2 * sizeof cfg.bucket + 2] = {};
    // For "azure" the host is the account key text joined directly to the endpoint; for any other
    // provider it is "bucket.endpoint". Either is truncated to the buffer.
    if (std::strcmp(cfg.provider, "azure") == 0) {
        std::snprintf(host, sizeof host, "%s%s", cfg.ak, cfg.endpoint);
    } else {
        std::snprintf(host, sizeof host, "%s.%s", cfg.bucket, cfg.endpoint);
    }
    rc = cloud_require_new_ca(host, STORAGE_CA_TYPE_LOG);
    if (rc != OPRT_OK) {
        PR_ERR("require ca fail, ret %d", rc);
        return;
    }
    rc = cloud_put_data_to_file(&cfg, "https", UPLOAD_PATH_LOG, name, "application/txt",
                                reinterpret_cast<const BYTE_T*>(content.data()),
                                static_cast<UINT_T>(content.size()));
    if (rc != OPRT_OK) {
        PR_ERR("fail to upload log file ret: %d.", rc);
        return;
    }
    rc = mqc_log_notify(request.c_str(), cfg.bucket, cfg.log_path, name, "");
    if (rc != OPRT_OK) {
        PR_ERR("mqc_log_notify error:%d", rc);
    }
}

VOID_T upload_log_msg(MESSAGE* msg)
{
    if (msg->pMsgData == nullptr) {
        return;
    }
    // strnlen bounded by msgDataLen does not read past the buffer even if it has no terminator.
    // The text is copied because the buffer is freed before the upload runs.
    const std::string request(static_cast<const char*>(msg->pMsgData),
                              strnlen(static_cast<const char*>(msg->pMsgData), msg->msgDataLen));
    Free(msg->pMsgData);
    upload(request);
}

} // namespace

VOID_T log_file_upload_fill_hooks(GW_CNTL_HOOKS_S* hooks)
{
    if (hooks != nullptr) {
        hooks->gw_upload_log_cb = upload_log_msg;
    }
}
