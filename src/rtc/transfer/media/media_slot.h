// The per-slot state of the media paths (live sender, playback, download):
// what the frame being sent carries into its heads, and the lock that lets
// one writer at a time pack into and write from the slot's output buffers.
#pragma once

#include "base/types.h"
#include "media/media_types.h"
#include "rtc/packers/rtp_packers.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

// The ring's live video channels a phone may read (main, sub, the third).
constexpr INT_T P2P_LIVE_VIDEO_CHANNELS = 3;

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
    // Set (under send_lock) while the engine loop writes: a record the queue
    // has no room for is not waited for but left to the loop's next pass.
    bool loop_writer = false;
};

// Where the engine loop stands in a ring frame copied into the slot's frame
// buffer: the records written, and the video counter at the frame's start,
// so the frame packed again from its start goes on with its next record.
struct P2P_FRAME_CURSOR_S {
    bool begun = false;
    UINT_T done = 0;
    uint16_t seq = 0;
};

// A frame's records packed before any is written: their bytes one after the
// other, where each ends, and the longest.
struct P2P_STAGED_RECORDS_S {
    std::vector<BYTE_T> bytes;
    std::vector<UINT_T> ends;
    UINT_T longest = 0;
};

// What the engine loop's pass keeps of one phone slot's live streams between
// passes (the pass's own, but for liveStarts, which the commands bump).
struct P2P_LIVE_PASS_S {
    std::atomic<INT_T> anchored{0}; // 0: the video reader (re)starts at an I-frame
    INT_T channel = -1;             // the ring channel read last
    UINT_T starts = 0;              // the slot's live starts seen
    UINT_T last_seq = 0;            // ring sequence number of the last frame taken
    // Each video channel's newest I-frame when live started: the reader starts
    // at a newer one, on whichever stream the phone takes.
    std::array<UINT_T, P2P_LIVE_VIDEO_CHANNELS> start_after{};
    bool pending = false; // a frame taken whose records are not all written
    // The pending frame's ring node while it is sent in place (this pass
    // only); NULL once it was copied into the slot's frame buffer.
    const Ring_Buffer_Node_S* node = nullptr;
    bool first = false; // it is the session's first I-frame
    BOOL_T h265 = FALSE;
    UINT_T len = 0;
    UINT_T tries = 0; // failed writes of the pending frame in a row
    P2P_FRAME_CURSOR_S cursor;
    bool audio_retry = false; // the last audio frame is offered again
    UINT_T passes = 0;
    UINT_T no_video = 0;
    UINT_T no_audio = 0;
    UINT_T video_failed = 0;
    UINT_T audio_failed = 0;
};
