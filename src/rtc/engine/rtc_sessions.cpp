// The session list: handles, references, creation through the installed state
// machine, the per-pass tick and the freeing of given-back failed sessions;
// the accept list that listen and connect wait on.
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/engine/rtc_first_frame.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{

struct SessionControl {
    // The state machine pointer is atomic, so it can be installed on one thread and read by
    // creation and ticks on others.
    std::atomic<const ravu_p2p_rtc_session_ops_t*> ops{nullptr};
};

SessionControl s_rtc_sessions;

// Frees both signalling arrays and then the record, which ctx_session_create allocated with
// make_unique.
void free_record(ravu_p2p_rtc_session_t* s)
{
    cJSON_Delete(s->signaling_out);
    cJSON_Delete(s->signaling_in);
    std::unique_ptr<ravu_p2p_rtc_session_t> owner(s); // made by ctx_session_create
}

// Given back (closed locally), failed and used by nobody else.
bool finished(ravu_p2p_rtc_session_t* s)
{
    // A ref of 1 is the list's own reference alone. It is read under ref_lock so that a concurrent
    // get or find cannot raise it mid-test.
    std::lock_guard<std::mutex> ref(s->ref_lock);
    return s->closed_local == 1 && s->state == RAVU_P2P_RTC_STATE_FAILED && s->ref == 1;
}

} // namespace

void ravu_p2p_rtc_set_session_ops(const ravu_p2p_rtc_session_ops_t* ops)
{
    s_rtc_sessions.ops = ops;
}

const ravu_p2p_rtc_session_ops_t* ctx_session_ops()
{
    return s_rtc_sessions.ops;
}

void ctx_session_set_close_reason(ravu_p2p_rtc_session_t* session, int32_t reason)
{
    if (session->close_reason == 0) {
        session->close_reason = reason;
    }
}

uint32_t ctx_session_alive(ravu_p2p_rtc_ctx_t* ctx)
{
    std::lock_guard<std::mutex> guard(ctx->session_lock);
    return ctx->session_count;
}

ravu_p2p_rtc_session_t* ctx_session_create(ravu_p2p_rtc_ctx_t* ctx,
                                           const ravu_p2p_rtc_session_params_t* params, int32_t* reason)
{
    *reason = 0;
    const ravu_p2p_rtc_session_ops_t* ops = s_rtc_sessions.ops;
    // While a local id reset is pending, creation is refused with reason 0.
    if (ctx->pending_local_id[0] != '\0') {
        ravu_p2p_log_error("local id reset pending, session refused\n");
        return nullptr;
    }
    // At the limit the reason becomes 12: with max_session_number 2 and two sessions alive, the
    // third is refused.
    if (ctx_session_alive(ctx) >= ctx->options.max_session_number) {
        ravu_p2p_log_error("too many sessions: %u\n", ctx->options.max_session_number);
        *reason = RAVU_P2P_RTC_REASON_SESSION_LIMIT;
        return nullptr;
    }
    if (ops == nullptr) {
        ravu_p2p_log_error("no session state machine installed\n");
        return nullptr;
    }
    auto owner = std::make_unique<ravu_p2p_rtc_session_t>();
    ravu_p2p_rtc_session_t* s = owner.get();
    s->ctx = ctx;
    s->params = *params;
    // The caller's loop and buffer pointers are overridden with the context's own, so every
    // session shares one loop and its batch spaces.
    s->params.loop = &ctx->loop;
    s->params.send_space = &ctx->send_space;
    s->params.recv_space = &ctx->recv_space;
    // This reference belongs to the list and is dropped only when the sweep frees the record. The
    // resend interval starts at 1500 ms, and ctx_session_check_resend doubles it from there.
    s->ref = 1;
    s->state = RAVU_P2P_RTC_STATE_P2P_CONNECT;
    s->ice_status = -1;
    s->resend_interval_ms = 1500;
    s->signaling_out = cJSON_CreateArray();
    s->signaling_in = cJSON_CreateArray();
    s->create_ms = ravu_p2p_misc_get_current_time_ms();
    s->state_ms = s->create_ms;
    if (s->signaling_out == nullptr || s->signaling_in == nullptr) {
        free_record(owner.release());
        return nullptr;
    }
    const int rc = ops->create(s);
    // A positive result from create becomes the close reason; -1 gives 0. In both cases the record
    // is freed and never listed.
    if (rc != 0) {
        *reason = rc > 0 ? rc : 0;
        free_record(owner.release());
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(ctx->session_lock);
        // The handle is assigned under the list lock so that two creations never share one. After
        // INT32_MAX the next handle is 1.
        s->handle = ctx->next_handle;
        ctx->next_handle = ctx->next_handle == INT32_MAX ? 1 : ctx->next_handle + 1;
        ctx->sessions.push_back(owner.release());
        ++ctx->session_count;
    }
    // The registry result is ignored, so an id already recorded keeps its earlier entry and age.
    ctx_registry_add(ctx, s->params.session_id);
    rtc_first_frame_offer(s->handle, s->params.session_id, s->create_ms);
    ravu_p2p_log_info("rtc session %d created, callee %d, webrtc %d\n", s->handle, s->params.callee,
                      s->params.webrtc);
    return s;
}

