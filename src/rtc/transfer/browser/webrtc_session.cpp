#include "rtc/transfer/browser/webrtc_session.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "device/ipc/moto_mqtt.h"
#include "media/codec/g711_codec.h"
#include "media/media_types.h"
#include "media/ring/ring_buffer.h"
#include "media/skill/ipc_skill.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/transfer/browser/webrtc_parse.h"
#include "rtc/transfer/browser/webrtc_speaker.h"
#include "rtc/transfer/media/live_ring.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

constexpr UINT_T kWebrtcProtocol = 312;
constexpr INT_T kSubStream = 1;
constexpr UINT_T kTalkbackBuf = 1024;
constexpr UINT_T kOtherCodecZeros = 1600;
constexpr UINT_T kAudioFrameMax = 8192; // the largest ring audio frame a session takes
constexpr INT_T kWebrtcChannel = 10;
constexpr UINT_T kDefaultMaxFrame = 307200; // the bound of a ring that names none
constexpr INT_T kSkillValue = 3;
constexpr INT_T kEngineClosed = -13; // the engine's result once the session's channel closed
// How often a session asks the engine whether its peer is still there: a
// refused send tells only while frames flow.
constexpr std::chrono::milliseconds kPeerCheck{1000};
// Reads of a session in one pass: a start's frames from its I-frame on.
constexpr INT_T kRoundsPerPass = 64;

// What a slot is doing, for the engine loop's pass.
enum : INT_T {
    kSlotIdle = 0,
    kSlotStarting = 1, // taken: the start hook runs at the next pass
    kSlotRunning = 2,
    kSlotEnding = 3, // the engine closed and the hooks told: the stop event waits for the hand-off lock
};

// One browser session's slot. Flags are read and written by the loop's pass,
// module messages and the transfer module's threads: atomics. The buffers and
// the peer check's time are the pass's own.
struct WEBRTC_SLOT_S {
    std::atomic<INT_T> used{0};
    std::atomic<INT_T> start{0};
    std::atomic<INT_T> phase{kSlotIdle};
    INT_T channel = 0;
    std::atomic<INT_T> vget{0};
    std::atomic<INT_T> aget{0};
    std::atomic<INT_T> resolution{kSubStream};      // the stream being sent (the pass's)
    std::atomic<INT_T> want_resolution{kSubStream}; // the stream asked for
    std::atomic<UINT_T> switch_after{0};            // the newest I-frame of the asked stream when asked
    std::atomic<INT_T> mic_set{0};
    std::atomic<INT_T> spk_set{0};
    std::atomic<INT_T> video_set{0};
    std::atomic<INT_T> get_sps_pps{0};
    std::atomic<INT_T> id{-1};
    UINT_T last_seq = 0;       // ring sequence number of the last video frame sent (the pass's)
    CHAR_T sessionId[65] = {}; // written and read under the slot mutex
    RAVU_WEBRTC_CALLBACK cb{};
    std::chrono::steady_clock::time_point next_check{};
    std::vector<BYTE_T> video;
    std::vector<BYTE_T> pcm;
    std::vector<BYTE_T> ulaw;
};

struct WEBRTC_CTL_S {
    std::atomic<INT_T> pause_flag{0}; // private mode
    std::atomic<TRANSFER_REV_AUDIO_CB> audio_cb{nullptr};
    std::atomic<TRANSFER_EVENT_CB> event_cb{nullptr};
    std::mutex hook_mutex;
    RAVU_WEBRTC_CALLBACK cbk{};
    IPC_MEDIA_INFO_S media_info{};
    std::mutex slot_mutex;
    std::array<WEBRTC_SLOT_S, WEBRTC_MAX_SESSIONS> session;
    WEBRTC_SPEAKER_S speaker;
    std::atomic<const WEBRTC_ENGINE_OPS_S*> engine{nullptr};
    WEBRTC_ENGINE_OPS_S engine_copy{};
    std::mutex pass_mutex; // one pass at a time
};

WEBRTC_CTL_S& ctl()
{
    static WEBRTC_CTL_S c;
    return c;
}

constexpr WEBRTC_ENGINE_OPS_S kEngine = {ravu_p2p_rtc_send_frame, ravu_p2p_rtc_recv_frame, ravu_p2p_rtc_close,
                                         ravu_p2p_rtc_check, ravu_p2p_rtc_wake};

