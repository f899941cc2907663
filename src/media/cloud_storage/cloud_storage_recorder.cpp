// The recorder's life: init, the "cloud_storage" thread, group start and
// stop, and uninit.
#include "base/log/log.h"
#include "base/sys/system.h"
#include "base/time/uni_time.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "cloud/storage/pic_crypt.h"
#include "cloud/storage/storage_ca.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device_core/gw_cntl_hooks.h"
#include "media/cloud_storage/cloud_storage_ctl.h"
#include "media/cloud_storage/cloud_storage_text.h"
#include "media/notify/ravu_ipc_notify.h"
#include "media/ring/ring_buffer.h"
#include "media/skill/ipc_skill.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr INT_T kVideo = E_CHANNEL_VIDEO_MAIN;
constexpr INT_T kAudio = E_CHANNEL_AUDIO;
constexpr INT_T kUser = E_USER_COULD_STORAGE;
constexpr UINT_T kDefaultMaxFrame = 307200;
constexpr OPERATE_RET kCsOrderExpired = -2002;

CloudStorageCtl s_cs;

// The thread's pause: up to ms, ended early by a wake.
VOID_T pause_or_wake(UINT_T ms)
{
    std::unique_lock<std::mutex> lk(s_cs.wake_lock);
    s_cs.wake_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return s_cs.woken; });
    s_cs.woken = false;
}

const CLOUD_STORAGE_IO_S kDefaultIo = {cloud_get_storage_config,
                                       cloud_get_storage_restriction_config,
                                       cloud_require_new_ca,
                                       cloud_put_data_to_file,
                                       httpc_ipc_cloud_storage_event_notify,
                                       ravu_ipc_notify_generic,
                                       cloud_encrypt_pic_with_random_iv,
                                       uni_time_get_posix,
                                       pause_or_wake};

// Slice PUT from a copy of the configuration.
OPERATE_RET frames_upload(VOID_T* ctx, const CHAR_T* name, const BYTE_T* data, UINT_T len)
{
    auto& c = *static_cast<CloudStorageCtl*>(ctx);
    auto cfg = std::make_unique<CLOUD_CONFIG_S>();
    {
        std::lock_guard<std::mutex> g(c.lock);
        *cfg = c.cloud_config;
    }
    const OPERATE_RET rc = c.io.put(cfg.get(), "https", UPLOAD_PATH_MEDIA, name, "media/av", data, len);
    if (rc != OPRT_OK) {
        cloud_storage_ls(CS_LS_UPLOAD_ERR, rc, true);
    }
    return rc;
}

VOID_T frames_notify_stop(VOID_T*, INT_T groupTime, INT_T endTime)
{
    CHAR_T text[CLOUD_START_TEXT_CAP];
    if (cloud_storage_stop_text(text, sizeof(text), groupTime, endTime) != OPRT_OK) {
        return;
    }
    cJSON* reply = nullptr;
    const OPERATE_RET rc = s_cs.io.event_notify(1, text, &reply);
    cJSON_Delete(reply);
    cloud_storage_ls(CS_LS_GROUP_STOP, rc, false);
}

// The group start notification: 0, OPRT_CLOUD_KEY_UPDATE with key set,
// the cloud's -2002 (order expired), else -803.
OPERATE_RET start_notify(CloudStorageCtl& c, INT_T groupTime, BYTE_T key[16])
{
    CHAR_T text[CLOUD_START_TEXT_CAP];
    const bool audio = c.media_setting.channel_enable[kAudio] != FALSE;
    if (cloud_storage_start_text(text, sizeof(text), groupTime, &c.media_setting, audio ? TRUE : FALSE,
                                 c.frames.sliceDuration, c.encrypt_key_md5) != OPRT_OK) {
        return OPRT_CLOUD_START_NOTIFY_FAIL;
    }
    cJSON* reply = nullptr;
    const OPERATE_RET rc = c.io.event_notify(0, text, &reply);
    if (rc != OPRT_OK || reply == nullptr) {
        cJSON_Delete(reply);
        PR_ERR("httpc_ipc_cloud_storage_event_notify fail!");
        return rc == kCsOrderExpired ? kCsOrderExpired : OPRT_CLOUD_START_NOTIFY_FAIL;
    }
    CHAR_T* printed = cJSON_PrintUnformatted(reply);
    cJSON_Delete(reply);
    const OPERATE_RET parsed = cloud_storage_parse_start_reply(printed, key);
    cJSON_free(printed);
    return parsed;
}

