// The engine context: one per process, reached by the engine's own files only.
#pragma once

#include "p2p/util/bc_msg_queue.h"
#include "p2p/util/udp_recv_batch.h"
#include "p2p/util/udp_send_batch.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/engine/rtc_session.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

enum : uint32_t {
    RAVU_P2P_RTC_TOPIC_SIGNALING = 0,
    RAVU_P2P_RTC_TOPIC_CONTROL = 1,
    RAVU_P2P_RTC_TOPIC_LOG = 2,
    RAVU_P2P_RTC_TOPIC_CERT_TAKEN = 3, // on the log queue: the async task makes the next certificate
    RAVU_P2P_RTC_TOPIC_CERT = 4,
    RAVU_P2P_RTC_QUEUE_LIMIT = 102400,
    RAVU_P2P_RTC_LOG_LIMIT = 8192,
    RAVU_P2P_RTC_REGISTRY_MAX = 20,
    RAVU_P2P_RTC_REGISTRY_AGE_MS = 600000,
};

typedef struct {
    char cert[8192];
    char key[8192];
    char fingerprint[1024];
    uint32_t cert_len;
    uint32_t key_len;
} ravu_p2p_rtc_dtls_cert_t;

typedef struct {
    int32_t handle;
    int32_t result;
    int32_t callee;
    char session_id[64];
} ravu_p2p_rtc_accept_t;

typedef struct {
    uint64_t time_ms;
    char session_id[64];
    char user_str[64];
} ravu_p2p_rtc_registry_entry_t;

struct ravu_p2p_rtc_ctx_t {
    uv_loop_t loop;
    ravu_p2p_rtc_options_t options;
    bc_msg_queue* input_queue;
    bc_msg_queue* log_queue;
    bc_msg_queue* cert_queue;
    bc_msg_queue* mqtt_queue;
    bc_msg_queue* lan_queue;
    std::atomic<bool> stop{false};
    pthread_t threads[4];
    int threads_started;
    uv_timer_t loop_timer;
    char pending_local_id[80];

    std::mutex accept_lock;
    std::condition_variable accept_cond;
    std::deque<ravu_p2p_rtc_accept_t> accepts;
    bool accept_closed = false;   // deinit began: every waiter returns -1
    uint64_t deadline_checks = 0; // a timed wait read the clock and found its deadline not due

    std::mutex session_lock;
    std::vector<ravu_p2p_rtc_session_t*> sessions;
    int32_t next_handle;
    uint32_t session_count;

    std::mutex registry_lock;
    std::deque<ravu_p2p_rtc_registry_entry_t> registry;

    // The worker's wake-up: made on the loop before the threads start, sent
    // from any thread; sends before the loop runs again fold into one.
    uv_async_t wakeup;
    bool wakeup_ready = false;
    // Armed at each pass while on_pass has media to look for: the loop's media rhythm.
    uv_timer_t pass_timer;
    // The copy space every session's held sends share: the loop is one thread.
    ravu_p2p_udp_batch_space send_space;
    ravu_p2p_udp_recv_space recv_space; // and the receive batch its polled sockets share

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    // The data channels' message IVs, drawn by writers on application threads:
    // seeded once from the kernel (which also reseeds it), one draw per lock.
    std::mutex iv_lock;
    mbedtls_ctr_drbg_context iv_drbg;
    ravu_p2p_rtc_dtls_cert_t dtls_cert; // written by init and the loop thread only
    // libsrtp (and the crypto library under it) set up by the first browser
    // session's keying on the loop thread, not at init: an engine without a
    // browser session never loads their tables. Read by deinit after the join.
    bool srtp_ready = false;

    std::vector<char> input_buf; // worker's read buffer, RAVU_P2P_RTC_MAX_SIGNALING
};

// A call inside the engine: holds the context for the call's duration, so
// deinit waits for it. False when the engine is absent or being torn down.
class RtcCall
{
public:
    RtcCall();
    ~RtcCall();
    RtcCall(const RtcCall&) = delete;
    RtcCall& operator=(const RtcCall&) = delete;
    explicit operator bool() const { return ctx_ != nullptr; }
    ravu_p2p_rtc_ctx_t* operator->() const { return ctx_; }
    ravu_p2p_rtc_ctx_t* get() const { return ctx_; }

private:
    ravu_p2p_rtc_ctx_t* ctx_;
};

// Clamps and floors of the options, as init applies them.
void ravu_p2p_rtc_apply_option_limits(ravu_p2p_rtc_options_t* options);

