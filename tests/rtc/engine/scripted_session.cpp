/*
 * Implements a test session that plugs into the engine through the kOps table that
 * scripted_session_ops() returns, steered by the process-wide SessionScript. on_create reads the
 * script's settings, creates a ScriptedRecord owned by the script's records vector and an Impl
 * that points at it, and stores the Impl in s->impl. on_tick copies the session's close fields
 * into the record under the script's mutex and takes the pending command. The SDP, candidate and
 * inband callbacks append what reached the session. on_destroy frees the Impl and closes its
 * timer, but the record stays in records, marked destroyed, for snapshot() to read.
 */
#include "scripted_session.h"

#include "rtc/sdp/sdp.h"

#include <cstring>
#include <memory>

namespace rtctest
{
namespace
{

// Per-session state kept in s->impl; rec is not owned here, since SessionScript::records holds it,
// and entered becomes true after the first tick, so a caller sends its offer only once.
struct Impl {
    ScriptedRecord* rec;
    bool entered = false;
    uv_timer_t* timer = nullptr;
};

// Like the engine's own sessions, a scripted one keeps a timer that wakes the
// loop every 5 ms: the worker has no timer of its own.
void on_step(uv_timer_t*) {}

// Requires s->impl to have been set by a successful on_create.
ScriptedRecord* rec_of(ravu_p2p_rtc_session_t* s)
{
    return static_cast<Impl*>(s->impl)->rec;
}

// Counts the media sections by decoding with the engine's own SDP decoder. The decoder's return
// value is not checked, so the count is whatever sdp.media holds after the call.
int decoded_media(const std::string& text)
{
    ravu_p2p_rtc_sdp sdp{};
    ravu_p2p_rtc_sdp_decode(&sdp, text.c_str());
    int n = 0;
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, &sdp.media)
    {
        ++n;
    }
    ravu_p2p_rtc_sdp_deinit(&sdp);
    return n;
}

int on_create(ravu_p2p_rtc_session_t* s)
{
    SessionScript& sc = SessionScript::get();
    // A nonzero refuse_reason becomes on_create's result before anything is allocated, so a
    // refused session adds no record and count() does not grow.
    if (sc.refuse_reason != 0) {
        return sc.refuse_reason;
    }
    auto rec = std::make_unique<ScriptedRecord>();
    rec->params = s->params;
    auto impl = std::make_unique<Impl>();
    impl->rec = rec.get();
    // The handle must outlive this call until libuv's close callback runs, so it is released from
    // the unique_ptr here and freed in the lambda in on_destroy.
    impl->timer = std::make_unique<uv_timer_t>().release(); // freed by the close callback
    uv_timer_init(s->params.loop, impl->timer);
    // First wake after 0 ms, then every 5 ms.
    uv_timer_start(impl->timer, on_step, 0, 5);
    s->impl = impl.release();
    std::lock_guard<std::mutex> guard(sc.mutex);
    sc.records.push_back(std::move(rec));
    return 0;
}

void fail(ravu_p2p_rtc_session_t* s, int32_t reason)
{
    ctx_session_set_close_reason(s, reason);
    s->state = RAVU_P2P_RTC_STATE_FAILED;
    ctx_session_send_disconnect(s);
    ctx_session_accept(s, -1);
}

void on_tick(ravu_p2p_rtc_session_t* s)
{
    SessionScript& sc = SessionScript::get();
    ++sc.ticks;
    auto* impl = static_cast<Impl*>(s->impl);
    int cmd = 0;
    {
        std::lock_guard<std::mutex> guard(sc.mutex);
        // The fields are mirrored under the mutex because tests read them from another thread
        // through snapshot(). command is reset to 0 so that each command acts on one tick only.
        impl->rec->handle = s->handle;
        impl->rec->close_reason = s->close_reason;
        impl->rec->close_reason_local = s->close_reason_local;
        impl->rec->closed_local = s->closed_local;
        impl->rec->closed_remote = s->closed_remote;
        cmd = impl->rec->command;
        impl->rec->command = 0;
    }
    if (!impl->entered) {
        impl->entered = true;
        // Only the caller (callee == 0) starts: on its first tick it sends an offer and one host
        // candidate. A callee waits for on_remote_sdp.
        if (s->params.callee == 0) {
            ctx_session_send_sdp(s, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
            ctx_session_send_candidate(s, "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
        }
    }
    // FAILED is final: once it is set, later ticks still mirror the record but take no further
    // action.
    if (s->state == RAVU_P2P_RTC_STATE_FAILED) {
        return;
    }
    // An engine-set close reason fails the session with reason 10 unless sticky is set. Command 2
    // fails it whether or not sticky is set.
    if ((s->close_reason != 0 && !sc.sticky) || cmd == 2) {
        fail(s, 10);
        return;
    }
    // Command 1 enters STREAM and accepts with 1. It is ignored if the session is already
    // streaming.
    if (cmd == 1 && s->state != RAVU_P2P_RTC_STATE_STREAM) {
        s->state = RAVU_P2P_RTC_STATE_STREAM;
        ctx_session_accept(s, 1);
        return;
    }
    // Zeroing ice_status on every tick during P2P_CONNECT keeps the engine's resend check running,
    // as the header describes.
    if (sc.resend_schedule && s->state == RAVU_P2P_RTC_STATE_P2P_CONNECT) {
        s->ice_status = 0;
        ctx_session_check_resend(s);
    }
}

void on_destroy(ravu_p2p_rtc_session_t* s)
{
    SessionScript& sc = SessionScript::get();
    // The Impl is freed when this function returns. The ScriptedRecord it points at lives on in
    // records.
    std::unique_ptr<Impl> impl(static_cast<Impl*>(s->impl));
    // uv_close only schedules the close, so the timer memory is freed later in the callback, not
    // here.
    uv_close(reinterpret_cast<uv_handle_t*>(impl->timer),
             [](uv_handle_t* h) { std::unique_ptr<uv_timer_t> owner(reinterpret_cast<uv_timer_t*>(h)); });
    std::lock_guard<std::mutex> guard(sc.mutex);
    impl->rec->destroyed = true;
}

int on_remote_sdp(ravu_p2p_rtc_session_t* s, const char* type, const char* sdp)
{
    SessionScript& sc = SessionScript::get();
    // Default answer, used when the test has not set answer_sdp.
    std::string answer = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\n";
    {
        std::lock_guard<std::mutex> guard(sc.mutex);
        if (!sc.answer_sdp.empty()) {
            answer = sc.answer_sdp;
        }
        rec_of(s)->sdp_type = type;
        rec_of(s)->sdp = sdp;
        rec_of(s)->sdp_media = decoded_media(sdp);
    }
    // Only a callee that receives an offer replies, with its answer and two candidates (host and
    // srflx). A caller that receives an answer only records it.
    if (s->params.callee != 0 && strcmp(type, "offer") == 0) {
        ctx_session_send_sdp(s, answer.c_str());
        ctx_session_send_candidate(s, "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
        ctx_session_send_candidate(s, "candidate:2 1 udp 1694498815 203.0.113.7 6000 typ srflx");
    }
    return 0;
}

int on_remote_candidate(ravu_p2p_rtc_session_t* s, const char* candidate)
{
    SessionScript& sc = SessionScript::get();
    std::lock_guard<std::mutex> guard(sc.mutex);
    rec_of(s)->candidates.emplace_back(candidate);
    return 0;
}

int on_send_inband(ravu_p2p_rtc_session_t* s, const uint8_t* data, uint32_t len)
{
    SessionScript& sc = SessionScript::get();
    std::lock_guard<std::mutex> guard(sc.mutex);
    rec_of(s)->inband.emplace_back(data, data + len);
    return sc.inband_result;
}

int on_recv_closed(ravu_p2p_rtc_session_t*)
{
    return SessionScript::get().recv_closed ? 1 : 0;
}

// Initialised in the field order of ravu_p2p_rtc_session_ops_t, so the order of the entries must
// match it.
const ravu_p2p_rtc_session_ops_t kOps = {on_create,           on_tick,        on_destroy,    on_remote_sdp,
                                         on_remote_candidate, on_send_inband, on_recv_closed};

} // namespace

SessionScript& SessionScript::get()
{
    // A function-local static: there is one script per process, and its initialisation is
    // thread-safe.
    static SessionScript script;
    return script;
}

void SessionScript::reset()
{
    std::lock_guard<std::mutex> guard(mutex);
    records.clear();
    answer_sdp.clear();
    refuse_reason = 0;
    resend_schedule = false;
    sticky = false;
    inband_result = 0;
    recv_closed = false;
}

void SessionScript::command(int32_t handle, int cmd)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Every record whose mirrored handle matches receives the command. handle is copied only on a
    // tick, so a record that has not ticked yet still holds 0.
    for (auto& r : records) {
        if (r->handle == handle) {
            r->command = cmd;
        }
    }
}

// Returns copies, so the caller can read them after the lock is released while the loop thread
// keeps updating the originals.
std::vector<ScriptedRecord> SessionScript::snapshot()
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<ScriptedRecord> out;
    for (auto& r : records) {
        out.push_back(*r);
    }
    return out;
}

size_t SessionScript::count()
{
    std::lock_guard<std::mutex> guard(mutex);
    return records.size();
}

const ravu_p2p_rtc_session_ops_t* scripted_session_ops()
{
    return &kOps;
}

} // namespace rtctest