// The result of a group start the order cannot serve any more.
void order_expired(CloudStorageCtl& c, INT64_T t)
{
    PR_WARN("cloud storage order invalid");
    c.expire_time = static_cast<TIME_T>(t);
    c.type = ClOUD_STORAGE_TYPE_INVALID;
}

OPERATE_RET frames_notify_start(VOID_T* ctx, INT_T groupTime)
{
    auto& c = *static_cast<CloudStorageCtl*>(ctx);
    BYTE_T key[16] = {};
    OPERATE_RET rc = start_notify(c, groupTime, key);
    if (rc == OPRT_CLOUD_KEY_UPDATE) {
        PR_NOTICE("encrypt key updated");
        cloud_storage_store_key(c, key);
        c.need_check_encrypt_key = false;
        rc = OPRT_OK; // a group change does not announce again
    } else if (rc == kCsOrderExpired) {
        order_expired(c, groupTime);
        // The group before was closed and reported; this one was refused.
        c.status = ClOUD_STORAGE_STATUS_STOP;
    } else if (rc != OPRT_OK) {
        PR_ERR("fail to notify cloud start, ret %d", rc);
    }
    std::memset(key, 0, sizeof(key));
    return rc;
}

VOID_T frames_local_time(VOID_T*, INT64_T t, INT_T* hour, INT_T* minute, INT_T* second)
{
    POSIX_TM_S tm{};
    uni_local_time_get_custom(static_cast<TIME_T>(t), &tm);
    *hour = tm.tm_hour;
    *minute = tm.tm_min;
    *second = tm.tm_sec;
}

const CLOUD_FRAMES_OPS_S kFramesOps = {frames_upload, frames_notify_stop, frames_notify_start,
                                       frames_local_time};

OPERATE_RET events_report(VOID_T*, const CHAR_T* json)
{
    return cloud_storage_send_report(json);
}

VOID_T ls_error_cb(LOG_SEQ_S* ls, TIME_T timestamp, BYTE_T repeat)
{
    if (gw_cntl_get_hooks()->def_err_log_seq_cb != nullptr) {
        gw_cntl_get_hooks()->def_err_log_seq_cb(ls, timestamp, repeat);
    }
}

// The slice and encryption buffers, taken when a group opens.
void take_buffers(CloudStorageCtl& c)
{
    if (!c.media_buffer.empty()) {
        return;
    }
    const INT_T max = ravu_ipc_ring_buffer_get_max_frame_size();
    c.aes_output.assign((max <= 0 ? kDefaultMaxFrame : static_cast<UINT_T>(max)) + 16, 0);
    c.media_buffer.assign(c.buffer_size, 0);
    c.frames.slice.buffer = c.media_buffer.data();
    c.frames.slice.size = c.buffer_size;
    c.frames.slice.encOut = c.aes_output.data();
    c.frames.slice.encOutSize = static_cast<UINT_T>(c.aes_output.size());
    cloud_slice_reset(&c.frames.slice);
    c.held = static_cast<UINT_T>(c.media_buffer.capacity() + c.aes_output.capacity());
}

// Wipes them (P-frames lie in the clear) and gives them back once no group
// is open.
void release_buffers(CloudStorageCtl& c)
{
    for (std::vector<BYTE_T>* b : {&c.media_buffer, &c.aes_output}) {
        std::fill(b->begin(), b->end(), 0);
        std::vector<BYTE_T>().swap(*b);
    }
    c.frames.slice.buffer = nullptr;
    c.frames.slice.size = 0;
    c.frames.slice.encOut = nullptr;
    c.frames.slice.encOutSize = 0;
    cloud_slice_reset(&c.frames.slice);
    c.held = 0;
}

// The order and its times as before the first init: a next init starts
// with no order (its refresh decides) and a stale expiry or refresh time
// would hold up the retries until the clock passed it again. The
// credentials go with it.
void forget_order(CloudStorageCtl& c)
{
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.cloud_config = CLOUD_CONFIG_S{};
    }
    c.type = ClOUD_STORAGE_TYPE_INVALID;
    c.status = ClOUD_STORAGE_STATUS_INIT;
    c.config_update_time = 0;
    c.expire_time = 0;
}

