// The transfer module's control block and session table, shared by its
// start-up, listener, command thread and engine glue.
#pragma once

#include "base/types.h"
#include "device_core/log_seq.h"
#include "rtc/transfer/media/media_slot.h"
#include "rtc/transfer/media/talkback.h"
#include "rtc/transfer/phone/p2p_credentials.h"
#include "rtc/transfer/ravu_ipc_transfer.h"
#include "rtc/transfer/transfer_seams.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

enum : UINT_T {
    P2P_CMD_MARK = 0x12345678,
    P2P_CMD_HEAD_LEN = 20,
    P2P_CMD_BUF_LEN = 256,
    P2P_LOGIN_LEN = 104,
    P2P_RTP_BUF_LEN = 1378,
    P2P_DEFAULT_FRAME_SIZE = 307200,
    P2P_MAX_CLIENTS = 7,
    P2P_BROWSER_MAX = 4,
};

// Close reasons given to the engine.
enum : INT_T {
    P2P_CLOSE_SECRET_MODE = 2,
    P2P_CLOSE_THREAD_FAILED = 3,
    P2P_CLOSE_NO_SLOT = 4,
    P2P_CLOSE_AUTH_FAILED = 5,
    P2P_CLOSE_SESSION_END = 6,
    P2P_CLOSE_BROWSER_FAILED = 7,
    P2P_CLOSE_STALLED = 8,
    P2P_CLOSE_USER = 9,
    P2P_CLOSE_QUIT = 10,
    P2P_CLOSE_SECRET_SET = 11,
};

typedef enum {
    P2P_VIDEO = 1,
    P2P_AUDIO = 2,
    P2P_PB_VIDEO = 4,
    P2P_PB_AUDIO = 8,
    P2P_PB_PAUSE = 16,
    P2P_SPEAKER = 32,
} P2P_CMD_E;

typedef enum {
    QZ_VIDEO_CLARITY_INNER_PROFLOW = 1,
    QZ_VIDEO_CLARITY_INNER_STANDARD = 2,
    QZ_VIDEO_CLARITY_INNER_HIGH = 4,
    QZ_VIDEO_CLARITY_S_INNER_HIGH = 8,
    QZ_VIDEO_CLARITY_SS_INNER_HIGH = 16,
} TRANSFER_VIDEO_CLARITY_TYPE_INNER_E;

// What a phone session's slot is doing (the numbers show in log lines). A
// login takes only a free slot; the sender and the SD threads take a use of
// the slot's buffers only while it streams.
typedef enum : INT_T {
    P2P_SESSION_FREE = 0,      // no client; the session's end sets it last
    P2P_SESSION_LOGGED_IN = 1, // logged in, nothing streaming
    P2P_SESSION_STREAMING = 2, // live view or playback running
} P2P_SESSION_STATE_E;

// The 20-byte head of every command and reply on channel 0 (little-endian).
typedef struct {
    UINT_T mark;
    INT_T reqId;
    UINT_T type;
    USHORT_T high_cmd;
    USHORT_T low_cmd;
    UINT_T length;
} P2P_CMD_PARSE_T;
static_assert(sizeof(P2P_CMD_PARSE_T) == P2P_CMD_HEAD_LEN, "wire head");

// The login frame, the first 104 bytes a client sends.
typedef struct {
    UINT_T mark;
    INT_T reqId;
    CHAR_T user[32];
    CHAR_T passwd[64];
} P2P_CMD_PASSWD_T;
static_assert(sizeof(P2P_CMD_PASSWD_T) == P2P_LOGIN_LEN, "wire login");

// Freed with free: buffers the slot owns.
struct FreeDeleter {
    void operator()(void* p) const;
};
using SlotBuffer = std::unique_ptr<BYTE_T[], FreeDeleter>;

struct P2P_SESSION_S {
    std::mutex cmutex; // status, cmd, the buffers
    std::atomic<INT_T> session{0};
    std::thread dev_session_thread;
    std::atomic<INT_T> dev_session_stat{0};
    std::atomic<INT_T> devSessionThreadSta{0};
    std::atomic<P2P_SESSION_STATE_E> status{P2P_SESSION_FREE};
    std::atomic<UINT_T> cmd{0};
    SlotBuffer pVideoData;
    UINT_T VideoDataLen = 0;
    SlotBuffer pVideoRtpBuff;
    std::atomic<INT_T> videoReqId{0};
    SlotBuffer pAudioRtpBuff;
    SlotBuffer pAudioAesBuff;
    std::atomic<INT_T> audioReqId{0};
    std::atomic<INT_T> p2pBuffStat{0};
    INT_T pbIndex = 0;
    P2P_CMD_PARSE_T pbRespHead{};
    std::atomic<UINT_T> vIFrameCnt{0};
    std::atomic<UINT_T> aFrameCnt{0};
    std::atomic<INT_T> curClarity{QZ_VIDEO_CLARITY_INNER_HIGH};
    CLIENT_CONNECT_INFO_S p2p_conn_info{};
    UINT_T p2pType = 0;
    std::atomic<INT_T> dlReqId{0};
    SlotBuffer dlBuff;
    UINT_T dlBuffLen = 0;
    P2P_CMD_PARSE_T pCmdCache{};
    P2P_MEDIA_STATE_S media;
    // Video channels the slot's ring reader has read (bit n: channel n).
    std::atomic<UINT_T> ringChannels{0};
    // Live video starts (each resets the ring reader); the pass starts its reads anew at each.
    std::atomic<UINT_T> liveStarts{0};
    // Each video channel's newest I-frame before the start asked for one (set
    // with liveStarts, under cmutex): the reader starts at a newer one.
    std::array<UINT_T, P2P_LIVE_VIDEO_CHANNELS> liveStartAfter{};
    P2P_LIVE_PASS_S live;
};

