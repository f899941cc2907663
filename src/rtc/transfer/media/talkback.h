// Talkback: the audio the one client holding the speaker sends on channel 2,
// read by the talkback thread and handed to the application's callback. Every
// end of a talkback (stop command, session end, bad mark, oversize frame, the
// session gone) raises TRANS_SPEAKER_STOP(1) exactly once.
#pragma once

#include "base/types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum : UINT_T {
    P2P_SPEAKER_HEAD_LEN = 32,
    P2P_SPEAKER_BUF_LEN = 16384, // head and audio together
    P2P_SPEAKER_EARLY_MS = 5000,
};

// The head of a talkback frame on channel 2 (little-endian).
typedef struct {
    UINT_T mark;
    INT_T reqId;
    UINT_T audio_codec; // 128..137
    UINT_T audio_sample;
    UINT_T audio_databits;
    UINT_T audio_channel;
    UINT_T timestamp; // sender's ms
    UINT_T buf_len;
} P2P_SPEAKER_PARSE_T;
static_assert(sizeof(P2P_SPEAKER_PARSE_T) == P2P_SPEAKER_HEAD_LEN, "wire head");

// The talkback state of the module, changed only under its mutex.
struct P2P_TALKBACK_S {
    std::mutex mutex;
    INT_T speakSwitch = 0; // 0 idle, 1 held, 2 a start is asking the application
    INT_T spkSessionId = -1;
    INT_T spkP2pType = 0;
    INT_T speakReqId = 0;
    UINT_T speakCnt = 0;
    UINT_T speakStartT = 0; // monotonic ms of the first frame
    UINT_T speakTransT = 0; // the first frame's time stamp
    UINT_T generation = 0;  // one per accepted start
    // With `mutex`: an accepted start or the thread's stop ends the idle
    // thread's sleep.
    std::condition_variable wake;
    std::atomic<uint64_t> turns{0}; // the thread's loop, for tests
};

// Start by the slot's client (command reqId): 0 taken; -1 refused.
INT_T __p2p_session_trans_speaker_start(INT_T slot, INT_T req_id);
// Stop by the slot's client or its session end: the event's result, -1 when
// the slot does not hold the speaker, -2 for a bad slot.
INT_T __p2p_session_trans_speaker_stop(INT_T slot);
// The talkback thread: runs while *stat is 1.
VOID_T __p2p_sessions_speaker_task(std::atomic<INT_T>* stat);
// Sets *stat to `value` (not 1: the thread ends) and wakes the thread.
VOID_T p2p_speaker_task_stop(std::atomic<INT_T>* stat, INT_T value);
// The default speaker release of the seams (the stop, result dropped).
VOID_T p2p_speaker_release(INT_T slot);
