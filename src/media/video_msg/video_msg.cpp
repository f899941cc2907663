// The video-message recorder: init and uninit, the start calls, the
// "video_msg" thread and the doorbell-status orders.
#include "base/log/log.h"
#include "base/sys/system.h"
#include "base/time/uni_time.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/mqc/mqc_app.h"
#include "media/cloud_storage/cloud_storage_slice.h"
#include "media/hooks/media_app_hooks.h"
#include "media/notify/ravu_ipc_notify.h"
#include "media/ring/ring_buffer.h"
#include "media/skill/ipc_skill.h"
#include "media/stream_storage/ss_thread.h"
#include "media/video_msg/ravu_ipc_video_msg.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Channel and reader ids passed to every ring call below; the same reader id is anchored,
// advanced, stopped and cleaned on both the video and the audio channel.
constexpr INT_T kMsgVideo = E_CHANNEL_VIDEO_MAIN;
constexpr INT_T kMsgAudio = E_CHANNEL_AUDIO;
constexpr INT_T kMsgUser = E_USER_DOORBELL;
constexpr UINT_T kStack = 1024 * 1024;
// Fallback for the AES output buffer when the ring reports no largest frame (0 or less): 307200 +
// 16 = 307216 bytes.
constexpr UINT_T kMsgMaxFrame = 307200;
// The idle thread's longest sleep: only a change made without a wake-up
// would wait for it.
constexpr UINT_T kMsgIdleCapMs = 60000;

// now() gives POSIX seconds, the unit msg_append compares msg_duration against.
const VIDEO_MSG_IO_S kMsgDefaultIo = {ravu_ipc_notify_generic, mqc_door_bell_answer, uni_time_get_posix,
                                      SystemSleep};

// The one control block. `lock` guards `recording` against the start calls
// and the buffer reset; the rest belongs to the thread while it records. The
// buffers are held only from a message's start to its upload: an idle
// doorbell keeps none of its megabyte or two.
struct VideoMsgCtl {
    std::atomic<bool> inited{false};
    std::mutex lock;
    UINT_T buffer_size = 0;           // the media buffer a message takes
    std::vector<BYTE_T> media_buffer; // header, then the records
    std::vector<BYTE_T> pic_buffer;
    UINT_T pic_len = 0;
    std::vector<BYTE_T> aes_output; // the ring's largest frame + 16
    CLOUD_SLICE_S records{};        // the records behind the header
    // Stays false until a message's first frame is appended; while false, each recording pass runs
    // first_frames again and draws a new key.
    bool has_frame = false;
    // Counts only non-audio frames; upload_pass writes it into the header's frame count.
    INT_T frame_num = 0;
    INT_T msg_duration = VIDEO_MSG_MAX_SECONDS;
    MESSAGE_E msg_type = MSG_BOTH;
    NOTIFICATION_NAME_E msg_name = NOTIFICATION_NAME_MESSAGE;
    IPC_MEDIA_INFO_S media_setting{};
    std::atomic<int> recording{VIDEO_MSG_READY};
    std::condition_variable wake; // with `lock`: a start or the uninit ends the idle thread's sleep
    std::atomic<uint64_t> turns{0};
    // The io.now() reading taken when a message's first frame was appended.
    TIME_T start_time = 0;
    SsThread thread;
    CHAR_T encrypt_key[17] = {};
    UINT_T last_video = 0; // the thread's: sequence numbers of the last frames used
    UINT_T last_audio = 0;
    std::atomic<UINT_T> taken{0}; // nodes read from the ring
    VIDEO_MSG_IO_S io = kMsgDefaultIo;
};

// The single instance shared by the public calls and the thread; it lives as long as the program,
// so the thread cannot outlive it.
VideoMsgCtl g_video_msg_ctl;

bool wants_video(const VideoMsgCtl& c)
{
    return c.msg_type != MSG_AUDIO_ONLY;
}

bool wants_audio(const VideoMsgCtl& c)
{
    // Audio is read only when the type allows it and the audio channel is enabled, which is the
    // same test init uses when it sizes the buffer.
    return c.msg_type != MSG_VIDEO_ONLY && c.media_setting.channel_enable[kMsgAudio] != FALSE;
}

// Only the thread calls this. Taking the lock orders the change against start's READY check; no
// notify is needed because the thread itself is the one waiting.
void set_recording(VideoMsgCtl& c, VIDEO_MSG_STATUS_E s)
{
    std::lock_guard<std::mutex> g(c.lock);
    c.recording = s;
}