typedef struct {
    INT_T video_codec[8];
    UINT_T fps[8];
    UINT_T gop[8];
    UINT_T bitrate[8];
    UINT_T width[8];
    UINT_T height[8];
    INT_T audio_codec;
    INT_T audio_sample;
    INT_T audio_databits;
    INT_T audio_channel;
} TRANS_IPC_AV_INFO;

struct P2P_CTL_S {
    CHAR_T acDid[30];
    CHAR_T acApiLicense[30];
    CHAR_T acInitString[128];
    RAVU_IPC_P2P_AUTH_S strP2pAuth;
    UINT_T maxClientCount;
    std::atomic<INT_T> inited;
    std::atomic<INT_T> devListen2Stat;
    std::thread devListen2Thread;
    INT_T rev_audio_codec;
    INT_T audio_sample;
    INT_T audio_databits;
    INT_T audio_channel;
    std::atomic<INT_T> client_num;
    INT_T isMultiVideo;
    INT_T defLiveMode;
    TRANS_IPC_AV_INFO AVInfo;
    std::thread sessionDetechThread;
    std::atomic<INT_T> sessionDetechStat;
    // The detect thread waits out its period on this, so a stop ends the wait at once.
    std::mutex detectLock;
    std::condition_variable detectWake;
    std::thread sessionSpeakerHandle;
    std::atomic<INT_T> sessionSpeakerStat;
    std::atomic<bool> secretMode;
    LOG_SEQ_S* log_seq;
    std::unique_ptr<P2P_SESSION_S[]> sessions;
    std::mutex auth_mutex; // strP2pAuth.p2p_passwd, re-read at login while empty
    P2P_TALKBACK_S talk;
    // One live pass at a time; held while the session table is replaced.
    std::mutex live_pass_mutex;
    // The pass's copy of an audio frame: one for every slot, the loop being one thread.
    std::vector<BYTE_T> pass_audio;
    // The pass's records of a video frame read in the ring, likewise.
    P2P_STAGED_RECORDS_S pass_video;
};

// The module's one control block.
P2P_CTL_S& p2p_ctl();

// A session index the table has room for.
inline bool session_index_ok(INT_T index)
{
    const P2P_CTL_S& ctl = p2p_ctl();
    return ctl.sessions && index >= 0 && static_cast<UINT_T>(index) < ctl.maxClientCount;
}

// The session at an index (checked by the caller).
inline P2P_SESSION_S& slot_of(INT_T index)
{
    return p2p_ctl().sessions[static_cast<size_t>(index)];
}

TRANSFER_EVENT_CB p2p_event_cb();
VOID_T p2p_set_app_callbacks(TRANSFER_EVENT_CB event_cb, TRANSFER_REV_AUDIO_CB audio_cb);
TRANSFER_REV_AUDIO_CB p2p_audio_cb();
// Held from a browser hand-off until its start event returned; the browser
// service raises its stop under it.
std::mutex& transfer_handoff_mutex();

// Default clarity of a slot; ring channel of a clarity.
INT_T p2p_default_clarity();
INT_T p2p_clarity_channel(INT_T clarity);
// Before joining a slot's sender: its waits on the ring end, and every video
// channel its reader slot read returns NULL until p2p_renew_ring_reader.
VOID_T p2p_release_ring_reader(INT_T slot);
// After the join: the reader slot starts afresh on those channels.
VOID_T p2p_renew_ring_reader(INT_T slot);

// The command thread of a slot (after login) and the session end it owns.
VOID_T p2p_sessions_proc(INT_T slot);
// Sends one reply: the request head with type 1 and the body's length, then
// the body, whole. The send result; -2 NULL, -3 no memory.
INT_T p2p_session_pack_resp(INT_T slot, const P2P_CMD_PARSE_T* head, const VOID_T* body, UINT_T len);

// Login: 0 when the frame logs in with the held credentials; else -1.
INT_T p2p_check_login(const BYTE_T* frame, UINT_T len, const RAVU_IPC_P2P_AUTH_S* auth);
// The 32 lower-case hex characters (and NUL) of MD5(passwd "||" local_key).
VOID_T p2p_login_hash(const CHAR_T* passwd, const CHAR_T* local_key, CHAR_T out[33]);

// Signalling in: MQTT protocol 302 and LAN frame type 32 into the engine;
// 0, or -1 when the engine refused it.
INT_T gw_p2p_mqtt_data_cb(const CHAR_T* remote_id, const CHAR_T* text, UINT_T len);
OPERATE_RET lan_p2p_frm_data_cb(INT_T socket, const CHAR_T* remote_id, const CHAR_T* text, UINT_T len);
// Engine glue: the callbacks given to the engine.
VOID_T p2p_fill_engine_callbacks(ravu_p2p_rtc_cb_t* cb);
VOID_T p2p_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T timestamp, BYTE_T err_repeat);
VOID_T p2p_log_step(BYTE_T step, INT_T value);
// A text step (at most 16 characters are kept).
VOID_T p2p_log_text(BYTE_T step, const CHAR_T* text);

UINT_T transfer_detect_period_ms(VOID_T);
UINT_T transfer_full_pause_ms(VOID_T);
UINT_T transfer_idle_check_ms(VOID_T);
// The engine loop's pass of the module: browser sessions and phone slots.
INT_T transfer_media_pass(VOID_T);