const WEBRTC_ENGINE_OPS_S* engine()
{
    const WEBRTC_ENGINE_OPS_S* ops = ctl().engine;
    return ops != nullptr ? ops : &kEngine;
}

RAVU_WEBRTC_CALLBACK hooks()
{
    std::lock_guard<std::mutex> lock(ctl().hook_mutex);
    return ctl().cbk;
}

// The slot of a running session by its session id, or -1.
INT_T channel_of(const std::string& session_id)
{
    if (session_id.empty()) {
        PR_ERR("sessionId is error");
        return -1;
    }
    WEBRTC_CTL_S& c = ctl();
    std::lock_guard<std::mutex> lock(c.slot_mutex);
    for (WEBRTC_SLOT_S& s : c.session) {
        if (s.used != 0 && session_id == s.sessionId) {
            return s.channel;
        }
    }
    return -1;
}

INT_T first_nal_type(const BYTE_T* data, UINT_T len)
{
    return len > 4 ? data[4] & 0x1F : -1;
}

INT_T video_channel(INT_T resolution)
{
    return resolution == kSubStream ? E_CHANNEL_VIDEO_SUB : E_CHANNEL_VIDEO_MAIN;
}

// The sequence number of a stream's newest I-frame with a frame after it, 0 when none.
UINT_T newest_iframe(INT_T resolution)
{
    return live_ring_newest_iframe(video_channel(resolution));
}

// A stream switch waits for the other stream's next I-frame, the current
// stream going on meanwhile. Starting at its newest I-frame instead would send
// up to a GOP of older frames at once, stamped behind the frames already
// sent: a browser drops them and asks for key frames the encoder does not
// send, and the picture freezes.
VOID_T follow_resolution(WEBRTC_SLOT_S& s)
{
    const INT_T want = s.want_resolution;
    if (video_channel(want) == video_channel(s.resolution)) {
        s.resolution = want; // the same stream by another number: nothing restarts
        return;
    }
    if (s.vget != 0) {
        const UINT_T newest = newest_iframe(want);
        if (newest == 0 || newest == s.switch_after) {
            return;
        }
    }
    s.resolution = want;
    s.vget = 0; // the reader starts at that I-frame
}

// A send the engine refused ends the session: a peer that hung up (the page's
// Reconnect or reload, -13) is its normal end, anything else an error.
VOID_T refused_send(const WEBRTC_SLOT_S& s, const CHAR_T* what, INT_T rc)
{
    if (rc == kEngineClosed) {
        PR_NOTICE("session %d: its peer closed the channel (%s frame not sent)", s.id.load(), what);
        return;
    }
    PR_ERR("send %s frame failed, ret = %d", what, rc);
}
// One ring video frame to the engine: -1 none, 0 sent or skipped, -2 refused.
INT_T pack_video(WEBRTC_SLOT_S& s)
{
    std::vector<BYTE_T>& buf = s.video;
    follow_resolution(s);
    const INT_T channel = video_channel(s.resolution);
    const INT_T user = E_USER_RTSP + s.channel;
    bool started = false;
    Ring_Buffer_Node_S* node = live_ring_next_video(channel, user, s.vget, s.last_seq, &started);
    if (started) {
        if (channel == E_CHANNEL_VIDEO_MAIN) {
            PR_DEBUG("get first video, channel(%d)", s.channel);
        } else {
            PR_DEBUG("get second video, channel(%d)", s.channel);
        }
    }
    if (node == nullptr || node->size == 0) {
        // Just anchored: the reader's next read may give the I-frame at once.
        return started ? 0 : -1;
    }
    const UINT_T len = node->size;
    if (len > buf.size()) {
        // Grown to the largest frame sent, within the ring's bound: a buffer
        // of the bound from the start would hold its pages for every viewer.
        const INT_T bound = ravu_ipc_ring_buffer_get_max_frame_size();
        if (len > static_cast<UINT_T>(bound > 0 ? bound : kDefaultMaxFrame)) {
            return -1;
        }
        buf.resize(len);
    }
    if (ravu_ipc_ring_buffer_copy_frame(node, buf.data(), static_cast<UINT_T>(buf.size())) != 0) {
        return -1; // lapped by the writer: the next one
    }
    const INT_T nal = first_nal_type(buf.data(), len);
    if (s.get_sps_pps == 0) {
        if (nal != 7) {
            return 0;
        }
        s.get_sps_pps = 1;
        PR_DEBUG("video get sps pps info...");
    }
    if (len < 5) {
        PR_WARN("data len too short %u", len);
    } else if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0 || buf[3] != 1) {
        PR_WARN("nalu header error, %d %d %d %d", buf[0], buf[1], buf[2], buf[3]);
    }
    s.last_seq = node->seqNo;
    ravu_p2p_rtc_frame_t f{buf.data(),
                           len,
                           len,
                           node->pts,
                           node->timestamp,
                           (nal == 5 || nal == 7 || nal == 8) ? ravu_p2p_rtc_frame_type_video_i
                                                              : ravu_p2p_rtc_frame_type_video_p};
    const int rc = engine()->send_frame(s.id, &f);
    if (rc < 0) {
        refused_send(s, "video", rc);
        return -2;
    }
    return 0;
}

