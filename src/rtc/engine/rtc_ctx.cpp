// Engine lifecycle: init, deinit and the gate every public call passes.
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_p2p_session.h"
#include "rtc/session/srtp_kept_crypto.h"

#include "p2p/p2p_log.h"
#include "platform/secure_random.h"
#include "rtc/engine/rtc_tasks.h"

#include <mbedtls/error.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr uint32_t kVersion = 0xF4030301u;
// 0x20000 bytes, that is 128 KiB of stack for each engine thread.
constexpr size_t kThreadStack = 0x20000;

// Init and deinit run under ctx_lock; the gate admits calls while the engine is
// open and lets deinit wait until none is inside.
struct EngineControl {
    // Serialises init, deinit and the exit handler against each other.
    std::mutex ctx_lock; // s_ravu_p2p_ctx_lock
    std::mutex gate;
    std::condition_variable gate_cond;
    // The context that RtcCall hands out; it is null before init and from the start of deinit.
    ravu_p2p_rtc_ctx_t* open = nullptr;
    std::unique_ptr<ravu_p2p_rtc_ctx_t> ctx;
    // Counts the RtcCall objects holding the open context. Deinit waits for this to reach zero.
    int calls = 0;
    // Kept across init and deinit cycles, so stop_at_exit is registered at most once.
    bool exit_stop_registered = false;
};

EngineControl s_ravu_p2p_ctx;

using ThreadFn = void* (*)(void*);

struct ThreadSpec {
    ThreadFn fn;
    const char* failure;
};

// Started in this order. threads[i] holds the thread of entry i, and stop_threads joins them in
// the same order.
const ThreadSpec kThreads[4] = {
    {ctx_worker_thread, "create worker thread failed, errno = %d, errstr = %s\n"},
    {ctx_async_thread, "create async worker thread failed, errno = %d, errstr = %s\n"},
    {ctx_mqtt_thread, "create signaling mqtt worker thread failed, errno = %d, errstr = %s\n"},
    {ctx_lan_thread, "create signaling lan thread failed, errno = %d, errstr = %s\n"},
};

// The queues are closed, not destroyed, so threads blocked on them can return. Null queues are
// skipped.
void close_queues(ravu_p2p_rtc_ctx_t* ctx)
{
    for (bc_msg_queue* q :
         {ctx->input_queue, ctx->log_queue, ctx->cert_queue, ctx->mqtt_queue, ctx->lan_queue}) {
        if (q != nullptr) {
            bc_msg_queue_close(q);
        }
    }
}

// Joins only the threads that were started and then resets the count, so a second call joins
// nothing.
void stop_threads(ravu_p2p_rtc_ctx_t* ctx)
{
    ctx->stop = true;
    close_queues(ctx);
    if (ctx->threads_started > 0) {
        ctx_worker_wakeup(ctx); // the loop may sleep on a long timer
    }
    for (int i = 0; i < ctx->threads_started; ++i) {
        pthread_join(ctx->threads[i], nullptr);
    }
    ctx->threads_started = 0;
}

int start_threads(ravu_p2p_rtc_ctx_t* ctx)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        ravu_p2p_log_error("pthread_attr_init failed, errno = %d, errstr = %s\n", rc, strerror(rc));
        return -1;
    }
    rc = pthread_attr_setstacksize(&attr, kThreadStack);
    if (rc != 0) {
        ravu_p2p_log_error("pthread_attr_setstacksize failed, errno = %d, errstr = %s\n", rc, strerror(rc));
        pthread_attr_destroy(&attr);
        return -1;
    }
    for (const ThreadSpec& spec : kThreads) {
        // If the third create fails, threads_started is 2 and stop_threads joins exactly those
        // two.
        rc = pthread_create(&ctx->threads[ctx->threads_started], &attr, spec.fn, ctx);
        if (rc != 0) {
            ravu_p2p_log_error(spec.failure, rc, strerror(rc));
            pthread_attr_destroy(&attr);
            stop_threads(ctx);
            return -1;
        }
        ++ctx->threads_started;
    }
    pthread_attr_destroy(&attr);
    return 0;
}