// The reader's state kept across passes.
struct Reader {
    BOOL_T videoRetry = FALSE;
    BOOL_T audioRetry = FALSE;
    UINT_T lastVideo = 0; // s
    bool reanchor = false;
    bool disabledSeen = false;
    INT_T lastType = -1; // the order type of the pass before
};

// Seconds from `then` to now. A clock set back behind `then` restarts the
// wait from now: else the wait would last until the clock passed `then` again.
INT64_T seconds_since(TIME_T now, std::atomic<TIME_T>& then)
{
    TIME_T t = then.load();
    if (now < t) {
        then.compare_exchange_strong(t, now);
        return 0;
    }
    return static_cast<INT64_T>(now) - static_cast<INT64_T>(t);
}

bool audio_on(const CloudStorageCtl& c)
{
    return c.media_setting.channel_enable[kAudio] != FALSE;
}

void stop_due(CloudStorageCtl& c, UINT_T now, UINT_T end)
{
    std::lock_guard<std::mutex> g(c.event_lock);
    cloud_events_stop_due(&c.events, now, end, FALSE);
}

void force_stop(CloudStorageCtl& c, UINT_T end)
{
    std::lock_guard<std::mutex> g(c.event_lock);
    cloud_events_stop_due(&c.events, end, end, TRUE);
}

void start_one(CloudStorageCtl& c)
{
    std::lock_guard<std::mutex> g(c.event_lock);
    cloud_events_start_one(&c.events);
}

bool event_mode(const CloudStorageCtl& c)
{
    return c.type.load() == ClOUD_STORAGE_TYPE_EVENT;
}

// Closes the group an order change left open: its rest is uploaded and the
// stop sent. A refused group was never open on the cloud: only its buffers go.
void close_order_group(CloudStorageCtl& c, const CHAR_T* why)
{
    if (c.status.load() == ClOUD_STORAGE_STATUS_START) {
        PR_NOTICE("%s", why);
        cloud_storage_group_stop(c, c.frames.notifyStopTime);
    }
    if (c.status.load() != ClOUD_STORAGE_STATUS_START) {
        release_buffers(c);
    }
}

void stop_recording(CloudStorageCtl& c, Reader& r)
{
    cloud_storage_group_stop(c, c.frames.notifyStopTime);
    if (event_mode(c)) {
        r.reanchor = true;
    }
}

// Appends one node; false when the pass ends here.
bool append(CloudStorageCtl& c, Reader& r, const Ring_Buffer_Node_S* node, BOOL_T* retry)
{
    const OPERATE_RET rc = cloud_frames_append(&c.frames, node);
    if (rc == OPRT_CLOUD_SLICE_CHANGED) {
        *retry = TRUE;
        if (ravu_ipc_ring_buffer_if_delay(kVideo, kUser) != 0) {
            cloud_storage_ls(CS_LS_DELAY, 1, false);
            stop_recording(c, r);
        }
        return false;
    }
    if (rc != OPRT_OK) {
        // A late frame, a full or failed slice: recording restarts from the reader's place.
        stop_recording(c, r);
        *retry = rc == OPRT_RING_FRAME_LATE ? FALSE : TRUE;
        return false;
    }
    *retry = FALSE;
    ++c.appended;
    return true;
}

// The recorder switched off: the open group is closed once, then it idles.
void disabled_pass(CloudStorageCtl& c, Reader& r, TIME_T now)
{
    if (!r.disabledSeen) {
        r.disabledSeen = true;
        cloud_storage_ls(CS_LS_DISABLED, 0, false);
        force_stop(c, static_cast<UINT_T>(now));
        if (c.status.load() == ClOUD_STORAGE_STATUS_START) {
            cloud_storage_group_stop(c, c.frames.notifyStopTime);
        }
    }
    c.io.sleep_ms(300);
}

