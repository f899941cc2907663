// Live reads of the frame ring for the engine loop's pass, shared by the
// browser and phone roads: a read never waits inside the ring. A new reader
// starts at an I-frame already there, a reader far behind the writer starts
// again at the newest I-frame, and audio is read only once some is there.
#pragma once

#include "base/types.h"
#include "media/media_types.h"

#include <atomic>

// The sequence number of a channel's newest I-frame with a frame after it, 0 when none.
UINT_T live_ring_newest_iframe(INT_T channel);

// The reader's next video frame of the channel, or NULL. anchored is 0 for a
// reader to (re)start: the read anchors it at an I-frame in the ring and sets
// it to 1, and *anchored_now tells so (its next read may give the I-frame at
// once). A reader far behind is set back to 0 once an I-frame newer than
// last_seq (the last frame it sent) is there.
Ring_Buffer_Node_S* live_ring_next_video(INT_T channel, INT_T user, std::atomic<INT_T>& anchored,
                                         UINT_T last_seq, bool* anchored_now);

// The reader's next audio frame of the channel (the same one again on a
// retry), or NULL; none while the ring holds no audio.
Ring_Buffer_Node_S* live_ring_next_audio(INT_T channel, INT_T user, BOOL_T retry);
