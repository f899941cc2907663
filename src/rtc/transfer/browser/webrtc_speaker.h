// The talkback speaker among browser sessions: at most one session owns it,
// and it changes hands only under the speaker mutex.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"

#include <array>
#include <mutex>

// A session's talk after this long without a talk frame from it is a new
// talk: it takes the speaker from whoever holds it.
constexpr UINT_T WEBRTC_TALK_GAP_MS = 1000;

// Part of the browser-session service's control block.
struct WEBRTC_SPEAKER_S {
    std::mutex mutex;
    bool on = false; // conSpeakSwitch
    INT_T channel = -1;
    // Channels whose session has ended: a request that looked its session up
    // before the end must not hand the speaker to a slot nobody will free.
    UINT_T ended = 0;
    // Per channel: monotonic ms of its last talk frame (0: none since its start).
    std::array<UINT64_T, 32> heard_ms{};
};

// A speaker request of channel (cmdValue 1: start, else stop), raising
// TRANS_SPEAKER_START or TRANS_SPEAKER_STOP with the argument 2. 0 or -1.
INT_T webrtc_speaker_set(WEBRTC_SPEAKER_S* s, INT_T channel, INT_T value, TRANSFER_EVENT_CB cb);
// A session's end: the speaker stopped when channel owns it, and no start
// for channel until webrtc_speaker_open.
VOID_T webrtc_speaker_release(WEBRTC_SPEAKER_S* s, INT_T channel, TRANSFER_EVENT_CB cb);
// A talk frame of channel at now_ms (monotonic): a new talk (the first frame,
// or one after WEBRTC_TALK_GAP_MS of none) takes the speaker, from another
// session too; TRUE while channel owns it, so its frame is played.
BOOL_T webrtc_speaker_heard(WEBRTC_SPEAKER_S* s, INT_T channel, UINT64_T now_ms, TRANSFER_EVENT_CB cb);
// A new session on channel: its speaker requests count again.
VOID_T webrtc_speaker_open(WEBRTC_SPEAKER_S* s, INT_T channel);