// No order: what was recorded still goes up, then the order is asked for
// again now and then.
void no_order_pass(CloudStorageCtl& c, TIME_T now, bool typeChanged)
{
    force_stop(c, static_cast<UINT_T>(now));
    // The order ended or was withdrawn: what was recorded still goes up
    // and the group is reported closed (one try, as when disabled).
    if (typeChanged) {
        close_order_group(c, "no cloud storage order, stop uploading");
    }
    if (seconds_since(now, c.expire_time) >= CLOUD_STORAGE_EXPIRE_RETRY) {
        PR_NOTICE("active require cloud storage config");
        if (cloud_storage_refresh_config(c) == OPRT_OK && c.type.load() == ClOUD_STORAGE_TYPE_CONTINUE) {
            cloud_storage_group_start(c, now);
        }
    }
    // Asleep until the next ask is due (an hour after the last): an order,
    // a switch off or the stop wakes it.
    const INT64_T left = CLOUD_STORAGE_EXPIRE_RETRY - seconds_since(c.io.now(), c.expire_time);
    c.io.sleep_ms(static_cast<UINT_T>(std::max<INT64_T>(left, 1)) * 1000U);
}

// The nodes one pass appends.
struct PassFrames {
    const Ring_Buffer_Node_S* video = nullptr;
    const Ring_Buffer_Node_S* audio = nullptr;
};

// Takes the next video node and, with audio on, the next audio node.
void read_next(CloudStorageCtl& c, PassFrames& f, BOOL_T videoRetry, BOOL_T audioRetry)
{
    f.video = ravu_ipc_ring_buffer_get_video_frame(kVideo, kUser, videoRetry);
    if (audio_on(c)) {
        f.audio = ravu_ipc_ring_buffer_get_audio_frame(kAudio, kUser, audioRetry);
    }
}

void note_last_video(Reader& r, const PassFrames& f)
{
    if (f.video != nullptr) {
        r.lastVideo = static_cast<UINT_T>(f.video->timestamp / 1000);
    }
}

// Continuous order: a group is always open; false when the pass ends here.
bool read_continuous(CloudStorageCtl& c, Reader& r, TIME_T now, PassFrames& f)
{
    stop_due(c, static_cast<UINT_T>(now), r.lastVideo);
    if (c.status.load() != ClOUD_STORAGE_STATUS_START && cloud_storage_group_start(c, now) != OPRT_OK) {
        c.io.sleep_ms(3000);
        return false;
    }
    read_next(c, f, r.videoRetry, r.audioRetry);
    note_last_video(r, f);
    start_one(c);
    return true;
}

bool events_empty(CloudStorageCtl& c)
{
    std::lock_guard<std::mutex> g(c.event_lock);
    return cloud_events_empty(&c.events) != FALSE;
}

// An event group opens with its pre-record: the reader is anchored that
// many frames back and the group starts at the first of them; false when
// the pass ends here.
bool read_anchored(CloudStorageCtl& c, Reader& r, TIME_T now, PassFrames& f)
{
    PR_DEBUG("get pre record av needed");
    const UINT_T frames = c.media_setting.video_fps[kVideo] * static_cast<UINT_T>(c.pre_record_time.load());
    while (c.inited.load() && ravu_ipc_ring_buffer_anchor_user(kVideo, kUser, frames, TRUE) != OPRT_OK) {
        c.io.sleep_ms(20);
    }
    r.videoRetry = FALSE;
    r.audioRetry = FALSE;
    f.video = ravu_ipc_ring_buffer_get_video_frame(kVideo, kUser, FALSE);
    if (f.video != nullptr &&
        cloud_storage_group_start(c, static_cast<INT64_T>(f.video->timestamp / 1000)) != OPRT_OK) {
        c.io.sleep_ms(100);
        stop_due(c, static_cast<UINT_T>(now), r.lastVideo);
        r.reanchor = false;
        return false;
    }
    if (audio_on(c)) {
        f.audio = ravu_ipc_ring_buffer_get_audio_frame(kAudio, kUser, FALSE);
    }
    return true;
}

// Event order: a group is open while an event lasts; false when the pass
// ends here.
bool read_events(CloudStorageCtl& c, Reader& r, TIME_T now, bool typeChanged, PassFrames& f)
{
    bool empty = false;
    bool preRecord = false;
    {
        std::lock_guard<std::mutex> g(c.event_lock);
        empty = cloud_events_empty(&c.events) != FALSE;
        preRecord = cloud_events_pre_record_needed(&c.events) != FALSE;
    }
    if (empty) {
        // A group the continuous order left open when it turned to events.
        if (typeChanged) {
            close_order_group(c, "no event exist now, stop uploading");
        }
        c.io.sleep_ms(100);
        return false;
    }
    if (r.reanchor || preRecord) {
        if (!read_anchored(c, r, now, f)) {
            return false;
        }
    } else {
        read_next(c, f, r.videoRetry, r.audioRetry);
    }
    note_last_video(r, f);
    stop_due(c, r.lastVideo, r.lastVideo);
    start_one(c);
    if (events_empty(c)) {
        PR_NOTICE("no event exist now, stop uploading");
        cloud_storage_group_stop(c, c.frames.notifyStopTime);
        c.io.sleep_ms(100);
        return false;
    }
    r.reanchor = false;
    return true;
}