// Appends one node: 0; -1 a P-frame before the first I-frame; -112 the
// message is complete (time or room); a late frame also completes it.
OPERATE_RET msg_append(VideoMsgCtl& c, const Ring_Buffer_Node_S* node)
{
    PR_TRACE("upload frame type %d, timestamp %llu", node->type,
             static_cast<unsigned long long>(node->timestamp));
    // Example: msg_duration 10 with the first frame at second 1000. Frames read at 1000 to 1009
    // are appended; the first one read at 1010 or later is not, and the message moves to upload.
    const TIME_T now = c.io.now();
    if (!c.has_frame) {
        c.frame_num = 0;
        cloud_slice_reset(&c.records);
        c.start_time = now;
    } else if (static_cast<INT64_T>(now) - static_cast<INT64_T>(c.start_time) >= c.msg_duration) {
        PR_NOTICE("STOP because of timeout");
        set_recording(c, VIDEO_MSG_UPLOAD);
        return OPRT_CLOUD_SLICE_FULL;
    }
    BOOL_T dropped = FALSE;
    // Adds the node to the records buffer. Dropped marks a node the slice did not keep, although
    // the call itself returned OK.
    const OPERATE_RET rc = cloud_slice_append(&c.records, node, &dropped);
    if (rc == OPRT_CLOUD_SLICE_FULL) {
        PR_WARN("memory insufficient to buffer data[%u + %u > %u]", c.records.position + VIDEO_MSG_META_LEN,
                node->size, c.records.size + VIDEO_MSG_META_LEN);
        set_recording(c, VIDEO_MSG_UPLOAD);
        return OPRT_CLOUD_SLICE_FULL;
    }
    if (rc == OPRT_RING_FRAME_LATE) {
        // The writer lapped us: the message ends with what it holds.
        PR_WARN("frame overwritten while read, message ends");
        set_recording(c, VIDEO_MSG_UPLOAD);
        return OPRT_CLOUD_SLICE_FULL;
    }
    if (rc != OPRT_OK) {
        return rc;
    }
    // A dropped node leaves has_frame as it was, so before the first kept frame the next pass
    // starts over in first_frames.
    if (dropped) {
        return OPRT_COM_ERROR;
    }
    c.has_frame = true;
    if (node->type != E_AUDIO_FRAME) {
        ++c.frame_num;
    }
    return OPRT_OK;
}

void send_message(VideoMsgCtl& c)
{
    const bool audioOnly = c.msg_type == MSG_AUDIO_ONLY;
    const INT_T units = audioOnly ? 1 : 2;
    // One allocation holds the notification and its trailing unit array: two units (picture, then
    // media) or one for audio only. It is freed when this function returns.
    std::vector<BYTE_T> mem(sizeof(NOTIFICATION_DATA_GENERIC_T) + units * sizeof(NOTIFICATION_UNIT_T), 0);
    auto* n = reinterpret_cast<NOTIFICATION_DATA_GENERIC_T*>(mem.data());
    n->unit_count = units;
    n->name = c.msg_name;
    n->extra_data = nullptr;
    std::snprintf(n->type, sizeof(n->type), "%s", audioOnly ? "audio" : "image");
    std::snprintf(n->with, sizeof(n->with), "resources");
    NOTIFICATION_UNIT_T* media = &n->unit[0];
    if (!audioOnly) {
        n->unit[0].data = c.pic_buffer.data();
        n->unit[0].len = static_cast<INT_T>(c.pic_len);
        n->unit[0].type = NOTIFICATION_CONTENT_JPEG;
        media = &n->unit[1];
    }
    media->data = c.media_buffer.data();
    // The media unit is the 56-byte header plus the records written so far, e.g. 56 + 500000 =
    // 500056 bytes.
    media->len = static_cast<INT_T>(VIDEO_MSG_META_LEN + c.records.position);
    std::memcpy(media->secret_key, c.encrypt_key, 16);
    media->secret_key[16] = '\0';
    media->type = audioOnly ? NOTIFICATION_CONTENT_AUDIO : NOTIFICATION_CONTENT_MP4;
    const OPERATE_RET rc = c.io.notify_generic(n);
    if (rc != OPRT_OK) {
        PR_ERR("video message notification failed %d", rc);
    }
    // The key copy in the unit is wiped after the call whatever its result; encrypt_key itself is
    // wiped later by upload_pass.
    std::memset(media->secret_key, 0, sizeof(media->secret_key));
}

