#include "rtc/transfer/media/live_ring.h"

#include "media/ring/ring_buffer.h"

UINT_T live_ring_newest_iframe(INT_T channel)
{
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_video_by_frame(channel, 1);
    return n == nullptr ? 0 : n->seqNo;
}

Ring_Buffer_Node_S* live_ring_next_video(INT_T channel, INT_T user, std::atomic<INT_T>& anchored,
                                         UINT_T last_seq, bool* anchored_now)
{
    *anchored_now = false;
    if (anchored == 0) {
        // The first read starts at an I-frame already in the ring, looked
        // for at each append. Until one is there the pass goes on: a read
        // waiting inside the ring for the next I-frame would hold the loop.
        if (ravu_ipc_ring_buffer_video_start_ready(channel) == FALSE) {
            return nullptr;
        }
        Ring_Buffer_Node_S* node = ravu_ipc_ring_buffer_get_pre_video_frame(channel, user, 1);
        anchored = 1;
        *anchored_now = true;
        return node;
    }
    if (ravu_ipc_ring_buffer_if_delay(channel, user) != 0) {
        // Far behind the writer, the ring's read would wait inside it for the
        // next I-frame: the reader starts again at the newest I-frame once one
        // newer than the last frame sent is there.
        const UINT_T newest = live_ring_newest_iframe(channel);
        if (newest != 0 && static_cast<INT_T>(newest - last_seq) > 0) {
            anchored = 0;
        }
        return nullptr;
    }
    return ravu_ipc_ring_buffer_get_video_frame(channel, user, FALSE);
}

Ring_Buffer_Node_S* live_ring_next_audio(INT_T channel, INT_T user, BOOL_T retry)
{
    if (ravu_ipc_ring_buffer_find_pre_audio_by_frame(channel, 1) == nullptr) {
        return nullptr; // no audio yet: the ring's read would wait for it
    }
    return ravu_ipc_ring_buffer_get_audio_frame(channel, user, retry);
}