// Skips handles already closing, since libuv does not allow uv_close on a handle that is already
// closing.
void close_walk(uv_handle_t* handle, void*)
{
    if (uv_is_closing(handle) == 0) {
        uv_close(handle, nullptr);
    }
}

// Frees what init made; every part may be missing.
void free_ctx(std::unique_ptr<ravu_p2p_rtc_ctx_t> owner, bool crypto)
{
    // crypto is false when the DRBG and entropy contexts were never set up or were already freed
    // by the caller.
    ravu_p2p_rtc_ctx_t* ctx = owner.get();
    if (crypto) {
        if (ctx->srtp_ready) {
            srtp_shutdown();
        }
        mbedtls_ctr_drbg_free(&ctx->drbg);
        mbedtls_ctr_drbg_free(&ctx->iv_drbg);
        mbedtls_entropy_free(&ctx->entropy);
    }
    ctx_sessions_destroy_all(ctx);
    for (bc_msg_queue* q :
         {ctx->input_queue, ctx->log_queue, ctx->cert_queue, ctx->mqtt_queue, ctx->lan_queue}) {
        if (q != nullptr) {
            bc_msg_queue_destroy(q);
        }
    }
    // Closes every loop handle and then runs the loop so the close callbacks finish; uv_loop_close
    // fails while handles remain open.
    uv_walk(&ctx->loop, close_walk, nullptr);
    uv_run(&ctx->loop, UV_RUN_DEFAULT);
    uv_loop_close(&ctx->loop);
    // Wipes the DTLS key before the context memory is released when owner goes out of scope.
    mbedtls_platform_zeroize(ctx->dtls_cert.key, sizeof(ctx->dtls_cert.key));
}

// Matches the mbedtls entropy callback: it returns 0 on success and the DRBG entropy-source error
// otherwise.
int kernel_entropy(void*, unsigned char* out, size_t len)
{
    return plat_random_bytes(out, len) == 0 ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// Seeds drbg from the shared entropy pool and iv_drbg straight from the platform source, each with
// its own personalisation text without its NUL. It then makes the DTLS certificate.
int seed_crypto(ravu_p2p_rtc_ctx_t* ctx)
{
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    mbedtls_ctr_drbg_init(&ctx->iv_drbg);
    static const char kPers[] = "ravu_p2p_rtc";
    int rc = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                                   reinterpret_cast<const unsigned char*>(kPers), sizeof(kPers) - 1);
    if (rc == 0) {
        // Its own source: its reseeds run on writers' threads, never touching
        // the loop's entropy pool.
        static const char kIvPers[] = "ravu_p2p_rtc iv";
        rc = mbedtls_ctr_drbg_seed(&ctx->iv_drbg, kernel_entropy, nullptr,
                                   reinterpret_cast<const unsigned char*>(kIvPers), sizeof(kIvPers) - 1);
    }
    // The caller frees the three contexts on this failure, as init does.
    if (rc != 0) {
        char text[128];
        mbedtls_strerror(rc, text, sizeof(text));
        ravu_p2p_log_error("drbg seed failed! mbedtls_ctr_drbg_seed returned %d:%s\n", rc, text);
        return -1;
    }
    return ctx_make_dtls_cert(&ctx->dtls_cert) != 0 ? -1 : 0;
}

// A process that ends without deinit: the threads are stopped and what they
// use freed here, before the statics they touch are destroyed (the handler is
// registered after those were made). Exit called on one of the engine's own
// threads cannot join it: the engine is then left as it is.
void stop_at_exit()
{
    {
        // The lock is released before deinit is called, since deinit takes ctx_lock itself and
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lifecycle(s_ravu_p2p_ctx.ctx_lock);
        const ravu_p2p_rtc_ctx_t* ctx = s_ravu_p2p_ctx.ctx.get();
        if (ctx == nullptr) {
            return;
        }
        for (int i = 0; i < ctx->threads_started; ++i) {
            if (pthread_equal(ctx->threads[i], pthread_self()) != 0) {
                return;
            }
        }
    }
    ravu_p2p_rtc_deinit();
}

} // namespace