// One ring audio frame to the engine as u-law: -1 none taken, 0 sent, -2 refused.
INT_T pack_audio(WEBRTC_SLOT_S& s)
{
    std::vector<BYTE_T>& pcm = s.pcm;
    std::vector<BYTE_T>& out = s.ulaw;
    if (s.get_sps_pps == 0) {
        return -1; // audio starts with the video
    }
    const INT_T user = E_USER_RTSP + s.channel;
    Ring_Buffer_Node_S* node = live_ring_next_audio(E_CHANNEL_AUDIO, user, FALSE);
    if (node == nullptr || node->size == 0) {
        return -1;
    }
    if (s.aget == 0) {
        s.aget = 1;
        PR_DEBUG("get first audio, channel(%d)", s.channel);
        PR_DEBUG("first audio pts(%llu)", static_cast<unsigned long long>(node->pts));
    }
    const UINT_T len = node->size;
    if (len > kAudioFrameMax) {
        return -1;
    }
    const IPC_MEDIA_INFO_S& info = ctl().media_info;
    const RAVU_CODEC_ID codec = info.audio_codec[E_CHANNEL_AUDIO];
    // Grown to the frames met, as the video buffer is: an audio frame is a
    // few hundred bytes, the bound is for a ring that names none.
    const size_t out_need =
        codec == RAVU_CODEC_AUDIO_PCM || codec == RAVU_CODEC_AUDIO_G711U ? len : kOtherCodecZeros;
    if (len > pcm.size()) {
        pcm.resize(len);
    }
    if (out_need > out.size()) {
        out.resize(out_need);
    }
    if (ravu_ipc_ring_buffer_copy_frame(node, pcm.data(), static_cast<UINT_T>(pcm.size())) != 0) {
        return -1;
    }
    UINT_T n = 0;
    if (codec == RAVU_CODEC_AUDIO_PCM) {
        const UINT_T rate = info.audio_sample[E_CHANNEL_AUDIO];
        if (rate == 8000) {
            ravu_g711_encode(1, pcm.data(), len, out.data(), &n);
        } else if (rate == 16000) {
            ravu_g711_encode_16K(1, pcm.data(), len, out.data(), &n);
        } else {
            PR_ERR("sample not support(%u)", rate);
            return -1;
        }
    } else if (codec == RAVU_CODEC_AUDIO_G711U) {
        std::memcpy(out.data(), pcm.data(), len);
        n = len;
    } else {
        // Sent as the design says; the engine's 500-byte audio blocks never
        // take it, so nothing reaches the peer.
        std::memset(out.data(), 0, kOtherCodecZeros);
        n = kOtherCodecZeros;
    }
    ravu_p2p_rtc_frame_t f{out.data(), n, n, node->pts, node->timestamp, ravu_p2p_rtc_frame_type_audio};
    const int rc = engine()->send_frame(s.id, &f);
    if (rc < 0) {
        refused_send(s, "audio", rc);
        return -2;
    }
    return 0;
}

