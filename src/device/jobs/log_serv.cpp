// The online log service: log-sequence uploads with their stored fallback,
// the hourly run state and the system-environment property.
#include "device/jobs/log_serv.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/jobs/log_serv_internal.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "device_core/gw_cntl_hooks.h"
#include "device_core/ws_db.h"
#include "platform/device_path.h"
#include "platform/secure_random.h"

#include <cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{

constexpr TIME_MS kLogSyncMs = 5000;
constexpr TIME_MS kRunstatMs = 3600000;
constexpr TIME_MS kPropertyMs = 1000;
constexpr UINT_T kPubTimeoutS = 10;
constexpr INT_T kPropertyStepLimit = 50;
constexpr size_t kSysEnvMax = 47;
constexpr size_t kPathMax = 63;

// A failed write is only logged, and the counters in memory stay in use. A later write_stat, or a
// rebuild at the next init, brings the block back in line.
void write_stat()
{
    LOG_SERV_CTX& c = log_serv_ctx();
    if (log_seq_stat_write(c.log_seq_path, c.stat) != OPRT_OK) {
        PR_ERR("write log seq stat failed");
    }
}

// Returns before building the topic when MQTT is down. It publishes synchronously with QoS 1 and
// waits up to kPubTimeoutS seconds. upload_mutex keeps the publishes of handle_log_seq_msg and
// sync_log_seq_tm from overlapping.
OPERATE_RET publish_seq(const std::string& text)
{
    LOG_SERV_CTX& c = log_serv_ctx();
    if (!logserv::mqtt_online()) {
        return OPRT_MQC_OFFLINE;
    }
    const std::string t = logserv::topic(&c.logseq_topic, "log_seq");
    if (t.empty()) {
        PR_ERR("logseq_topic topic is NULL");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lock(c.upload_mutex);
    return mqc_custom_pub_sync(reinterpret_cast<const BYTE_T*>(text.data()), static_cast<UINT_T>(text.size()),
                               t.c_str(), 1, kPubTimeoutS);
}

// The timer is one-shot. It is armed after every stored record, and sync_log_seq_tm arms it again
// itself only while offline or after a failed upload.
void start_log_sync()
{
    cmmod_start_tm_msg(log_serv_ctx().tmm_sync_log_seq, kLogSyncMs, TIMER_ONCE);
}

// A record that could not be sent goes to the newest file, or a new one.
void store_record(const std::string& text)
{
    LOG_SERV_CTX& c = log_serv_ctx();
    // stat.last is the file being filled. After a reset to {} it is 0, so the first stored record
    // goes to "logseq0".
    std::string file = log_seq_file(c.log_seq_path, c.stat.last);
    OPERATE_RET rc = log_seq_append(file, text);
    if (rc == OPRT_OK) {
        // The first file is counted only once something is really in it, so max goes from 0 to 1
        // here and not before.
        if (c.stat.max == 0) {
            c.stat.max = 1;
            write_stat();
        }
    } else if (rc == OPRT_LOG_SEQ_FULL) {
        // With 16 files held the record is not stored at all, only logged.
        if (c.stat.max < LOG_SEQ_FILES_MAX) {
            PR_NOTICE("file %s is full,open another one", file.c_str());
            // Example: first=3, last=5, max=3 fills "logseq6". On success the counters become
            // max=4 and last=6.
            file = log_seq_file(c.log_seq_path, c.stat.last + 1);
            rc = log_seq_append(file, text);
            if (rc == OPRT_OK) {
                ++c.stat.max;
                ++c.stat.last;
                PR_NOTICE("write log_seq. name:%s max:%u last:%u", file.c_str(), c.stat.max, c.stat.last);
                write_stat();
            } else {
                // Counted only once it is stored: a record above 1024 bytes never fits.
                PR_ERR("__write_log_file rewrite failed %d", rc);
            }
        } else {
            PR_ERR("local max log_seq reach max.%u", c.stat.max);
        }
    } else {
        PR_ERR("write file %s failed %d", file.c_str(), rc);
    }
    // Armed whatever happened, so stored records are retried within kLogSyncMs.
    start_log_sync();
}

// The callback of mid_handle_log_seq. It takes over the heap copy posted by
// log_serv_upload_custom_seq_log and frees it.
VOID_T handle_log_seq_msg(MESSAGE* msg)
{
    const auto* data = static_cast<const CHAR_T*>(msg->pMsgData);
    if (data == nullptr) {
        return;
    }
    // The posted copy carries its terminator (strlen+1), and strnlen keeps the copy within
    // msgDataLen.
    const std::string text(data, strnlen(data, msg->msgDataLen));
    Free(msg->pMsgData);
    const OPERATE_RET rc = publish_seq(text);
    if (rc == OPRT_OK) {
        PR_DEBUG("upload log_seq success.%s", log_esc(text.c_str()).s);
        return;
    }
    PR_ERR("upload log seq fail. %d save to uf", rc);
    store_record(text);
}

// Sends the provisioning record first, then the "logseq<N>" files from stat.first upwards, one
// publish per file. The first failed publish stops the run, so the order of the files is kept for
// the next try.
VOID_T sync_log_seq_tm(TM_MSG_S*)
{
    LOG_SERV_CTX& c = log_serv_ctx();
    if (!logserv::mqtt_online()) {
        start_log_sync();
        return;
    }
    std::string text;
    const std::string net_cfg = net_cfg_log_file(c.log_seq_path);
    // A missing record (-7) or an unreadable one is passed over. A published one is deleted so it
    // is not sent twice.
    if (log_seq_read(net_cfg, &text) == OPRT_OK) {
        const OPERATE_RET rc = publish_seq(text);
        if (rc != OPRT_OK) {
            PR_ERR("upload loq seq %s fail %d. try next time", net_cfg.c_str(), rc);
            start_log_sync();
            return;
        }
        PR_NOTICE("upolad net_cfg log: %s", log_esc(text.c_str()).s);
        unlink(net_cfg.c_str());
    }
    // A file that cannot be read is still deleted and counted off, so one damaged file cannot
    // block the files after it.
    while (c.stat.max != 0) {
        const std::string file = log_seq_file(c.log_seq_path, c.stat.first);
        OPERATE_RET rc = log_seq_read(file, &text);
        if (rc == OPRT_OK) {
            rc = publish_seq(text);
            if (rc != OPRT_OK) {
                PR_ERR("upload loq seq %s fail %d. try next time", file.c_str(), rc);
                // The counters are saved before returning, so the block matches the files already
                // deleted.
                write_stat();
                start_log_sync();
                return;
            }
        } else {
            PR_ERR("read log file failed. %s %d fir:%u max:%u", file.c_str(), rc, c.stat.first, c.stat.max);
        }
        unlink(file.c_str());
        // Example: first=2, max=3 holds files 2, 3 and 4. After one upload first=3 and max=2.
        ++c.stat.first;
        --c.stat.max;
        write_stat();
    }
    PR_DEBUG("all log seq uploaded");
    // Once all files are gone, the counters return to zero and the next record starts again at
    // "logseq0".
    c.stat = {};
    write_stat();
}

// The hourly record. "time" is the POSIX time. "sum-t" is the local broken-down time turned back
// into seconds, or the POSIX time when local time is unavailable. "mem" is always -1. The publish
// result is ignored.
VOID_T runstat_tm(TM_MSG_S*)
{
    cJSON* j = cJSON_CreateObject();
    SCHAR_T rssi = 0;
    gw_get_rssi(&rssi);
    POSIX_TM_S tm = {};
    const TIME_T local = uni_local_time_get(&tm) == OPRT_OK ? uni_mktime(&tm) : uni_time_get_posix();
    cJSON_AddNumberToObject(j, "time", uni_time_get_posix());
    cJSON_AddNumberToObject(j, "sum-t", local);
    cJSON_AddNumberToObject(j, "mem", -1);
    cJSON_AddNumberToObject(j, "rssi", rssi);
    char* text = cJSON_PrintUnformatted(j);
    cJSON_Delete(j);
    if (text == nullptr) {
        return;
    }
    PR_DEBUG("runstat:%s", log_esc(text).s);
    log_serv_upload_custom_runstat_log(text);
    cJSON_free(text);
}

// Retries every second until the WAN is up. It skips the upload when the stored "em_sys_env"
// equals sys_env. Only a successful HTTP save updates the stored copy.
VOID_T upload_property_tm(TM_MSG_S* tm)
{
    LOG_SERV_CTX& c = log_serv_ctx();
    if (get_gw_nw_status() != GNS_WAN_VALID) {
        cmmod_start_tm_msg(tm, kPropertyMs, TIMER_ONCE);
        return;
    }
    BYTE_T* stored = nullptr;
    UINT_T len = 0;
    // The value is stored as a zero-padded 48-byte buffer, and strnlen trims the padding before
    // comparing.
    if (wd_common_read("em_sys_env", &stored, &len) == OPRT_OK && stored != nullptr) {
        const std::string prev(reinterpret_cast<const char*>(stored),
                               strnlen(reinterpret_cast<char*>(stored), len));
        wd_common_free_data(stored);
        if (prev == c.sys_env) {
            PR_NOTICE("env %s same. need not to update", log_esc(c.sys_env.c_str()).s);
            return;
        }
    }
    // The value is a JSON text inside a JSON text: escaped twice.
    cJSON* inner = cJSON_CreateObject();
    cJSON_AddStringToObject(inner, "embed_sys_env", c.sys_env.c_str());
    char* inner_text = cJSON_PrintUnformatted(inner);
    cJSON_Delete(inner);
    cJSON* outer = cJSON_CreateObject();
    // Example: sys_env "abc" gives the inner text {"embed_sys_env":"abc"} and the body
    // {"value":"{\"embed_sys_env\":\"abc\"}"}.
    cJSON_AddStringToObject(outer, "value", inner_text != nullptr ? inner_text : "");
    cJSON_free(inner_text);
    char* body = cJSON_PrintUnformatted(outer);
    cJSON_Delete(outer);
    if (body == nullptr) {
        return;
    }
    PR_DEBUG("update property:%s", log_esc(body).s);
    const OPERATE_RET rc = http_gw_property_save(body);
    cJSON_free(body);
    if (rc == OPRT_OK) {
        // kSysEnvMax+1 bytes with the terminator. This matches the 47-character limit checked at
        // init, so the snprintf never cuts the value.
        CHAR_T value[kSysEnvMax + 1] = {};
        std::snprintf(value, sizeof value, "%s", c.sys_env.c_str());
        wd_common_write("em_sys_env", reinterpret_cast<const BYTE_T*>(value), sizeof value);
        return;
    }
    // property_step starts at 1 and goes 3, 5, …, 49, which gives 24 retries. At 51 the timer is
    // no longer armed.
    c.property_step += 2;
    if (c.property_step < kPropertyStepLimit) {
        // A random delay of 1 to property_step seconds. Example: step 5 gives 1–5 s. If the random
        // source fails, ravu_hal_random returns 0 and the delay is 1 s.
        const UINT_T next = ravu_hal_random() % static_cast<UINT_T>(c.property_step) + 1;
        PR_ERR("http_gw_property_save error:%d next:%d %d", rc, next, c.property_step);
        cmmod_start_tm_msg(tm, next * 1000, TIMER_ONCE);
    }
}

// Stops and then releases the timer, and clears the pointer, so a second call does nothing.
void release_tm(TM_MSG_S** tm)
{
    if (*tm != nullptr) {
        cmmod_stop_tm_msg(*tm);
        cmmod_release_tm_msg(*tm);
        *tm = nullptr;
    }
}

// Serves both a failed init and uninit. Every release checks for null or 0, so partly created
// state is handled.
void release_log_serv()
{
    LOG_SERV_CTX& c = log_serv_ctx();
    // rt_uninit first, which removes the log outputs and joins the sender before the timers go.
    logserv::rt_uninit();
    release_tm(&c.tmm_runstat_log);
    release_tm(&c.tmm_upload_property);
    release_tm(&c.tmm_sync_log_seq);
    if (c.mid_handle_log_seq != 0) {
        cmmod_unreg_msgcb(c.mid_handle_log_seq);
        c.mid_handle_log_seq = 0;
    }
}

} // namespace