// Sets up libsrtp lazily and only once. free_ctx calls srtp_shutdown only when srtp_ready is set.
int ctx_srtp_ready(ravu_p2p_rtc_ctx_t* ctx)
{
    if (ctx->srtp_ready) {
        return 0;
    }
    if (srtp_init() != srtp_err_status_ok) {
        ravu_p2p_log_error("ravu p2p rtc: srtp_init\n");
        return -1;
    }
    // Not taken (logged), the library's own kinds protect the same way, only dearer.
    (void)ravu_srtp_use_kept_crypto();
    ctx->srtp_ready = true;
    return 0;
}

// The counter is raised only when the engine is open, so a refused call (null ctx_) has nothing to
// give back in the destructor.
RtcCall::RtcCall()
{
    std::lock_guard<std::mutex> guard(s_ravu_p2p_ctx.gate);
    ctx_ = s_ravu_p2p_ctx.open;
    if (ctx_ != nullptr) {
        ++s_ravu_p2p_ctx.calls;
    }
}

RtcCall::~RtcCall()
{
    if (ctx_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_ravu_p2p_ctx.gate);
    // The last call to leave wakes deinit, which waits for calls to reach zero.
    if (--s_ravu_p2p_ctx.calls == 0) {
        s_ravu_p2p_ctx.gate_cond.notify_all();
    }
}

// Caps the counts and bitrate, zeroes the buffers of channels beyond max_channel_number, and
// clamps the rest. Channels 1 and 3 get a floor of 512000 and the others 51200, with a ceiling of
// 819200. For example, 0 on channel 1 becomes 512000 and 1000000 on channel 0 becomes 819200.
void ravu_p2p_rtc_apply_option_limits(ravu_p2p_rtc_options_t* o)
{
    o->max_channel_number = std::min<uint32_t>(o->max_channel_number, RAVU_P2P_RTC_MAX_CHANNELS);
    o->max_session_number = std::min<uint32_t>(o->max_session_number, RAVU_P2P_RTC_MAX_SESSIONS);
    o->video_bitrate_kbps = std::clamp<uint32_t>(o->video_bitrate_kbps, 600, 4000);
    for (uint32_t i = 0; i < RAVU_P2P_RTC_MAX_CHANNELS; ++i) {
        if (i >= o->max_channel_number) {
            o->send_buf_size[i] = 0;
            o->recv_buf_size[i] = 0;
            continue;
        }
        const uint32_t floor = (i == 1 || i == 3) ? 512000u : 51200u;
        o->send_buf_size[i] = std::clamp<uint32_t>(o->send_buf_size[i], floor, 819200u);
        o->recv_buf_size[i] = std::clamp<uint32_t>(o->recv_buf_size[i], floor, 819200u);
    }
}

uint32_t ravu_p2p_rtc_get_version()
{
    return kVersion;
}

int ravu_p2p_rtc_get_skill()
{
    return 3;
}