// A message's first frames: video from the newest I-frame not yet used,
// audio from the newest frame not yet used. Copies: a find's node is only
// valid until the next find.
void first_frames(VideoMsgCtl& c, Ring_Buffer_Node_S* video, bool* haveVideo, Ring_Buffer_Node_S* audio,
                  bool* haveAudio)
{
    // A fresh key for every attempt. On failure nothing is read, both have-flags stay false, and
    // record_pass sleeps and then tries again.
    if (video_msg_new_key(c.encrypt_key) != OPRT_OK) {
        PR_ERR("no random source for the message key");
        return;
    }
    std::memcpy(c.records.key, c.encrypt_key, 16);
    std::memcpy(c.records.iv, VIDEO_MSG_IV, 16);
    PR_DEBUG("get pre record av needed");
    if (wants_video(c)) {
        // The newest I-frame. The reader is then anchored on it, so later get_video_frame calls
        // carry on from there.
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_video_by_frame(kMsgVideo, 0);
        // Strictly after the last one used, so a message never repeats a frame of the one before.
        if (n != nullptr && static_cast<INT_T>(n->seqNo - c.last_video) > 0) {
            *video = *n;
            *haveVideo = ravu_ipc_ring_buffer_anchor_user_to_node(kMsgVideo, kMsgUser, video) == OPRT_OK;
        } else {
            PR_DEBUG("event overlap, skip to next I frame");
            // Otherwise takes the next I-frame after last_video, and uses it without anchoring the
            // reader.
            n = ravu_ipc_ring_buffer_get_next_target_frame(kMsgVideo, kMsgUser, c.last_video,
                                                           E_VIDEO_I_FRAME);
            if (n != nullptr) {
                *video = *n;
                *haveVideo = true;
            }
        }
    }
    if (wants_audio(c)) {
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_audio_by_frame(kMsgAudio, 0);
        // The same wrap-safe test as for video, turned around. Example: last_audio 0xFFFFFFFE and
        // seqNo 1 give 3, so that frame is new; a difference of 0 or less means skipping ahead. No
        // newest frame at all means no audio this pass.
        if (n != nullptr && static_cast<INT_T>(n->seqNo - c.last_audio) <= 0) {
            PR_DEBUG("event overlap, skip to next audio frame");
            n = ravu_ipc_ring_buffer_get_next_target_frame(kMsgAudio, kMsgUser, c.last_audio, E_AUDIO_FRAME);
            if (n != nullptr) {
                *audio = *n;
                *haveAudio = true;
            }
        } else if (n != nullptr) {
            *audio = *n;
            *haveAudio = ravu_ipc_ring_buffer_anchor_user_to_node(kMsgAudio, kMsgUser, audio) == OPRT_OK;
        }
    }
}

// One recording turn: it takes at most one video node and one audio node and appends them in that
// order.
void record_pass(VideoMsgCtl& c)
{
    Ring_Buffer_Node_S video{};
    Ring_Buffer_Node_S audio{};
    bool haveVideo = false;
    bool haveAudio = false;
    if (!c.has_frame) {
        first_frames(c, &video, &haveVideo, &audio, &haveAudio);
    } else {
        if (wants_video(c)) {
            if (const Ring_Buffer_Node_S* n =
                    ravu_ipc_ring_buffer_get_video_frame(kMsgVideo, kMsgUser, FALSE)) {
                video = *n;
                haveVideo = true;
            }
        }
        if (wants_audio(c)) {
            if (const Ring_Buffer_Node_S* n =
                    ravu_ipc_ring_buffer_get_audio_frame(kMsgAudio, kMsgUser, FALSE)) {
                audio = *n;
                haveAudio = true;
            }
        }
    }
    // Counts every node read, including nodes that msg_append then refuses.
    c.taken += (haveVideo ? 1 : 0) + (haveAudio ? 1 : 0);
    if (haveVideo) {
        // A refused video node ends the turn before any audio is appended. last_video keeps its
        // old value, so that node still counts as unused.
        if (msg_append(c, &video) != OPRT_OK) {
            return;
        }
        c.last_video = video.seqNo;
    }
    // last_audio moves only when the append succeeds.
    if (haveAudio && msg_append(c, &audio) == OPRT_OK) {
        c.last_audio = audio.seqNo;
    }
    if (!haveVideo && !haveAudio) {
        // Neither channel had a frame, so a 10 ms pause keeps the loop from spinning.
        c.io.sleep_ms(10);
    }
}

