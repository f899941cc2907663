// The recording thread: reads slot 0 of the main video and audio channels and
// hands each frame to the writer.
#include "base/log/log.h"
#include "base/media_frame.h"
#include "media/ring/ring_buffer.h"
#include "media/stream_storage/ss_ctl.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace
{

constexpr INT_T kSsVideo = E_CHANNEL_VIDEO_MAIN;
constexpr INT_T kSsAudio = E_CHANNEL_AUDIO;
constexpr INT_T kSsUser = E_USER_STREAM_STORAGE;
// Between two offers the writer refused: the target has a single core and the
// encoder must not starve.
constexpr UINT_T kRefusedPauseMs = 50;

// The recorder's longest sleep, stopped or caught up with the ring: only a
// status change made without ss_set_status would wait for it.
constexpr UINT_T kStoppedCapMs = 60000;

bool running(const STREAM_STORAGE_CTL_S& c)
{
    return c.inited.load() == E_STG_INITED && !c.stop_threads.load();
}

bool stopped(const STREAM_STORAGE_CTL_S& c)
{
    const int st = c.status.load();
    return st == E_STORAGE_STOP || st == E_STORAGE_INVALID;
}

// Stopped: sleeps until woken (a status change, the threads' stop) to look again.
void wait_while_stopped(STREAM_STORAGE_CTL_S& c)
{
    std::unique_lock<std::mutex> lock(c.wake_lock);
    const uint64_t seen = c.wakes;
    c.wake.wait_for(lock, std::chrono::milliseconds(kStoppedCapMs),
                    [&c, seen] { return c.wakes != seen || !running(c) || !stopped(c); });
}

// Caught up with both channels: asleep until the next append to either, a
// status change or the stop (each of these wakes the ring's waiters).
struct AppendWait {
    STREAM_STORAGE_CTL_S* c;
    int status;
};

BOOL_T append_wait_over(VOID_T* ctx)
{
    const auto* w = static_cast<const AppendWait*>(ctx);
    return !running(*w->c) || w->c->status.load() != w->status ? TRUE : FALSE;
}

void wait_for_append(STREAM_STORAGE_CTL_S& c, UINT_T mask, UINT_T mark, int status)
{
    AppendWait w{&c, status};
    ss_wait_append(mask, mark, kStoppedCapMs, append_wait_over, &w);
}

struct SsReader {
    bool refused = false;
    bool want_i_frame = false; // after a late frame, video waits for the next I-frame
};

// Copies the node out and offers it to the writer. Returns TRUE when the
// writer refused it.
bool offer(const Ring_Buffer_Node_S* node, SsReader& r, std::vector<BYTE_T>& buf)
{
    const bool video = node->type == E_VIDEO_I_FRAME || node->type == E_VIDEO_PB_FRAME;
    if (node->size == 0) {
        return false;
    }
    if (buf.size() < node->size) {
        buf.resize(node->size);
        ss_ctl().copy_held = static_cast<UINT_T>(buf.capacity());
    }
    if (ravu_ipc_ring_buffer_copy_frame(node, buf.data(), static_cast<UINT_T>(buf.size())) != 0) {
        PR_NOTICE("ring frame %u late, dropped", node->seqNo);
        r.want_i_frame = r.want_i_frame || video;
        return false;
    }
    if (video && r.want_i_frame) {
        if (node->type != E_VIDEO_I_FRAME) {
            return false;
        }
        r.want_i_frame = false;
    }
    return ss_put_frame(node->type, buf.data(), node->size, node->pts, node->timestamp) != 0;
}

} // namespace

VOID_T ss_record_thread(VOID_T)
{
    STREAM_STORAGE_CTL_S& c = ss_ctl();
    PR_NOTICE("stream_storage thread start");
    // The frame copy grows to the largest frame offered and is given back
    // while nothing records.
    std::vector<BYTE_T> buf;
    SsReader video;
    SsReader audio;
    const bool withAudio = c.media_setting.channel_enable[kSsAudio] != FALSE;
    const UINT_T mask = (1U << kSsVideo) | (withAudio ? 1U << kSsAudio : 0U);
    while (running(c)) {
        ++c.record_turns;
        if (stopped(c)) {
            if (buf.capacity() != 0) {
                std::vector<BYTE_T>().swap(buf);
                c.copy_held = 0;
            }
            wait_while_stopped(c);
            continue;
        }
        const int st = c.status.load();
        if (st == E_STORAGE_START) {
            const UINT_T frames = c.media_setting.video_fps[kSsVideo] * c.pre_record_second.load();
            while (running(c) && ravu_ipc_ring_buffer_anchor_user(kSsVideo, kSsUser, frames, TRUE) != 0) {
                ss_sleep_ms(20);
            }
            video.want_i_frame = false;
        }
        // Taken before the reads: an append between them and the wait ends the wait.
        const UINT_T mark = ravu_ipc_ring_buffer_append_mark(mask);
        const Ring_Buffer_Node_S* v = ravu_ipc_ring_buffer_get_video_frame(kSsVideo, kSsUser, video.refused);
        const Ring_Buffer_Node_S* a =
            withAudio ? ravu_ipc_ring_buffer_get_audio_frame(kSsAudio, kSsUser, audio.refused) : nullptr;
        if (v == nullptr && a == nullptr) {
            wait_for_append(c, mask, mark, st);
            continue;
        }
        video.refused = v != nullptr && offer(v, video, buf);
        audio.refused = a != nullptr && offer(a, audio, buf);
        if (video.refused || audio.refused) {
            ss_sleep_ms(kRefusedPauseMs);
        }
    }
    c.copy_held = 0;
    PR_NOTICE("stream_storage thread finish");
}