// Frames are appended only into an announced group.
void append_frames(CloudStorageCtl& c, Reader& r, const PassFrames& f)
{
    if (c.status.load() != ClOUD_STORAGE_STATUS_START) {
        return;
    }
    if (f.video != nullptr && !append(c, r, f.video, &r.videoRetry)) {
        // The audio node of this pass was taken from the ring but not
        // appended: read it again next pass so no audio is lost at a boundary.
        if (f.audio != nullptr) {
            r.audioRetry = TRUE;
        }
        return;
    }
    if (f.audio != nullptr && !append(c, r, f.audio, &r.audioRetry)) {
        return;
    }
    if (f.video == nullptr && f.audio == nullptr) {
        c.io.sleep_ms(10);
    }
    if (ravu_ipc_ring_buffer_if_delay(kVideo, kUser) != 0) {
        cloud_storage_ls(CS_LS_DELAY, 2, false);
        stop_recording(c, r);
    }
    PR_TRACE("cloud storage loop end");
}

void pass(CloudStorageCtl& c, Reader& r)
{
    const TIME_T now = c.io.now();
    PR_TRACE("cloud storage loop time %u, enable %d, type %d", static_cast<UINT_T>(now), c.enable.load(),
             c.type.load());
    if (!c.enable.load()) {
        disabled_pass(c, r, now);
        return;
    }
    r.disabledSeen = false;
    const INT_T type = c.type.load();
    const bool typeChanged = type != r.lastType;
    r.lastType = type;
    if (type == ClOUD_STORAGE_TYPE_INVALID) {
        no_order_pass(c, now, typeChanged);
        return;
    }
    if (seconds_since(now, c.config_update_time) >= CLOUD_STORAGE_CONFIG_PERIOD &&
        cloud_storage_refresh_config(c) != OPRT_OK) {
        PR_ERR("fail to update cloud storage config");
        stop_due(c, static_cast<UINT_T>(now), r.lastVideo);
        c.io.sleep_ms(3000);
        return;
    }
    PassFrames f;
    const bool read = c.type.load() == ClOUD_STORAGE_TYPE_CONTINUE ? read_continuous(c, r, now, f)
                                                                   : read_events(c, r, now, typeChanged, f);
    if (read) {
        append_frames(c, r, f);
    }
}

void thread_body()
{
    Reader r;
    while (s_cs.inited.load()) {
        pass(s_cs, r);
    }
    PR_DEBUG("free media_buffer");
}

} // namespace

CloudStorageCtl& cloud_storage_ctl()
{
    return s_cs;
}

VOID_T cloud_storage_wake(CloudStorageCtl& c)
{
    {
        std::lock_guard<std::mutex> lk(c.wake_lock);
        c.woken = true;
    }
    c.wake_cv.notify_all();
}

const CLOUD_STORAGE_IO_S* cloud_storage_default_io(VOID_T)
{
    return &kDefaultIo;
}

VOID_T cloud_storage_set_io(const CLOUD_STORAGE_IO_S* io)
{
    s_cs.io = io != nullptr ? *io : kDefaultIo;
}

ClOUD_STORAGE_STATUS_E cloud_storage_status(VOID_T)
{
    return static_cast<ClOUD_STORAGE_STATUS_E>(s_cs.status.load());
}

UINT_T cloud_storage_slice_duration(VOID_T)
{
    return s_cs.frames.sliceDuration;
}

UINT_T cloud_storage_buffer_held(VOID_T)
{
    return s_cs.held.load();
}

UINT_T cloud_storage_frames_appended(VOID_T)
{
    return s_cs.appended.load();
}

VOID_T cloud_storage_ls(BYTE_T step, INT_T value, bool error)
{
    LOG_SEQ_S* ls = s_cs.log_seq.load();
    if (ls == nullptr) {
        return;
    }
    LS_DATA_S entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.seq_num = step;
    entry.ldt = LDT_DEC;
    entry.data.dec_data = value;
    if (error) {
        insert_error_log_seq(ls, &entry);
        reset_log_seq(ls);
    } else {
        insert_log_seq(ls, &entry);
    }
}