// A message's buffers, zeroed as the records expect. Under c.lock.
void msg_take_buffers(VideoMsgCtl& c)
{
    c.media_buffer.assign(c.buffer_size, 0);
    c.pic_buffer.assign(VIDEO_MSG_PIC_MAX, 0);
    const INT_T maxFrame = ravu_ipc_ring_buffer_get_max_frame_size();
    // AES scratch space sized to the ring's largest frame plus one block of 16 bytes.
    c.aes_output.assign((maxFrame <= 0 ? kMsgMaxFrame : static_cast<UINT_T>(maxFrame)) + 16, 0);
    c.records = CLOUD_SLICE_S{};
    // The records start after the 56 header bytes, which upload_pass fills in last.
    c.records.buffer = c.media_buffer.data() + VIDEO_MSG_META_LEN;
    c.records.size = c.buffer_size - VIDEO_MSG_META_LEN;
    c.records.encOut = c.aes_output.data();
    c.records.encOutSize = static_cast<UINT_T>(c.aes_output.size());
    cloud_slice_reset(&c.records);
}

// Wipes (the picture and the clear frames) and returns them. Under c.lock.
void msg_release_buffers(VideoMsgCtl& c)
{
    // Zeroed first, then swapped with an empty vector, which frees the capacity that clear() would
    // keep; video_msg_buffer_held then reads 0.
    for (std::vector<BYTE_T>* b : {&c.media_buffer, &c.pic_buffer, &c.aes_output}) {
        std::fill(b->begin(), b->end(), 0);
        std::vector<BYTE_T>().swap(*b);
    }
    c.records = CLOUD_SLICE_S{};
}

void upload_pass(VideoMsgCtl& c)
{
    PR_NOTICE("START TO upload....");
    // The header is written only now, because frame_num is final only once recording has stopped.
    video_msg_meta(c.media_buffer.data(), &c.media_setting, c.msg_type, c.frame_num, VIDEO_MSG_IV);
    c.frame_num = 0;
    // Sent without the lock. start cannot take the buffers in the meantime, because recording is
    // still UPLOAD.
    send_message(c);
    std::lock_guard<std::mutex> g(c.lock);
    msg_release_buffers(c);
    std::memset(c.encrypt_key, 0, sizeof(c.encrypt_key));
    c.has_frame = false;
    c.pic_len = 0;
    // READY is set under the lock only after the buffers are gone, so a start that sees READY
    // always takes fresh buffers.
    c.recording = VIDEO_MSG_READY;
}

// No message: sleeps until a start or the uninit.
void wait_while_ready(VideoMsgCtl& c)
{
    std::unique_lock<std::mutex> g(c.lock);
    // The predicate is checked under the same lock that start and uninit use to change state, so a
    // wake-up between the check and the sleep cannot be lost.
    c.wake.wait_for(g, std::chrono::milliseconds(kMsgIdleCapMs),
                    [&c] { return !c.inited.load() || c.recording.load() != VIDEO_MSG_READY; });
}

void msg_thread_body()
{
    VideoMsgCtl& c = g_video_msg_ctl;
    // Sequence memory is reset each time the thread starts, so after uninit and init the first
    // message may begin at any frame in the ring.
    c.last_video = 0;
    c.last_audio = 0;
    // The loop ends once uninit clears inited; a pass already under way finishes first.
    while (c.inited.load()) {
        ++c.turns;
        switch (c.recording.load()) {
        case VIDEO_MSG_RECORDING:
            record_pass(c);
            break;
        case VIDEO_MSG_UPLOAD:
            upload_pass(c);
            break;
        default:
            wait_while_ready(c);
            break;
        }
    }
}