// A function-local static, shared by log_serv.cpp and log_serv_rt.cpp and built on its first call.
LOG_SERV_CTX& log_serv_ctx()
{
    static LOG_SERV_CTX c;
    return c;
}

namespace logserv
{

// Built once under topic_mutex and then cached in slot. Example: kind "log_seq" with id "abc"
// gives "log/log_seq/abc". The result is returned as a copy, so callers use it without the lock.
std::string topic(std::string* slot, const char* kind)
{
    std::lock_guard<std::mutex> lock(log_serv_ctx().topic_mutex);
    // While the device has no id, the slot stays empty and the next call tries again.
    if (slot->empty()) {
        const CHAR_T* id = get_gw_cntl()->gw_if.id;
        if (id[0] != '\0') {
            *slot = std::string("log/") + kind + "/" + id;
        }
    }
    return *slot;
}

bool mqtt_online()
{
    return get_mqc_conn_stat() == 1;
}

} // namespace logserv

// A second call while initialised returns OK and ignores its arguments.
OPERATE_RET log_serv_init(const CHAR_T* sys_env, const CHAR_T* log_seq_path)
{
    LOG_SERV_CTX& c = log_serv_ctx();
    if (c.is_init) {
        return OPRT_OK;
    }
    // log_seq_path is required and limited to kPathMax characters. sys_env is optional and limited
    // to kSysEnvMax characters.
    if (log_seq_path == nullptr || std::strlen(log_seq_path) > kPathMax ||
        (sys_env != nullptr && std::strlen(sys_env) > kSysEnvMax)) {
        PR_ERR("log serv init param invalid");
        return OPRT_INVALID_PARM;
    }
    // The log levels and cached topics are reset, so a re-init after uninit builds the topics from
    // the current id.
    c.default_log_level = -1;
    c.new_log_level = -1;
    {
        std::lock_guard<std::mutex> lock(c.topic_mutex);
        c.realtime_topic.clear();
        c.logseq_topic.clear();
        c.runstat_topic.clear();
    }
    // A device path, as every file of the device.
    c.log_seq_path = plat_device_path(log_seq_path);
    c.property_step = 1;
    // Each step runs only if the ones before succeeded. A failure releases whatever was already
    // created.
    OPERATE_RET rc = logserv::rt_init();
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(runstat_tm, nullptr, &c.tmm_runstat_log);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(upload_property_tm, nullptr, &c.tmm_upload_property);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(sync_log_seq_tm, nullptr, &c.tmm_sync_log_seq);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_get_free_msgid(&c.mid_handle_log_seq);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_reg_msgcb(c.mid_handle_log_seq, handle_log_seq_msg);
    }
    if (rc != OPRT_OK) {
        PR_ERR("log serv init fails %d", rc);
        release_log_serv();
        return rc;
    }
    // A block that cannot be used is rebuilt from the "logseq<N>" files present and saved at once.
    if (log_seq_stat_read(c.log_seq_path, &c.stat) != OPRT_OK) {
        // Missing, torn or impossible: counted again from the files present.
        c.stat = log_seq_stat_rebuild(c.log_seq_path);
        write_stat();
    }
    // The first sync, 5 s after init, sends the records kept from earlier runs.
    start_log_sync();
    // A cycle timer, so the first run-state record comes one hour after init.
    cmmod_start_tm_msg(c.tmm_runstat_log, kRunstatMs, TIMER_CYCLE);
    // The property upload is scheduled only when sys_env was given, 1 s after init.
    if (sys_env != nullptr) {
        c.sys_env = sys_env;
        cmmod_start_tm_msg(c.tmm_upload_property, kPropertyMs, TIMER_ONCE);
    }
    // The device's own sequences report through this service from now on.
    GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
    hooks.def_err_log_seq_cb = log_serv_handle_netcfg_err_log_seq_cb;
    hooks.router_err_log_seq_cb = log_serv_handle_err_log_seq_cb;
    gw_cntl_set_hooks(&hooks);
    // Set last: until here log_serv_upload_custom_seq_log refuses with -1.
    c.is_init = true;
    PR_NOTICE("log serv init success");
    return OPRT_OK;
}