OPERATE_RET cloud_storage_group_start(CloudStorageCtl& c, INT64_T start)
{
    take_buffers(c);
    cloud_frames_open_group(&c.frames, start);
    const INT64_T t = c.frames.groupTime; // a second on when the last group began in the same one
    BYTE_T key[16] = {};
    OPERATE_RET rc = start_notify(c, static_cast<INT_T>(t), key);
    if (rc == OPRT_CLOUD_KEY_UPDATE) {
        PR_NOTICE("encrypt key updated");
        cloud_storage_store_key(c, key);
        c.need_check_encrypt_key = false;
        rc = start_notify(c, static_cast<INT_T>(t), key);
        if (rc != OPRT_OK) {
            PR_ERR("fail to notify cloud start 2, ret %d", rc);
        }
    } else if (rc != OPRT_OK) {
        PR_ERR("fail to notify cloud start, ret %d", rc);
    }
    std::memset(key, 0, sizeof(key));
    if (rc == kCsOrderExpired) {
        order_expired(c, t);
    }
    if (rc != OPRT_OK) {
        cloud_storage_ls(CS_LS_START_ERR, rc, true);
        // A group left open by a failed stop keeps them until it closes.
        if (c.status.load() != ClOUD_STORAGE_STATUS_START) {
            release_buffers(c);
        }
        return rc;
    }
    c.status = ClOUD_STORAGE_STATUS_START;
    cloud_storage_ls(CS_LS_GROUP_START, static_cast<INT_T>(t), false);
    return OPRT_OK;
}

OPERATE_RET cloud_storage_group_stop(CloudStorageCtl& c, UINT_T end)
{
    if (cloud_frames_flush(&c.frames, &end) != OPRT_OK) {
        return OPRT_CLOUD_SLICE_UPLOAD;
    }
    c.status = ClOUD_STORAGE_STATUS_STOP;
    release_buffers(c);
    frames_notify_stop(&c, static_cast<INT_T>(c.frames.groupTime), static_cast<INT_T>(end));
    return OPRT_OK;
}

OPERATE_RET cloud_storage_send_report(const CHAR_T* json)
{
    cJSON* reply = nullptr;
    const OPERATE_RET rc = s_cs.io.event_notify(2, json, &reply);
    cJSON_Delete(reply);
    return rc;
}

OPERATE_RET cloud_storage_encrypt_picture(CloudStorageCtl& c, const BYTE_T* pic, UINT_T size, BYTE_T** enc,
                                          UINT_T* encSize)
{
    const OPERATE_RET rc = c.io.encrypt_pic(pic, size, enc, encSize, nullptr);
    if (rc != OPRT_OK) {
        PR_ERR("fail to encrypt picture %d", rc);
    }
    return rc;
}

OPERATE_RET cloud_storage_put_picture(CloudStorageCtl& c, BYTE_T* enc, UINT_T encSize, UINT_T t)
{
    CHAR_T name[24];
    std::snprintf(name, sizeof(name), "%u.jpg", t);
    auto cfg = std::make_unique<CLOUD_CONFIG_S>();
    {
        std::lock_guard<std::mutex> g(c.lock);
        *cfg = c.cloud_config;
    }
    const OPERATE_RET rc = c.io.put(cfg.get(), "https", UPLOAD_PATH_MEDIA, name, "media/jpeg", enc, encSize);
    std::free(enc);
    if (rc != OPRT_OK) {
        PR_ERR("fail to upload picture %d", rc);
    }
    return rc;
}