// Shared by both start calls; name chooses the notification kind.
OPERATE_RET start(CHAR_T* pic, INT_T len, NOTIFICATION_NAME_E name)
{
    VideoMsgCtl& c = g_video_msg_ctl;
    if (!c.inited.load()) {
        PR_ERR("ravu_ipc_leave_video_msg error");
        return OPRT_COM_ERROR;
    }
    const bool needPic = c.msg_type != MSG_AUDIO_ONLY;
    // The picture must be 1 to 102399 bytes, so it fits pic_buffer of 102400.
    if (needPic && (pic == nullptr || len <= 0 || len >= VIDEO_MSG_PIC_MAX)) {
        PR_ERR("PIC is null or too big");
        return OPRT_COM_ERROR;
    }
    // The lock together with the READY check makes a second start during a message fail, rather
    // than replace the message.
    std::lock_guard<std::mutex> g(c.lock);
    if (c.recording.load() != VIDEO_MSG_READY) {
        PR_WARN("Already start leaving message");
        return OPRT_COM_ERROR;
    }
    // The buffers and the picture go in before the thread can see RECORDING.
    msg_take_buffers(c);
    if (needPic) {
        std::memcpy(c.pic_buffer.data(), pic, static_cast<size_t>(len));
        c.pic_len = static_cast<UINT_T>(len);
    }
    c.msg_name = name;
    c.recording = VIDEO_MSG_RECORDING;
    c.wake.notify_all();
    return OPRT_OK;
}

} // namespace

VOID_T video_msg_set_io(const VIDEO_MSG_IO_S* io)
{
    // Copied by value and not locked against the thread.
    g_video_msg_ctl.io = io != nullptr ? *io : kMsgDefaultIo;
}

const VIDEO_MSG_IO_S* video_msg_default_io(VOID_T)
{
    return &kMsgDefaultIo;
}

VIDEO_MSG_STATUS_E video_msg_status(VOID_T)
{
    return static_cast<VIDEO_MSG_STATUS_E>(g_video_msg_ctl.recording.load());
}

INT_T video_msg_duration(VOID_T)
{
    return g_video_msg_ctl.msg_duration;
}

UINT_T video_msg_frames_taken(VOID_T)
{
    return g_video_msg_ctl.taken.load();
}

uint64_t video_msg_thread_turns(VOID_T)
{
    return g_video_msg_ctl.turns.load();
}

UINT_T video_msg_buffer_size(VOID_T)
{
    return g_video_msg_ctl.buffer_size;
}

UINT_T video_msg_buffer_held(VOID_T)
{
    VideoMsgCtl& c = g_video_msg_ctl;
    std::lock_guard<std::mutex> g(c.lock);
    // Capacity rather than size: this is the memory actually held, and it is 0 after a release.
    return static_cast<UINT_T>(c.media_buffer.capacity() + c.pic_buffer.capacity() + c.aes_output.capacity());
}

