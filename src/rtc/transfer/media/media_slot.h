// The per-slot state of the media paths (live sender, playback, download):
// what the frame being sent carries into its heads, and the lock that lets
// one writer at a time pack into and write from the slot's output buffers.
#pragma once

#include "base/types.h"
#include "rtc/packers/rtp_packers.h"

#include <atomic>
#include <mutex>

struct P2P_MEDIA_STATE_S {
    // The output buffers, strNalBuff and the fields below; recursive, so a
    // caller sets the head fields and packs in one hold.
    std::recursive_mutex send_lock;
    NALU_T strNalBuff{};
    UINT_T videoRtpLen = 0;
    UINT_T audioRtpLen = 0;
    INT_T keyFrame = 0;
    INT_T vChannel = 0; // ring channel whose size goes into the key-frame head
    UINT64_T vPts = 0;
    UINT64_T vTimeStamp = 0;
    UINT64_T aPts = 0;
    UINT64_T aTimeStamp = 0;
    // Set once a channel took part of a record: the stream is broken for good,
    // so nothing more is written until the slot's next session.
    std::atomic<bool> torn{false};
};