// One talkback read handed to the application: the length read.
UINT_T read_talkback(WEBRTC_SLOT_S& s, std::array<BYTE_T, kTalkbackBuf>& buf)
{
    ravu_p2p_rtc_frame_t f{buf.data(), kTalkbackBuf, 0, 0, 0, ravu_p2p_rtc_frame_type_audio};
    const int n = engine()->recv_frame(s.id, &f);
    if (n <= 0) {
        return 0;
    }
    // The speaker plays the session that talks: a frame of any other is read
    // and dropped, so it neither piles up nor plays over the owner.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    if (webrtc_speaker_heard(&ctl().speaker, s.channel, static_cast<UINT64_T>(now_ms.count()),
                             ctl().event_cb) == FALSE) {
        return static_cast<UINT_T>(n);
    }
    if (TRANSFER_REV_AUDIO_CB cb = ctl().audio_cb) {
        TRANSFER_AUDIO_FRAME_S a{};
        a.audio_codec = RAVU_CODEC_AUDIO_G711U;
        a.audio_sample = 8000;
        a.audio_databits = 16;
        a.audio_channel = 0;
        a.p_audio_buf = buf.data();
        a.buf_len = static_cast<UINT_T>(n);
        a.pts = f.pts;
        a.timestamp = f.timestamp;
        cb(&a, 2);
    }
    return static_cast<UINT_T>(n);
}

VOID_T free_slot(WEBRTC_SLOT_S& s)
{
    // The buffers go back with the slot: grown to a main-stream frame, they
    // would hold its pages for the next viewer.
    std::vector<BYTE_T>().swap(s.video);
    std::vector<BYTE_T>().swap(s.pcm);
    std::vector<BYTE_T>().swap(s.ulaw);
    std::lock_guard<std::mutex> lock(ctl().slot_mutex);
    s.sessionId[0] = '\0';
    s.id = -1;
    s.start = 0;
    s.phase = kSlotIdle;
    s.used = 0;
}

// A taken slot's first pass: the start hook, then the speaker.
VOID_T begin_session(WEBRTC_SLOT_S& s)
{
    WEBRTC_CTL_S& c = ctl();
    const INT_T id = s.id;
    PR_NOTICE("begin___, (%d)", id);
    s.cb = hooks();
    if (s.cb.start != nullptr && s.cb.start(s.cb.pcontext, id) != 0) {
        // The engine session and the slot would stay taken for good: give both back.
        PR_NOTICE("end___, no need to start webrtc server!");
        webrtc_speaker_release(&c.speaker, s.channel, c.event_cb); // a request may have come first
        engine()->close(id, WEBRTC_CLOSE_REASON);
        free_slot(s);
        return;
    }
    // Held by another session, the speaker comes to this one once it talks.
    s.spk_set = 1;
    (void)webrtc_speaker_set(&c.speaker, s.channel, 1, c.event_cb);
    s.next_check = std::chrono::steady_clock::now() + kPeerCheck;
    s.phase = kSlotRunning;
}

// The frames, audio and talkback that came since the last pass: false once
// the session is to end (stopped, its peer gone or a send refused).
bool serve_session(WEBRTC_SLOT_S& s)
{
    if (s.start != 1) {
        return false;
    }
    const INT_T id = s.id;
    if (const auto check = engine()->check;
        check != nullptr && std::chrono::steady_clock::now() >= s.next_check) {
        s.next_check = std::chrono::steady_clock::now() + kPeerCheck;
        if (check(id) < 0) {
            PR_NOTICE("peer of session %d left", id);
            return false;
        }
    }
    std::array<BYTE_T, kTalkbackBuf> talk{};
    // A start sends the frames from its I-frame on at once; later passes
    // find one frame and its audio. Bounded, so one session cannot hold the loop.
    for (INT_T round = 0; round < kRoundsPerPass; ++round) {
        const INT_T a = pack_audio(s);
        if (a == -2) {
            return false;
        }
        const INT_T v = pack_video(s);
        if (v == -2) {
            return false;
        }
        UINT_T heard = 0;
        if (s.spk_set != 0) {
            const UINT_T n = read_talkback(s, talk);
            heard = n;
            const int more = n >= 1 && n <= 80 ? 3 : (n >= 81 && n <= 160 ? 1 : 0);
            for (int i = 0; i < more; ++i) {
                heard += read_talkback(s, talk);
            }
        }
        if (a != 0 && v != 0 && heard == 0) {
            break;
        }
    }
    return true;
}