OPERATE_RET ravu_ipc_video_msg_init(IPC_MEDIA_INFO_S* media_setting, MESSAGE_E type, INT_T msg_duration)
{
    PR_NOTICE("init video msg begin");
    if (media_setting == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    // MSG_INVALID and any out-of-range value are refused.
    if (type < MSG_BOTH || type > MSG_AUDIO_ONLY) {
        PR_ERR("invalid type");
        return OPRT_INVALID_PARM;
    }
    const INT_T maxSeconds = type == MSG_AUDIO_ONLY ? VIDEO_MSG_AUDIO_MAX_SECONDS : VIDEO_MSG_MAX_SECONDS;
    // Out-of-range durations are clamped, not refused. For example, 0 or 20 with MSG_BOTH becomes
    // 10, and 20 with MSG_AUDIO_ONLY becomes 15.
    if (msg_duration < 1 || msg_duration > maxSeconds) {
        msg_duration = maxSeconds;
        PR_WARN("invalid msg_duration ,set to %d seconds", msg_duration);
    }
    if (type != MSG_AUDIO_ONLY && media_setting->video_bitrate[kMsgVideo] > VIDEO_MSG_MAX_BITRATE) {
        PR_ERR("main video stream bitrate too big: %u", media_setting->video_bitrate[kMsgVideo]);
        return OPRT_INVALID_PARM;
    }
    VideoMsgCtl& c = g_video_msg_ctl;
    // Checked after validation but before any state is touched, so a rejected second init leaves
    // the running one as it was.
    if (c.inited.load()) {
        PR_ERR("video msg already inited");
        return OPRT_COM_ERROR;
    }
    std::memset(c.encrypt_key, 0, sizeof(c.encrypt_key));
    c.media_setting = *media_setting;
    c.msg_duration = msg_duration;
    c.msg_type = type;
    // One second of slack over the duration. Example: bitrate 1024 for 10 s gives 1024*1024/8*11 =
    // 1441792; audio at 8000 Hz and 16 bits adds 8000*16/8*11 = 176000; with the 56-byte header
    // the total is 1617848 bytes.
    const UINT_T seconds = static_cast<UINT_T>(msg_duration) + 1;
    UINT_T size = 0;
    if (type != MSG_AUDIO_ONLY) {
        size += media_setting->video_bitrate[kMsgVideo] * 1024 / 8 * seconds;
    }
    if (type != MSG_VIDEO_ONLY && media_setting->channel_enable[kMsgAudio] != FALSE) {
        size +=
            media_setting->audio_sample[kMsgAudio] * media_setting->audio_databits[kMsgAudio] / 8 * seconds;
    }
    size += VIDEO_MSG_META_LEN;
    c.buffer_size = size;
    c.records = CLOUD_SLICE_S{};
    c.has_frame = false;
    c.pic_len = 0;
    c.recording = VIDEO_MSG_READY;
    PR_NOTICE("video msg takes %u bytes memory for media data while it records, each slice %d seconds", size,
              msg_duration);
    // inited turns true before the thread starts so its loop does not end at once; it is cleared
    // again if the start fails.
    c.inited = true;
    if (c.thread.start("video_msg", kStack, msg_thread_body) != OPRT_OK) {
        PR_ERR("video msg task create failed ret[%d]", -1);
        c.inited = false;
        return OPRT_COM_ERROR;
    }
    // The doorbell callback and the skill are registered only once the thread is running.
    ravu_ipc_mqt_doorbell_status_cb(video_msg_doorbell_status);
    const INT_T one = 1;
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_DOORBELLSTG, &one);
    PR_NOTICE("init video msg success");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_video_msg_uninit(VOID_T)
{
    PR_NOTICE("ravu_ipc_video_msg_uninit start");
    VideoMsgCtl& c = g_video_msg_ctl;
    // Nothing to do when the module was never inited or has already been uninited.
    if (!c.inited.load() && !c.thread.joinable()) {
        PR_NOTICE("ravu_ipc_video_msg_uninit end");
        return OPRT_OK;
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        // Cleared under the lock, so a thread between its predicate check and its wait still sees
        // the change.
        c.inited = false;
        c.wake.notify_all();
    }
    // A stalled encoder leaves the thread waiting in the ring: end that wait.
    ravu_ipc_ring_buffer_stop_user(kMsgVideo, kMsgUser);
    ravu_ipc_ring_buffer_stop_user(kMsgAudio, kMsgUser);
    // The thread is joined before the reader state is cleaned and the buffers are freed, since it
    // may be using both.
    c.thread.join();
    ravu_ipc_ring_buffer_clean_user_state(kMsgVideo, kMsgUser);
    ravu_ipc_ring_buffer_clean_user_state(kMsgAudio, kMsgUser);
    std::lock_guard<std::mutex> g(c.lock);
    msg_release_buffers(c);
    c.has_frame = false;
    c.recording = VIDEO_MSG_READY;
    std::memset(c.encrypt_key, 0, sizeof(c.encrypt_key));
    PR_NOTICE("ravu_ipc_video_msg_uninit end");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_leave_video_msg(CHAR_T* extra_data, INT_T data_len)
{
    return start(extra_data, data_len, NOTIFICATION_NAME_MESSAGE);
}

OPERATE_RET ravu_ipc_md_video_msg(CHAR_T* extra_data, INT_T data_len)
{
    return start(extra_data, data_len, NOTIFICATION_NAME_MOTION);
}

// Any action that starts with "accept" (e.g. "accepted") forwards extra to door_bell_answer. Every
// action, accept or not, then cancels the doorbell event.
VOID_T video_msg_doorbell_status(const CHAR_T* action, const CHAR_T* extra)
{
    if (action == nullptr) {
        PR_ERR("null action");
        return;
    }
    PR_NOTICE("receive message from server[action:%s ]", action);
    if (std::strncmp(action, "accept", 6) == 0 && extra != nullptr) {
        const OPERATE_RET rc = g_video_msg_ctl.io.door_bell_answer(extra);
        if (rc != OPRT_OK) {
            PR_ERR("doorbell answer failed %d", rc);
        }
    }
    // The cancel call is given a mutable copy of action.
    std::string word(action);
    ravu_ipc_cancel_doorbell_event(word.data());
}
