/*
 * Formats a printf-style log line, wraps it in a small JSON object and posts it under the device
 * id through one shared, preallocated buffer. ravu_ipc_log_upload_init must succeed first. Until
 * then, every upload returns OPRT_INVALID_PARM. One mutex serialises both the init and each whole
 * upload, so only one line occupies the buffer at a time.
 */
#include "cloud/api/ipc_log_upload.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "cloud/api/cloud_api.h"
#include "device_core/gw_cntl.h"

#include <cJSON.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

struct LogUploadCntl {
    std::mutex lock; // one line at a time, the buffer with it
    CHAR_T* buf = nullptr;
};

LogUploadCntl s_log_up;

// This keeps the text after the last '/', falling back to '\\' only when there is no '/'. So
// "a/b\\c.cpp" gives "b\\c.cpp".
const CHAR_T* base_name(const CHAR_T* file)
{
    if (file == nullptr) {
        return "Null";
    }
    const CHAR_T* slash = std::strrchr(file, '/');
    if (slash == nullptr) {
        slash = std::strrchr(file, '\\');
    }
    return slash != nullptr ? slash + 1 : file;
}

} // namespace

// Repeated calls keep the first buffer. After a failed allocation buf stays null, so a later call
// tries again.
OPERATE_RET ravu_ipc_log_upload_init(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_log_up.lock);
    if (s_log_up.buf == nullptr) {
        s_log_up.buf = static_cast<CHAR_T*>(Malloc(IPC_LOG_UPLOAD_BUF_LEN));
        if (s_log_up.buf == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
    }
    return OPRT_OK;
}

OPERATE_RET ipc_printf_log_up(const CHAR_T* pFile, INT_T line, const CHAR_T* /*pFunc*/, INT_T log_type,
                              const CHAR_T* pFmt, ...)
{
    std::lock_guard<std::mutex> guard(s_log_up.lock);
    if (s_log_up.buf == nullptr || pFmt == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The whole buffer length is handed to the post below, so bytes from an earlier, longer line
    // are cleared.
    std::memset(s_log_up.buf, 0, IPC_LOG_UPLOAD_BUF_LEN);
    va_list ap;
    va_start(ap, pFmt);
    va_list ap2;
    // The measuring vsnprintf consumes ap, so the real formatting needs its own copy.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, pFmt, ap);
    va_end(ap);
    if (n <= 0) {
        va_end(ap2);
        return OPRT_LOG_FORMAT_FAILED;
    }
    // One extra byte is added for vsnprintf's terminator, then the resize drops it from the
    // string.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pFmt, ap2);
    va_end(ap2);
    text.resize(static_cast<size_t>(n));

    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Types other than 1 and 2 get no "type" member, only "data".
    if (log_type == 1) {
        POSIX_TM_S tm{};
        uni_local_time_get(&tm);
        CHAR_T prefix[128];
        // tm_mon counts from 0, hence the +1. A January line prints as month 01.
        std::snprintf(prefix, sizeof prefix, "[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, "RAVU", base_name(pFile), line);
        text = prefix + text;
        cJSON_AddStringToObject(obj, "type", "ipc_log");
    } else if (log_type == 2) {
        cJSON_AddStringToObject(obj, "type", "ravu_p2p_log");
    }
    cJSON_AddStringToObject(obj, "data", text.c_str());
    CHAR_T* printed = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (printed == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const size_t len = std::strlen(printed);
    // Text longer than the whole buffer gets its own error code before the tighter room check
    // below.
    if (len > IPC_LOG_UPLOAD_BUF_LEN) {
        PR_ERR("log object of %zu characters over %d", len, IPC_LOG_UPLOAD_BUF_LEN);
        cJSON_free(printed);
        return OPRT_COM_ERROR;
    }
    // CLOUD_API_BODY_ROOM bytes must stay free behind the text, because the post is given the full
    // buffer length, not the text length.
    if (len + CLOUD_API_BODY_ROOM > IPC_LOG_UPLOAD_BUF_LEN) {
        PR_ERR("left size too small.%d %zu", IPC_LOG_UPLOAD_BUF_LEN, len);
        cJSON_free(printed);
        return OPRT_INVALID_PARM;
    }
    std::memcpy(s_log_up.buf, printed, len + 1);
    cJSON_free(printed);
    return iot_httpc_common_post_no_remalloc("ravu.device.log.report", "1.0", nullptr,
                                             get_gw_cntl()->gw_if.id, s_log_up.buf, IPC_LOG_UPLOAD_BUF_LEN,
                                             nullptr, nullptr);
}