// The session's end: the engine closed and the hooks told once, then the
// stop event under the hand-off lock. The transfer module raises the start
// under that lock, so this stop never comes first; it is only tried here
// (the loop never waits on a lock the listener holds), and a pass that
// cannot take it leaves the end to the next pass.
VOID_T end_session(WEBRTC_SLOT_S& s)
{
    WEBRTC_CTL_S& c = ctl();
    if (s.phase != kSlotEnding) {
        s.phase = kSlotEnding;
        webrtc_speaker_release(&c.speaker, s.channel, c.event_cb);
        engine()->close(s.id, WEBRTC_CLOSE_REASON);
        if (s.cb.stop != nullptr) {
            s.cb.stop(s.cb.pcontext, s.id);
        }
    }
    std::unique_lock<std::mutex> handoff(transfer_handoff_mutex(), std::try_to_lock);
    if (!handoff.owns_lock()) {
        return;
    }
    if (TRANSFER_EVENT_CB ev = c.event_cb) {
        C2C_TRANS_CTRL_VIDEO_START arg{kWebrtcChannel, kSourceWebrtc};
        ev(TRANS_LIVE_VIDEO_STOP, &arg);
    }
    // Last: a free slot means the session's work is over.
    free_slot(s);
    PR_NOTICE("end___");
}

VOID_T wake_engine()
{
    if (const auto wake = engine()->wake) {
        wake();
    }
}

// A request applied to its session: the reply's result code.
INT_T apply(const ravu_webrtc_request_t& req)
{
    WEBRTC_CTL_S& c = ctl();
    const INT_T ch = channel_of(req.session_id);
    PR_NOTICE("webRtc_set_callback:session_id:%s,ch:%d,%s is %d", log_esc(req.session_id.c_str()).s, ch,
              log_esc(req.type.c_str()).s, req.cmd_value);
    if (ch < 0) {
        return -1;
    }
    WEBRTC_SLOT_S& s = c.session[static_cast<size_t>(ch)];
    const INT_T value = req.cmd_value;
    if (req.type == "resolution") {
        if (value != s.want_resolution) {
            s.switch_after = newest_iframe(value); // before the wish, which the pass reads
            s.want_resolution = value;
        }
    } else if (req.type == "mic") {
        s.mic_set = value;
    } else if (req.type == "video") {
        s.video_set = value;
    } else if (req.type == "speaker") {
        s.spk_set = value;
        return webrtc_speaker_set(&c.speaker, ch, value, c.event_cb);
    }
    return 0;
}

} // namespace

VOID_T ravu_ipc_webrtc_set_engine_ops(const WEBRTC_ENGINE_OPS_S* ops)
{
    WEBRTC_CTL_S& c = ctl();
    if (ops == nullptr) {
        c.engine = nullptr;
        return;
    }
    c.engine_copy = *ops;
    c.engine = &c.engine_copy;
}

OPERATE_RET ravu_ipc_webrtc_audio_init(TRANSFER_REV_AUDIO_CB audio_cb, TRANSFER_EVENT_CB event_cb,
                                       const IPC_MEDIA_INFO_S* info)
{
    WEBRTC_CTL_S& c = ctl();
    c.audio_cb = audio_cb;
    c.event_cb = event_cb;
    if (info != nullptr) {
        c.media_info = *info;
    }
    PR_DEBUG("--audio-:%u,format:%d", c.media_info.audio_sample[E_CHANNEL_AUDIO],
             static_cast<INT_T>(c.media_info.audio_codec[E_CHANNEL_AUDIO]));
    MOTO_MQTT_T* moto = GetMotoMqttInstance();
    if (moto != nullptr && moto->RegistMotoMsgCb != nullptr) {
        moto->RegistMotoMsgCb("webrtc", ravu_ipc_webrtc_parse);
    }
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_webrtc_init(const RAVU_WEBRTC_CALLBACK* param)
{
    if (param != nullptr) {
        std::lock_guard<std::mutex> lock(ctl().hook_mutex);
        ctl().cbk = *param;
    }
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_WEBRTC, &kSkillValue);
    return OPRT_OK;
}