VOID_T log_serv_uninit(VOID_T)
{
    LOG_SERV_CTX& c = log_serv_ctx();
    if (!c.is_init) {
        return;
    }
    release_log_serv();
    c.is_init = false;
}

// Posts a heap copy including its terminator, which handle_log_seq_msg frees. The post's own
// result is passed back.
OPERATE_RET log_serv_upload_custom_seq_log(const CHAR_T* text)
{
    if (text == nullptr) {
        PR_ERR("seq log is null");
        return OPRT_INVALID_PARM;
    }
    LOG_SERV_CTX& c = log_serv_ctx();
    if (!c.is_init) {
        return OPRT_COM_ERROR;
    }
    return cmmod_post_msg_malloc(c.mid_handle_log_seq, text,
                                 static_cast<MSG_DATA_LEN>(std::strlen(text) + 1));
}

namespace
{

// Checks the text, then the topic, then the connection, so the topic can be built while offline.
// The publish is asynchronous with QoS 0 and no completion callback.
OPERATE_RET publish_whole(const CHAR_T* text, std::string* slot, const char* kind, const char* empty_line,
                          const char* no_topic_line)
{
    if (text == nullptr || text[0] == '\0') {
        PR_ERR("%s", empty_line);
        return OPRT_INVALID_PARM;
    }
    const std::string t = logserv::topic(slot, kind);
    if (t.empty()) {
        PR_ERR("%s", no_topic_line);
        return OPRT_COM_ERROR;
    }
    if (!logserv::mqtt_online()) {
        return OPRT_MQC_OFFLINE;
    }
    return mqc_custom_pub_async(reinterpret_cast<const BYTE_T*>(text), static_cast<UINT_T>(std::strlen(text)),
                                t.c_str(), 0, kPubTimeoutS, nullptr, nullptr);
}

} // namespace

