// An engine context without its threads, for the fuzz targets: the caller's
// thread plays the worker (drains the input queue, runs the session tick) and
// the senders (empties the outgoing queues). Sessions are a minimal scripted
// state machine that answers offers through the engine's writers.
#pragma once

#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/engine/rtc_session.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace rtcfuzz
{

// Reports success without setting up anything, so a session can be created with no per-session
// state of its own.
inline int fz_create(ravu_p2p_rtc_session_t*)
{
    return 0;
}
// Once a close reason is set, the session moves to FAILED just once. The state check keeps the
// disconnect and the accept(-1) from repeating on later ticks. The resend check still runs on
// every tick, so retransmits are exercised.
inline void fz_tick(ravu_p2p_rtc_session_t* s)
{
    if (s->close_reason != 0 && s->state != RAVU_P2P_RTC_STATE_FAILED) {
        s->state = RAVU_P2P_RTC_STATE_FAILED;
        ctx_session_send_disconnect(s);
        ctx_session_accept(s, -1);
    }
    ctx_session_check_resend(s);
}
inline void fz_destroy(ravu_p2p_rtc_session_t*) {}
// Only the callee answers, with a fixed SDP and one host candidate. A caller session sends nothing
// back.
inline int fz_sdp(ravu_p2p_rtc_session_t* s, const char*, const char*)
{
    if (s->params.callee != 0) {
        ctx_session_send_sdp(s, "v=0\r\n");
        ctx_session_send_candidate(s, "candidate:1 1 udp 1 192.0.2.1 9 typ host");
    }
    return 0;
}
inline int fz_candidate(ravu_p2p_rtc_session_t*, const char*)
{
    return 0;
}
inline int fz_inband(ravu_p2p_rtc_session_t*, const uint8_t*, uint32_t)
{
    return 0;
}
inline int fz_recv_closed(ravu_p2p_rtc_session_t*)
{
    return 0;
}

// The entries must stay in the order of the ops struct's fields. Being inline, one definition is
// shared by every source that includes this header.
inline const ravu_p2p_rtc_session_ops_t kFuzzOps = {fz_create,    fz_tick,   fz_destroy,    fz_sdp,
                                                    fz_candidate, fz_inband, fz_recv_closed};

class Engine
{
public:
    Engine() : ctx_(std::make_unique<ravu_p2p_rtc_ctx_t>())
    {
        // The static local runs the quiet call once per process, not once per engine.
        static const int quiet = ravu_p2p_log_set_quiet(1);
        (void)quiet;
        ravu_p2p_rtc_set_session_ops(&kFuzzOps);
        uv_loop_init(&ctx_->loop);
        snprintf(ctx_->options.local_id, sizeof(ctx_->options.local_id), "dev1");
        ctx_->options.max_channel_number = 4;
        ctx_->options.max_session_number = 4;
        ctx_->next_handle = 1;
        // Sized to the signalling maximum so that pass() can pop any queued message straight into
        // it.
        ctx_->input_buf.resize(RAVU_P2P_RTC_MAX_SIGNALING);
        for (bc_msg_queue** q :
             {&ctx_->input_queue, &ctx_->log_queue, &ctx_->cert_queue, &ctx_->mqtt_queue, &ctx_->lan_queue}) {
            *q = bc_msg_queue_create();
        }
    }
    ~Engine()
    {
        // Sessions are torn down first, while the queues and loop they were given still exist.
        ctx_sessions_destroy_all(ctx_.get());
        for (bc_msg_queue* q :
             {ctx_->input_queue, ctx_->log_queue, ctx_->cert_queue, ctx_->mqtt_queue, ctx_->lan_queue}) {
            bc_msg_queue_destroy(q);
        }
        uv_loop_close(&ctx_->loop);
    }
    ravu_p2p_rtc_ctx_t* ctx() { return ctx_.get(); }

    // One worker pass, then the senders' share: every queued message taken.
    void pass()
    {
        char* buf = ctx_->input_buf.data();
        for (;;) {
            uint32_t topic = 0;
            // One byte short of the buffer, to leave room for the terminator written below. For
            // example, a 10-byte pop puts the zero at index 10.
            int32_t size = RAVU_P2P_RTC_MAX_SIGNALING - 1;
            const int n = bc_msg_queue_pop_front_nonblocking(ctx_->input_queue, &topic, buf, &size);
            if (n <= 0) {
                break;
            }
            buf[n] = '\0';
            if (topic == RAVU_P2P_RTC_TOPIC_SIGNALING) {
                ctx_process_signaling(ctx_.get(), buf, static_cast<uint32_t>(n));
            } else {
                ctx_process_control(ctx_.get(), buf, static_cast<uint32_t>(n));
            }
        }
        // The tick comes after the queue is drained, so sessions act on this pass's messages in
        // the same pass.
        ctx_sessions_tick(ctx_.get());
        for (bc_msg_queue* q : {ctx_->mqtt_queue, ctx_->lan_queue}) {
            std::vector<char> out(RAVU_P2P_RTC_MAX_SIGNALING);
            uint32_t topic = 0;
            int32_t size = static_cast<int32_t>(out.size());
            while (bc_msg_queue_pop_front_nonblocking(q, &topic, out.data(), &size) > 0) {
                // Restores the full room before the next pop, so one short message does not shrink
                // the room for the next.
                size = static_cast<int32_t>(out.size());
            }
        }
    }

private:
    std::unique_ptr<ravu_p2p_rtc_ctx_t> ctx_;
};

} // namespace rtcfuzz