OPERATE_RET ravu_ipc_cloud_storage_init(IPC_MEDIA_INFO_S* media_setting, AES_HW_CBC_FUNC* aes_func)
{
    PR_NOTICE("init cloud storage begin");
    if (media_setting == nullptr || aes_func == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    if (media_setting->video_bitrate[kVideo] > CLOUD_STORAGE_MAX_BITRATE) {
        PR_ERR("main video stream bitrate too big: %u", media_setting->video_bitrate[kVideo]);
        return OPRT_INVALID_PARM;
    }
    if (s_cs.inited.load()) {
        PR_ERR("cloud storage already inited");
        return OPRT_COM_ERROR;
    }
    CloudStorageCtl& c = s_cs;
    if (c.io.now == nullptr) {
        c.io = kDefaultIo;
    }
    if (c.log_seq.load() == nullptr) {
        LOG_SEQ_S* ls = nullptr;
        const OPERATE_RET rc = create_log_seq("cloud_storage", ls_error_cb, &ls);
        if (rc != OPRT_OK) {
            PR_ERR("create log seq for cloud storage fail..%d", rc);
        }
        c.log_seq = ls;
    }
    c.frames = CLOUD_FRAMES_S{};
    std::memcpy(c.frames.slice.iv, CLOUD_SLICE_DEFAULT_IV, sizeof(c.frames.slice.iv));
    c.frames.ops = &kFramesOps;
    c.frames.ctx = &c;
    // Hardware AES: nothing registers a method here, so only the table's init entry is called.
    c.aes_func = aes_func;
    cloud_storage_load_key(c);
    c.media_setting = *media_setting;
    c.frames.sliceDuration = cloud_storage_choose_slice(c);
    UINT_T size = (c.frames.sliceDuration + 1) * (media_setting->video_bitrate[kVideo] * 1024 / 8);
    if (audio_on(c)) {
        size += (c.frames.sliceDuration + 1) *
                (media_setting->audio_sample[kAudio] * media_setting->audio_databits[kAudio] / 8);
    }
    c.buffer_size = size;
    // The size a group takes when it opens.
    PR_NOTICE("cloud storage seize %u bytes memory for media data, each slice %u seconds", size,
              c.frames.sliceDuration);
    const OPERATE_RET rc = cloud_storage_refresh_config(c);
    if (rc != OPRT_OK && rc != OPRT_CLOUD_ORDER_UNUSABLE) {
        PR_ERR("update cloud storage config fail");
    }
    {
        std::lock_guard<std::mutex> g(c.event_lock);
        c.events.send_report = events_report;
        c.events.ctx = &c;
        cloud_events_init(&c.events);
    }
    c.pre_record_time = 2;
    c.appended = 0;
    c.status = ClOUD_STORAGE_STATUS_INIT;
    c.enable = true;
    c.inited = true;
    cloud_storage_ls(CS_LS_INIT, static_cast<INT_T>(c.frames.sliceDuration), false);
    if (c.thread.start("cloud_storage", CLOUD_STORAGE_STACK, thread_body) != OPRT_OK) {
        PR_ERR("cloud task create failed ret[%d]", -1);
        c.inited = false;
        return OPRT_COM_ERROR;
    }
    ravu_ipc_mqt_cloud_storage_order_cb(cloud_storage_order_change);
    ravu_ipc_mqt_cloud_storage_event_cb(cloud_storage_event_trigger);
    const INT_T one = 1;
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_CLOUDSTG, &one);
    PR_NOTICE("init cloud storage success");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_cloud_storage_uninit(VOID_T)
{
    CloudStorageCtl& c = s_cs;
    if (!c.inited.load() && !c.thread.joinable()) {
        return OPRT_OK;
    }
    PR_NOTICE("uninit begin");
    c.inited = false;
    c.enable = false;
    cloud_storage_wake(c);
    // Ends any wait of the thread in the ring.
    ravu_ipc_ring_buffer_stop_user(kVideo, kUser);
    ravu_ipc_ring_buffer_stop_user(kAudio, kUser);
    if (c.thread.joinable()) {
        c.thread.join();
    }
    ravu_ipc_ring_buffer_clean_user_state(kVideo, kUser);
    ravu_ipc_ring_buffer_clean_user_state(kAudio, kUser);
    force_stop(c, static_cast<UINT_T>(c.io.now != nullptr ? c.io.now() : uni_time_get_posix()));
    release_buffers(c);
    std::memset(c.frames.slice.key, 0, sizeof(c.frames.slice.key));
    if (LOG_SEQ_S* ls = c.log_seq.exchange(nullptr)) {
        free_log_seq(ls);
    }
    forget_order(c);
    PR_NOTICE("uninit done");
    return OPRT_OK;
}

ClOUD_STORAGE_TYPE_E ravu_ipc_cloud_storage_get_store_mode(VOID_T)
{
    return static_cast<ClOUD_STORAGE_TYPE_E>(s_cs.type.load());
}