// Posts a control message (topic 1) and wakes the worker. 0 or -1.
int ctx_post_control(ravu_p2p_rtc_ctx_t* ctx, cJSON* control);
// Screens received signalling, handles a repeated offer, queues it (topic 0).
// user_str may be nullptr. 0, or -1 when refused.
int ctx_set_signaling(ravu_p2p_rtc_ctx_t* ctx, const char* msg, int len, const char* user_str);
// Fills out with len bytes of the IV generator (any thread). 0 or an mbedtls error.
int ctx_random_iv(ravu_p2p_rtc_ctx_t* ctx, uint8_t* out, size_t len);
// Makes the worker's wake-up on the loop (before the threads start). 0 or -1.
int ctx_worker_wakeup_init(ravu_p2p_rtc_ctx_t* ctx);
// Wakes the worker from any thread.
void ctx_worker_wakeup(ravu_p2p_rtc_ctx_t* ctx);

// Queues outgoing signalling by path (LAN on the LAN queue, MQTT and HTTP on
// the MQTT queue, relay refused). 0 or -1.
int ctx_queue_signaling(ravu_p2p_rtc_ctx_t* ctx, uint32_t path, const char* text, uint32_t len);
// Queues one log record (topic 2). 0 or -1.
int ctx_queue_log(ravu_p2p_rtc_ctx_t* ctx, const char* text, uint32_t len);

// Sets libsrtp up once, on the loop thread, before a session's first SRTP
// context. 0, or -1 (logged) when it cannot be.
int ctx_srtp_ready(ravu_p2p_rtc_ctx_t* ctx);

// Worker side.
void ctx_process_signaling(ravu_p2p_rtc_ctx_t* ctx, const char* text, uint32_t len);
void ctx_process_control(ravu_p2p_rtc_ctx_t* ctx, const char* text, uint32_t len);
void ctx_sessions_tick(ravu_p2p_rtc_ctx_t* ctx);
void ctx_sessions_destroy_all(ravu_p2p_rtc_ctx_t* ctx);

// Session list. Lookups return the session with a reference taken, or nullptr.
ravu_p2p_rtc_session_t* ctx_session_get(ravu_p2p_rtc_ctx_t* ctx, int32_t handle);
ravu_p2p_rtc_session_t* ctx_session_find(ravu_p2p_rtc_ctx_t* ctx, const char* remote_id,
                                         const char* session_id);
void ctx_session_put(ravu_p2p_rtc_session_t* session);
// Creates a session from params and lists it. The session, or nullptr with
// *reason the refusal's close reason (12 at the limit, else 0).
ravu_p2p_rtc_session_t* ctx_session_create(ravu_p2p_rtc_ctx_t* ctx,
                                           const ravu_p2p_rtc_session_params_t* params, int32_t* reason);
uint32_t ctx_session_alive(ravu_p2p_rtc_ctx_t* ctx);
// Runs fn on every listed session (with a reference held).
template <class Fn> void ctx_sessions_each(ravu_p2p_rtc_ctx_t* ctx, Fn&& fn)
{
    std::vector<ravu_p2p_rtc_session_t*> held;
    {
        std::lock_guard<std::mutex> guard(ctx->session_lock);
        for (auto* s : ctx->sessions) {
            std::lock_guard<std::mutex> ref(s->ref_lock);
            ++s->ref;
            held.push_back(s);
        }
    }
    for (auto* s : held) {
        fn(s);
        ctx_session_put(s);
    }
}

// The installed state machine, or nullptr.
const ravu_p2p_rtc_session_ops_t* ctx_session_ops();

// A repeated offer for session arrived over path: resend, at most every 500 ms.
void ctx_session_repeat_offer(ravu_p2p_rtc_session_t* session, uint32_t path);

void ctx_accept_push(ravu_p2p_rtc_ctx_t* ctx, const ravu_p2p_rtc_accept_t& record);

// Recent-session registry. add: 0, or -1 when the id is already there.
int ctx_registry_add(ravu_p2p_rtc_ctx_t* ctx, const char* session_id);
void ctx_registry_set_user_string(ravu_p2p_rtc_ctx_t* ctx, const char* session_id, const char* user_str);
int ctx_registry_get_user_string(ravu_p2p_rtc_ctx_t* ctx, const char* session_id, char* out, int out_size);

// Path number of a "path" text (nullptr: MQTT) and the text of a number.
uint32_t ctx_path_from_text(const char* text);
const char* ctx_path_text(uint32_t path);

// Copies src into dst[size], always terminated, cut at size - 1.
void ctx_copy(char* dst, size_t size, const char* src);
// The string member name of obj, or nullptr.
const char* ctx_json_string(const cJSON* obj, const char* name);
// A token (ICE server list or relay token) printed as JSON text into out[size];
// nullptr leaves out as it is. 0, or -1 (logged) when the text does not fit:
// a cut token would be JSON no peer can read, so it is refused whole.
int ctx_token_text(const cJSON* item, const char* name, char* out, size_t size);