ravu_p2p_rtc_session_t* ctx_session_get(ravu_p2p_rtc_ctx_t* ctx, int32_t handle)
{
    std::lock_guard<std::mutex> guard(ctx->session_lock);
    for (auto* s : ctx->sessions) {
        if (s->handle == handle) {
            // ref_lock is taken inside session_lock, the same order ctx_sessions_each uses. The
            // caller must give the reference back with ctx_session_put.
            std::lock_guard<std::mutex> ref(s->ref_lock);
            ++s->ref;
            return s;
        }
    }
    return nullptr;
}

ravu_p2p_rtc_session_t* ctx_session_find(ravu_p2p_rtc_ctx_t* ctx, const char* remote_id,
                                         const char* session_id)
{
    std::lock_guard<std::mutex> guard(ctx->session_lock);
    for (auto* s : ctx->sessions) {
        if (strcmp(s->params.remote_id, remote_id) == 0 && strcmp(s->params.session_id, session_id) == 0) {
            std::lock_guard<std::mutex> ref(s->ref_lock);
            ++s->ref;
            return s;
        }
    }
    return nullptr;
}

// This only decrements the count; freeing is left to the tick's sweep, which looks for a ref of 1.
void ctx_session_put(ravu_p2p_rtc_session_t* session)
{
    std::lock_guard<std::mutex> ref(session->ref_lock);
    --session->ref;
}

void ctx_sessions_tick(ravu_p2p_rtc_ctx_t* ctx)
{
    const ravu_p2p_rtc_session_ops_t* ops = s_rtc_sessions.ops;
    // Each session is ticked first with a reference held, and then the list is swept. A session
    // that reached FAILED during its tick is therefore freed in the same pass.
    if (ops != nullptr && ops->tick != nullptr) {
        ctx_sessions_each(ctx, [ops](ravu_p2p_rtc_session_t* s) { ops->tick(s); });
    }
    std::vector<ravu_p2p_rtc_session_t*> done;
    {
        std::lock_guard<std::mutex> guard(ctx->session_lock);
        // stable_partition keeps live sessions in their order and moves finished ones to the tail.
        // The tail is cut out under the lock, so lookups cannot return those sessions afterwards.
        auto it = std::stable_partition(ctx->sessions.begin(), ctx->sessions.end(),
                                        [](ravu_p2p_rtc_session_t* s) { return !finished(s); });
        done.assign(it, ctx->sessions.end());
        ctx->sessions.erase(it, ctx->sessions.end());
        ctx->session_count -= static_cast<uint32_t>(done.size());
    }
    for (auto* s : done) {
        // The record is marked unlinked before the state machine's destroy runs on it.
        s->closed_local = 2;
        ravu_p2p_log_info("rtc session %d destroyed\n", s->handle);
        if (ops != nullptr && ops->destroy != nullptr) {
            ops->destroy(s);
        }
        free_record(s);
    }
    if (!done.empty()) {
        // A session's buffers lie between blocks that live on, so the heap
        // would keep their pages after the viewer left: free pages go back.
        malloc_trim(0);
    }
}

void ctx_sessions_destroy_all(ravu_p2p_rtc_ctx_t* ctx)
{
    const ravu_p2p_rtc_session_ops_t* ops = s_rtc_sessions.ops;
    std::vector<ravu_p2p_rtc_session_t*> all;
    {
        // Swapping takes every session, whatever its ref, state or closed flags, and the count
        // becomes 0. Each session is then destroyed outside the lock.
        std::lock_guard<std::mutex> guard(ctx->session_lock);
        all.swap(ctx->sessions);
        ctx->session_count = 0;
    }
    for (auto* s : all) {
        if (ops != nullptr && ops->destroy != nullptr) {
            ops->destroy(s);
        }
        free_record(s);
    }
}

void ctx_accept_push(ravu_p2p_rtc_ctx_t* ctx, const ravu_p2p_rtc_accept_t& record)
{
    {
        std::lock_guard<std::mutex> guard(ctx->accept_lock);
        ctx->accepts.push_back(record);
    }
    // The notify comes after the lock is released, so a woken waiter does not block on the mutex.
    // notify_all wakes every listen and connect waiter, and each one checks the records for
    // itself.
    ctx->accept_cond.notify_all();
}

void ctx_session_accept(ravu_p2p_rtc_session_t* session, int32_t result)
{
    // accept_made keeps a session to a single record: a failure reported after streaming was
    // accepted is ignored.
    if (session->accept_made != 0) {
        return;
    }
    session->accept_made = 1;
    ravu_p2p_rtc_accept_t record{};
    record.handle = session->handle;
    record.result = result;
    record.callee = session->params.callee;
    ctx_copy(record.session_id, sizeof(record.session_id), session->params.session_id);
    ctx_accept_push(session->ctx, record);
}
