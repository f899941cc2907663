// The worker thread, the only one running the event loop, and its wake-up:
// the loop's own async handle cuts its sleep short. Wake-ups sent before the
// loop looks fold into one, and nothing on the way can break.
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_engine_test.h"
#include "rtc/engine/rtc_tasks.h"

#include <unistd.h>

namespace
{

struct WorkerSeams {
    std::atomic<uint32_t> loop_timer_ms{0}; // 0: none; the loop sleeps until an event or a session's timer
};

WorkerSeams s_worker_seams;

void drain_input(ravu_p2p_rtc_ctx_t* ctx)
{
    char* buf = ctx->input_buf.data();
    for (;;) {
        uint32_t topic = 0;
        // One byte kept for the terminator; pushes are held below the buffer's size.
        int32_t size = RAVU_P2P_RTC_MAX_SIGNALING - 1;
        const int n = bc_msg_queue_pop_front_nonblocking(ctx->input_queue, &topic, buf, &size);
        if (n <= 0) {
            return;
        }
        buf[n] = '\0';
        ravu_p2p_log_debug("ctx process incomming msg: topic(%u), len(%d)\n", topic, n);
        if (topic == RAVU_P2P_RTC_TOPIC_SIGNALING) {
            ctx_process_signaling(ctx, buf, static_cast<uint32_t>(n));
        } else if (topic == RAVU_P2P_RTC_TOPIC_CONTROL) {
            ctx_process_control(ctx, buf, static_cast<uint32_t>(n));
        }
    }
}

void apply_pending_local_id(ravu_p2p_rtc_ctx_t* ctx)
{
    if (ctx->pending_local_id[0] == '\0' || ctx_session_alive(ctx) != 0) {
        return;
    }
    ctx_copy(ctx->options.local_id, sizeof(ctx->options.local_id), ctx->pending_local_id);
    ctx->pending_local_id[0] = '\0';
}

void on_loop_timer(uv_timer_t*) {}

void on_wakeup(uv_async_t*) {} // the pass after the loop run does the work

// The application's frames are read at each pass; while it has some to look
// for, the next pass comes a media rhythm after this one at the latest (as
// the sessions' own rhythm does), instead of a wake-up per frame.
void run_on_pass(ravu_p2p_rtc_ctx_t* ctx)
{
    const auto on_pass = ctx->options.cb.on_pass;
    if (on_pass != nullptr && on_pass() != 0) {
        uv_update_time(&ctx->loop);
        uv_timer_start(&ctx->pass_timer, on_loop_timer, RAVU_P2P_RTC_MEDIA_PASS_MS, 0);
    } else {
        uv_timer_stop(&ctx->pass_timer);
    }
}

} // namespace

int ctx_worker_wakeup_init(ravu_p2p_rtc_ctx_t* ctx)
{
    if (uv_async_init(&ctx->loop, &ctx->wakeup, on_wakeup) != 0) {
        ravu_p2p_log_error("worker wake-up init failed\n");
        return -1;
    }
    ctx->wakeup_ready = true;
    return 0;
}

void* ctx_worker_thread(void* arg)
{
    auto* ctx = static_cast<ravu_p2p_rtc_ctx_t*>(arg);
    pthread_setname_np(pthread_self(), "ravu_p2p");
    uv_timer_init(&ctx->loop, &ctx->loop_timer);
    uv_timer_init(&ctx->loop, &ctx->pass_timer);
    const uint32_t repeat = s_worker_seams.loop_timer_ms;
    if (repeat != 0) {
        uv_timer_start(&ctx->loop_timer, on_loop_timer, 0, repeat);
    }
    while (!ctx->stop) {
        drain_input(ctx);
        run_on_pass(ctx);
        ctx_sessions_tick(ctx);
        apply_pending_local_id(ctx);
        if (ctx->stop) {
            break;
        }
        if (uv_run(&ctx->loop, UV_RUN_ONCE) == 0) {
            usleep(100 * 1000);
        }
    }
    uv_timer_stop(&ctx->loop_timer);
    uv_timer_stop(&ctx->pass_timer);
    return nullptr;
}

void ctx_worker_wakeup(ravu_p2p_rtc_ctx_t* ctx)
{
    if (ctx->wakeup_ready) {
        uv_async_send(&ctx->wakeup);
    }
}

void ravu_p2p_rtc_test_set_loop_timer_ms(uint32_t ms)
{
    s_worker_seams.loop_timer_ms = ms;
}

void ravu_p2p_rtc_wake(void)
{
    RtcCall call;
    if (call) {
        ctx_worker_wakeup(call.get());
    }
}