// Returns 0 without change if already running, or -1 for null options. The loop, queues, wakeup,
// crypto and threads are built in that order, and the context is published through open last, so
// calls are admitted only once the threads run.
int ravu_p2p_rtc_init(const ravu_p2p_rtc_options_t* options)
{
    std::lock_guard<std::mutex> lifecycle(s_ravu_p2p_ctx.ctx_lock);
    if (s_ravu_p2p_ctx.ctx != nullptr) {
        return 0;
    }
    if (options == nullptr) {
        return -1;
    }
    ravu_p2p_log_set_level(RAVU_P2P_LOG_INFO);
    ravu_p2p_log_info("ravu p2p rtc sdk version: 0x%x, %s %s\n", kVersion, __DATE__, __TIME__);
    // Installs the engine's own ops only when none are set, so ops set earlier are kept.
    if (ctx_session_ops() == nullptr) {
        ravu_p2p_rtc_set_session_ops(ravu_p2p_rtc_engine_session_ops()); // the engine's own sessions
    }

    auto owner = std::make_unique<ravu_p2p_rtc_ctx_t>();
    ravu_p2p_rtc_ctx_t* ctx = owner.get();
    // At this point nothing else exists; owner frees the context on return.
    if (uv_loop_init(&ctx->loop) != 0) {
        return -1;
    }
    ctx->options = *options;
    ravu_p2p_rtc_apply_option_limits(&ctx->options);
    ctx->input_queue = bc_msg_queue_create();
    ctx->log_queue = bc_msg_queue_create();
    ctx->cert_queue = bc_msg_queue_create();
    ctx->mqtt_queue = bc_msg_queue_create();
    ctx->lan_queue = bc_msg_queue_create();
    ctx->next_handle = 1;
    // Matches the length bound in ctx_post_control and ctx_set_signaling.
    ctx->input_buf.resize(RAVU_P2P_RTC_MAX_SIGNALING);
    if (ctx->input_queue == nullptr || ctx->log_queue == nullptr || ctx->cert_queue == nullptr ||
        ctx->mqtt_queue == nullptr || ctx->lan_queue == nullptr || ctx_worker_wakeup_init(ctx) != 0) {
        free_ctx(std::move(owner), false);
        return -1;
    }
    if (seed_crypto(ctx) != 0) {
        // seed_crypto initialised these contexts before failing, so they are freed here and
        // free_ctx is told not to free them again.
        mbedtls_ctr_drbg_free(&ctx->drbg);
        mbedtls_ctr_drbg_free(&ctx->iv_drbg);
        mbedtls_entropy_free(&ctx->entropy);
        free_ctx(std::move(owner), false);
        return -1;
    }
    if (start_threads(ctx) != 0) {
        free_ctx(std::move(owner), true);
        return -1;
    }
    s_ravu_p2p_ctx.ctx = std::move(owner);
    if (!s_ravu_p2p_ctx.exit_stop_registered) {
        // Registered after the statics it uses were made. If registration fails, the next init
        // tries again.
        s_ravu_p2p_ctx.exit_stop_registered = std::atexit(stop_at_exit) == 0;
    }
    std::lock_guard<std::mutex> gate(s_ravu_p2p_ctx.gate);
    s_ravu_p2p_ctx.open = ctx;
    return 0;
}

int ctx_random_iv(ravu_p2p_rtc_ctx_t* ctx, uint8_t* out, size_t len)
{
    // iv_lock serialises draws on iv_drbg, which may come from several threads.
    std::lock_guard<std::mutex> guard(ctx->iv_lock);
    return mbedtls_ctr_drbg_random(&ctx->iv_drbg, out, len);
}

// Closes the gate so new calls get -1, then closes the accept list and wakes blocked listen or
// connect calls. It waits for every call to leave, then joins the threads and frees the context.
// Without waking the waiters first, a blocked listen would keep the count above zero and the wait
// would never end.
int ravu_p2p_rtc_deinit()
{
    std::lock_guard<std::mutex> lifecycle(s_ravu_p2p_ctx.ctx_lock);
    ravu_p2p_rtc_ctx_t* ctx = s_ravu_p2p_ctx.ctx.get();
    if (ctx == nullptr) {
        return 0;
    }
    ravu_p2p_log_info("deinit\n");
    {
        std::lock_guard<std::mutex> gate(s_ravu_p2p_ctx.gate);
        s_ravu_p2p_ctx.open = nullptr; // calls from now on return -1
    }
    {
        std::lock_guard<std::mutex> guard(ctx->accept_lock);
        ctx->accept_closed = true;
    }
    ctx->accept_cond.notify_all();
    {
        std::unique_lock<std::mutex> gate(s_ravu_p2p_ctx.gate);
        s_ravu_p2p_ctx.gate_cond.wait(gate, [] { return s_ravu_p2p_ctx.calls == 0; });
    }
    stop_threads(ctx);
    free_ctx(std::move(s_ravu_p2p_ctx.ctx), true);
    return 0;
}