INT_T ravu_ipc_webrtc_create_session(INT_T id, const CHAR_T* session_id)
{
    WEBRTC_CTL_S& c = ctl();
    PR_NOTICE("begin___, id: %d", id);
    if (c.pause_flag != 0) {
        PR_NOTICE("end___,id: %d, in private mode!", id);
        return -1;
    }
    std::lock_guard<std::mutex> lock(c.slot_mutex);
    for (INT_T i = 0; i < WEBRTC_MAX_SESSIONS; ++i) {
        WEBRTC_SLOT_S& s = c.session[static_cast<size_t>(i)];
        if (s.used != 0) {
            continue;
        }
        s.used = 1;
        // Set before the pass sees the slot, so a stop that comes first is not lost.
        s.start = 1;
        s.resolution = kSubStream;
        s.want_resolution = kSubStream;
        s.switch_after = 0;
        s.vget = 0;
        s.last_seq = 0;
        s.aget = 0;
        s.get_sps_pps = 0;
        s.mic_set = 0;
        s.spk_set = 0;
        s.video_set = 0;
        s.id = id;
        s.channel = i;
        webrtc_speaker_open(&c.speaker, i); // lock order: slot mutex, then speaker mutex
        snprintf(s.sessionId, sizeof s.sessionId, "%s", session_id != nullptr ? session_id : "");
        s.phase = kSlotStarting;
        wake_engine(); // the start is served at once, not at the next frame
        PR_NOTICE("end___, index: %d, channel: %d ,sessionid:%s", i, i, log_esc(s.sessionId).s);
        return 0;
    }
    PR_WARN("no free browser session slot for %d", id);
    return -1;
}

VOID_T ravu_ipc_webrtc_stop(VOID_T)
{
    for (WEBRTC_SLOT_S& s : ctl().session) {
        if (s.used != 0) {
            s.start = 0;
        }
    }
    wake_engine(); // the sessions end at once
}

INT_T ravu_ipc_webrtc_pass(VOID_T)
{
    WEBRTC_CTL_S& c = ctl();
    std::lock_guard<std::mutex> one(c.pass_mutex);
    INT_T live = 0;
    for (WEBRTC_SLOT_S& s : c.session) {
        if (s.used == 0) {
            continue;
        }
        if (s.phase == kSlotStarting) {
            begin_session(s);
        }
        if (s.phase == kSlotRunning && !serve_session(s)) {
            end_session(s);
        } else if (s.phase == kSlotEnding) {
            end_session(s);
        }
        live += s.used != 0 ? 1 : 0;
    }
    return live;
}

VOID_T __webRtc_play_pause_set(INT_T flag)
{
    ctl().pause_flag = flag;
    if (flag != 0) {
        ravu_ipc_webrtc_stop();
    }
}

OPERATE_RET ravu_ipc_webrtc_alive_cnt(INT_T* count)
{
    if (count == nullptr) {
        PR_ERR("input param error");
        return -2;
    }
    INT_T n = 0;
    for (const WEBRTC_SLOT_S& s : ctl().session) {
        n += s.used != 0 ? 1 : 0;
    }
    *count = n;
    return OPRT_OK;
}

VOID_T ravu_ipc_webrtc_parse(cJSON* message)
{
    if (message == nullptr) {
        PR_ERR("webrtc msg: null message");
        return;
    }
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(message), cJSON_free);
    if (text == nullptr) {
        return;
    }
    // The offer's SDP carries its media key and ICE password, and "auth" the caller's token.
    CHAR_T* masked = json_mask_secrets(text.get());
    PR_DEBUG("webrtc msg: %s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    ravu_webrtc_request_t req{};
    if (ravu_webrtc_request_read(text.get(), &req) != 0) {
        return;
    }
    const INT_T rc = apply(req);
    const std::string reply = ravu_webrtc_reply_build(&req, rc);
    MOTO_MQTT_T* moto = GetMotoMqttInstance();
    if (reply.empty() || moto == nullptr || moto->PublishMqttMsg == nullptr ||
        moto->PublishMqttMsg(req.moto_id.c_str(), kWebrtcProtocol, reply.c_str()) != OPRT_OK) {
        PR_ERR("webrtc reply not published");
    }
}