OPERATE_RET log_serv_upload_custom_realtime_log(const CHAR_T* text)
{
    return publish_whole(text, &log_serv_ctx().realtime_topic, "realtime", "realtime log invalid",
                         "realtime_topic topic is NULL");
}

OPERATE_RET log_serv_upload_custom_runstat_log(const CHAR_T* text)
{
    return publish_whole(text, &log_serv_ctx().runstat_topic, "runstat", "runstat log invalid",
                         "runstat_topic topic is NULL");
}

// Out must hold the record plus its terminator. Example: 10 characters need out_len ≥ 11. A
// shorter buffer gives -1 and out is left untouched.
OPERATE_RET get_net_cfg_log_seq(CHAR_T* out, UINT_T out_len)
{
    if (out == nullptr || out_len == 0) {
        return OPRT_INVALID_PARM;
    }
    std::string text;
    const OPERATE_RET rc = log_seq_read(net_cfg_log_file(log_serv_ctx().log_seq_path), &text);
    if (rc != OPRT_OK) {
        return rc;
    }
    if (text.size() + 1 > out_len) {
        return OPRT_COM_ERROR;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return OPRT_OK;
}

// On a failure of the random source the buffer is left as it was. The modulus for range 0 is 255,
// so those bytes run 0–254.
VOID_T ravu_hal_get_random_data(BYTE_T* buf, UINT_T len, BYTE_T range)
{
    if (buf == nullptr || len == 0 || plat_random_bytes(buf, len) != 0) {
        return;
    }
    const UINT_T mod = range == 0 ? 255 : range;
    for (UINT_T i = 0; i < len; ++i) {
        buf[i] = static_cast<BYTE_T>(buf[i] % mod);
    }
}

// Each byte is 0–254, so no byte of the result is 0xFF. If the source fails the zeroed array gives
// 0.
UINT_T ravu_hal_random(VOID_T)
{
    BYTE_T b[4] = {};
    ravu_hal_get_random_data(b, sizeof b, 0);
    return UINT_T{b[0]} | UINT_T{b[1]} << 8 | UINT_T{b[2]} << 16 | UINT_T{b[3]} << 24;
}
