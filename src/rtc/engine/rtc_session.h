// The engine's side of a session: the record the engine keeps for every
// session (ids, reference count, close reasons and flags, signalling records,
// arrival stamps, resend interval, in-band frame buffer), the interface through
// which the engine reaches the session's state machine, and the engine calls a
// session uses (writers, resends, accept records). Runs on the event-loop
// thread unless said otherwise.
#pragma once

#include <cjson/cJSON.h>
#include <uv.h>

#include <cstdint>
#include <mutex>

struct ravu_p2p_rtc_ctx_t;
struct ravu_p2p_udp_batch_space;
struct ravu_p2p_udp_recv_space;

enum : uint32_t {
    RAVU_P2P_RTC_STATE_P2P_CONNECT = 0,
    RAVU_P2P_RTC_STATE_DTLS_SRTP_KEY_NEGO = 1,
    RAVU_P2P_RTC_STATE_STREAM = 2,
    RAVU_P2P_RTC_STATE_FAILED = 3,
};

// Ways signalling travels; any other "path" text counts as MQTT.
enum : uint32_t {
    RAVU_P2P_RTC_PATH_MQTT = 1,
    RAVU_P2P_RTC_PATH_LAN = 2,
    RAVU_P2P_RTC_PATH_HTTP = 3,
    RAVU_P2P_RTC_PATH_RELAY = 4,
    RAVU_P2P_RTC_PATH_COUNT = 5, // index 0 unused
};

enum : int32_t {
    RAVU_P2P_RTC_REASON_CONNECT_BREAK = 3,
    RAVU_P2P_RTC_REASON_CLOSED = 4,
    RAVU_P2P_RTC_REASON_REMOTE_DISCONNECT = 5,
    RAVU_P2P_RTC_REASON_RESET = 11,
    RAVU_P2P_RTC_REASON_SESSION_LIMIT = 12,
};

enum : uint32_t {
    RAVU_P2P_RTC_INBAND_BUF = 4095,
    RAVU_P2P_RTC_TOKEN_TEXT = 2048,
};

typedef struct {
    uv_loop_t* loop;
    ravu_p2p_udp_batch_space* send_space;
    ravu_p2p_udp_recv_space* recv_space; // the loop's receive batch // the loop's copy space of held sends
    uint32_t connect_timeout_ms;
    int lan_mode;
    int webrtc;
    int callee;
    char remote_id[64];
    char session_id[64];
    char sub_dev_id[64];
    char moto_id[64];
    char trace_id[256];
    char auth[128];
    char ice_ufrag[32];
    char ice_pwd[32];
    char aes_key[64];
    uint32_t channel_count;
    int32_t stream_type;
    char ices[RAVU_P2P_RTC_TOKEN_TEXT];
    char udp_token[RAVU_P2P_RTC_TOKEN_TEXT];
    char tcp_token[RAVU_P2P_RTC_TOKEN_TEXT];
} ravu_p2p_rtc_session_params_t;

// In-band frames of a P2P session's control channel.
typedef struct {
    uint8_t buf[RAVU_P2P_RTC_INBAND_BUF];
    uint32_t len;
    uint32_t skip; // bytes still to discard of a frame larger than buf
} ravu_p2p_rtc_inband_reader_t;

typedef struct ravu_p2p_rtc_session_t {
    int32_t handle;
    std::mutex ref_lock; // guards ref only; taken inside the session-list mutex
    int32_t ref;
    ravu_p2p_rtc_ctx_t* ctx;
    ravu_p2p_rtc_session_params_t params;
    uint32_t state;   // written by the session's state machine
    int ice_status;   // 0 while an agent is trying; -1 absent or failed, 1 up
    int closed_local; // 0, 1 closing, 2 unlinked
    int closed_remote;
    int connect_break;
    int accept_made;
    int32_t close_reason; // first set wins
    int32_t close_reason_local;
    uint32_t resend_interval_ms;
    cJSON* signaling_out; // [{"type","time","content"}]
    cJSON* signaling_in;
    uint64_t create_ms;
    uint64_t state_ms;       // P2P_CONNECT entered: the resend schedule counts from it
    uint64_t remote_cred_ms; // remote ICE credentials applied (0: not yet)
    uint64_t remote_online_ms;
    uint64_t last_resend_ms;
    uint64_t arrival_ms[RAVU_P2P_RTC_PATH_COUNT];
    ravu_p2p_rtc_inband_reader_t inband;
    void* impl; // the state machine's own record
} ravu_p2p_rtc_session_t;

// The state machine behind a session. Every entry runs on the event-loop thread.
typedef struct {
    // Fills session->impl from session->params. 0, or the refusal's close
    // reason (> 0), or -1.
    int (*create)(ravu_p2p_rtc_session_t* session);
    // Called once per worker pass for every listed session.
    void (*tick)(ravu_p2p_rtc_session_t* session);
    void (*destroy)(ravu_p2p_rtc_session_t* session);
    // type "offer" or "answer"; the text is terminated. 0 or -1.
    int (*remote_sdp)(ravu_p2p_rtc_session_t* session, const char* type, const char* sdp);
    int (*remote_candidate)(ravu_p2p_rtc_session_t* session, const char* candidate);
    // Writes bytes on the control channel without waiting. 0 or < 0.
    int (*send_inband)(ravu_p2p_rtc_session_t* session, const uint8_t* data, uint32_t len);
    // 1 once the receiving side (browser: received audio; P2P: channel 0) is
    // closed. Called on the API caller's thread, with a reference held.
    int (*recv_closed)(ravu_p2p_rtc_session_t* session);
} ravu_p2p_rtc_session_ops_t;

// Installs the state machine (kept by pointer; nullptr: every creation refused).
void ravu_p2p_rtc_set_session_ops(const ravu_p2p_rtc_session_ops_t* ops);

// Sets reason when none is set yet.
void ctx_session_set_close_reason(ravu_p2p_rtc_session_t* session, int32_t reason);

// Writers: build the message, send it as a first transmission, record it.
int ctx_session_send_sdp(ravu_p2p_rtc_session_t* session, const char* sdp);
int ctx_session_send_candidate(ravu_p2p_rtc_session_t* session, const char* candidate);
int ctx_session_send_disconnect(ravu_p2p_rtc_session_t* session);
// Sends every recorded outgoing message again.
void ctx_session_retransmit_signaling(ravu_p2p_rtc_session_t* session);
// The P2P_CONNECT schedule: resends when the time since state_ms reaches the
// interval, which then doubles. Call while ICE has not reported and no remote
// credentials arrived. 1 when it resent.
int ctx_session_check_resend(ravu_p2p_rtc_session_t* session);
// Appends an accept record (result 1 streaming, -1 failed) once per session.
void ctx_session_accept(ravu_p2p_rtc_session_t* session, int32_t result);
// Feeds bytes read from the control channel to the in-band reader.
void ctx_session_inband_input(ravu_p2p_rtc_session_t* session, const uint8_t* data, uint32_t len);
