// The public calls that steer the engine: they post control messages or
// signalling to the worker and wake it; listen and connect wait on the accept
// list. None of them runs engine work on the caller's thread.
#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/engine/rtc_engine_test.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using TextPtr = std::unique_ptr<char, decltype(&cJSON_free)>;

// {"cmd": cmd, "args": {}}; the caller fills args. Built with cJSON so that
// ids from outside are escaped.
JsonPtr control(const char* cmd, cJSON** args)
{
    JsonPtr msg(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddStringToObject(msg.get(), "cmd", cmd);
    *args = cJSON_AddObjectToObject(msg.get(), "args");
    return msg;
}

// Sends a command whose args object stays empty; the object must still be present, because
// ctx_process_control drops any message without an args object. Returns -1 when the engine is not
// open, otherwise the result of ctx_post_control.
int post_simple(const char* cmd, const char* log_line)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    ravu_p2p_log_info("%s\n", log_line);
    cJSON* args = nullptr;
    JsonPtr msg = control(cmd, &args);
    return ctx_post_control(call.get(), msg.get());
}

// A null value is sent as an empty string, so the args member is always present. The receiving
// handler only checks that the member is a string, so an empty one is still acted on.
int post_with_string(const char* cmd, const char* member, const char* value)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    cJSON* args = nullptr;
    JsonPtr msg = control(cmd, &args);
    cJSON_AddStringToObject(args, member, value == nullptr ? "" : value);
    return ctx_post_control(call.get(), msg.get());
}

// Marks a wait with no deadline. take_accept then waits on the condition without a time-out and
// rechecks only when woken.
constexpr uint64_t kForever = UINT64_MAX;

// Takes the first accept record that pred selects; false when deinit began
// or the library clock reached deadline_ms. Any push wakes the wait, so a
// moved clock is seen at the next record even before the real time-out.
template <class Pred>
bool take_accept(ravu_p2p_rtc_ctx_t* ctx, Pred pred, ravu_p2p_rtc_accept_t* out, uint64_t deadline_ms)
{
    // The lock is held while the list is searched and is released only inside the condition waits,
    // so no push or close can slip in between a check and the wait that follows it.
    std::unique_lock<std::mutex> lock(ctx->accept_lock);
    for (;;) {
        // Checked before the search on every pass, so once deinit has begun the call returns false
        // even if a matching record is still queued.
        if (ctx->accept_closed) {
            return false;
        }
        // Scans the list in order, so the first matching record is taken; records that do not
        // match stay for other waiters.
        auto it = std::find_if(ctx->accepts.begin(), ctx->accepts.end(), pred);
        if (it != ctx->accepts.end()) {
            *out = *it;
            ctx->accepts.erase(it);
            return true;
        }
        if (deadline_ms == kForever) {
            ctx->accept_cond.wait(lock);
            continue;
        }
        // The deadline is measured on the library clock, not on the condition's own clock. A moved
        // library clock is therefore noticed whenever the wait wakes.
        const uint64_t now = ravu_p2p_misc_get_current_time_ms();
        if (now >= deadline_ms) {
            return false;
        }
        // Counts each timed wait. ravu_p2p_rtc_test_deadline_checks reads this counter under the
        // same lock.
        ++ctx->deadline_checks;
        // Waits only for the time that remains: with a deadline of 10000 and a clock reading of
        // 7000, it waits up to 3000 ms and then loops to check again.
        ctx->accept_cond.wait_for(lock, std::chrono::milliseconds(deadline_ms - now));
    }
}

} // namespace

// Serialises the message, refuses it if too long, queues it on input_queue under the control topic
// and wakes the worker. Returns 0 once the message is queued, not once it has been carried out.
int ctx_post_control(ravu_p2p_rtc_ctx_t* ctx, cJSON* msg)
{
    TextPtr text(cJSON_PrintUnformatted(msg), &cJSON_free);
    if (text == nullptr) {
        return -1;
    }
    const size_t len = strlen(text.get());
    // Uses the same bound as signalling, where input_buf is sized to RAVU_P2P_RTC_MAX_SIGNALING at
    // init. The text must be strictly shorter, so at most MAX-1 bytes are accepted.
    if (len >= RAVU_P2P_RTC_MAX_SIGNALING) {
        ravu_p2p_log_error("control msg too large: %zu\n", len);
        return -1;
    }
    // A push result of zero or below counts as failure, and the worker is then not woken.
    if (bc_msg_queue_push_back(ctx->input_queue, RAVU_P2P_RTC_TOPIC_CONTROL, text.get(),
                               static_cast<int32_t>(len)) <= 0) {
        return -1;
    }
    ctx_worker_wakeup(ctx);
    return 0;
}

// Checks the message, turns a repeated offer into a retransmit command, and otherwise queues the
// raw text for the worker. It records the user string by session id and always wakes the worker
// once the header is valid.
int ctx_set_signaling(ravu_p2p_rtc_ctx_t* ctx, const char* msg, int len, const char* user_str)
{
    if (msg == nullptr || len <= 0) {
        ravu_p2p_log_error("set signaling: empty msg\n");
        return -1;
    }
    // The worker reads whole messages only; a longer one is refused whole.
    if (len >= static_cast<int>(RAVU_P2P_RTC_MAX_SIGNALING)) {
        ravu_p2p_log_error("set signaling: msg too large: %d, drop\n", len);
        return -1;
    }
    // Parsed with an explicit length, so msg need not be NUL-terminated.
    JsonPtr json(cJSON_ParseWithLength(msg, static_cast<size_t>(len)), &cJSON_Delete);
    if (json == nullptr) {
        ravu_p2p_log_error("set signaling: not a json(len %d)\n", len);
        return -1;
    }
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(json.get(), "header");
    const char* session_id = ctx_json_string(header, "sessionid");
    const char* from = ctx_json_string(header, "from");
    const char* type = ctx_json_string(header, "type");
    // All three header strings are required for every message type. The path is optional.
    if (!cJSON_IsObject(header) || session_id == nullptr || from == nullptr || type == nullptr) {
        ravu_p2p_log_error("set signaling: invalid json\n");
        return -1;
    }
    const char* path = ctx_json_string(header, "path");
    int rc = 0;
    // Only offers are registered. A nonzero result from ctx_registry_add means the session id was
    // already seen, so the offer is not queued again. The engine is instead asked to resend for
    // the existing session, over the given path or "mqtt" if none was given.
    if (strcmp(type, "offer") == 0 && ctx_registry_add(ctx, session_id) != 0) {
        ravu_p2p_log_info("got repeated offer, drop\n");
        cJSON* args = nullptr;
        JsonPtr cmd = control("retransmit_signaling", &args);
        cJSON_AddStringToObject(args, "session_id", session_id);
        cJSON_AddStringToObject(args, "remote_id", from);
        cJSON_AddStringToObject(args, "path", path == nullptr ? "mqtt" : path);
        rc = ctx_post_control(ctx, cmd.get());
    } else if (bc_msg_queue_push_back(ctx->input_queue, RAVU_P2P_RTC_TOPIC_SIGNALING, msg, len) <= 0) {
        rc = -1;
    }
    // The user string is stored even for a repeated offer or a failed push, keyed by the header's
    // session id.
    if (user_str != nullptr) {
        ctx_registry_set_user_string(ctx, session_id, user_str);
    }
    ctx_worker_wakeup(ctx);
    return rc;
}

// The first argument is ignored. Returns -1 when the engine is not open; otherwise it returns the
// result of ctx_set_signaling.
int ravu_p2p_rtc_set_signaling(const char*, const char* msg, int len)
{
    RtcCall call;
    if (!call) {
        ravu_p2p_log_error("set signaling: sdk not init\n");
        return -1;
    }
    ravu_p2p_log_debug("ravu_p2p_rtc_set_signaling: msglen = %d\n", len);
    const int rc = ctx_set_signaling(call.get(), msg, len, nullptr);
    ravu_p2p_log_debug("ravu_p2p_rtc_set_signaling: done\n");
    return rc;
}

int ravu_p2p_rtc_set_signaling_v2(const char*, const char* msg, int len, const char* user_str)
{
    RtcCall call;
    if (!call) {
        ravu_p2p_log_error("set signaling: sdk not init\n");
        return -1;
    }
    ravu_p2p_log_debug("ravu_p2p_rtc_set_signaling_v2: msglen = %d, user_str: %s\n", len,
                       log_esc(user_str == nullptr ? "" : user_str).s);
    const int rc = ctx_set_signaling(call.get(), msg, len, user_str);
    ravu_p2p_log_debug("ravu_p2p_rtc_set_signaling_v2: done\n");
    return rc;
}

// Returns -1 only when the engine is not open. Every other outcome returns 0, with out holding
// either the stored string or an empty one. The length argument is ignored and msg is parsed as a
// NUL-terminated text.
int ravu_p2p_rtc_get_signaling_user_string(const char*, const char* msg, int, char* out, int out_size)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    // Returns without writing to out when there is no room for even the terminator.
    if (out == nullptr || out_size <= 0) {
        return 0;
    }
    out[0] = '\0';
    JsonPtr json(cJSON_Parse(msg == nullptr ? "" : msg), &cJSON_Delete);
    if (json == nullptr) {
        ravu_p2p_log_error("ravu_p2p_rtc_get_signaling_user_string: not json\n");
        return 0;
    }
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(json.get(), "header");
    if (!cJSON_IsObject(header)) {
        ravu_p2p_log_error("ravu_p2p_rtc_get_signaling_user_string: no header\n");
        return 0;
    }
    const char* session_id = ctx_json_string(header, "sessionid");
    if (session_id == nullptr) {
        ravu_p2p_log_error("ravu_p2p_rtc_get_signaling_user_string: no sessionid\n");
        return 0;
    }
    // A failed lookup is only logged; the caller still gets 0.
    if (ctx_registry_get_user_string(call.get(), session_id, out, out_size) != 0) {
        ravu_p2p_log_warn("ravu_p2p_rtc_get_signaling_user_string: get user str failed\n");
    }
    if (out[0] == '\0') {
        ravu_p2p_log_debug("try to get signaling user string done: user_str: %s\n", log_esc(out).s);
    }
    return 0;
}

// Returns once the reset command is queued. In the worker, cmd_reset closes every session and
// stores the new id in pending_local_id.
int ravu_p2p_rtc_reset(const char* local_id)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    ravu_p2p_log_info("try to reset local id: %s\n", log_esc(local_id == nullptr ? "" : local_id).s);
    return post_with_string("reset", "local_id", local_id);
}

// The worker sets connect_break on every session, and gives a close reason only to sessions still
// connecting or negotiating DTLS-SRTP keys.
int ravu_p2p_rtc_connect_break()
{
    return post_simple("connect_break", "connect break");
}

// The worker answers by pushing a callee record with handle -1, which makes a blocked
// ravu_p2p_rtc_listen return -16.
int ravu_p2p_rtc_listen_break()
{
    return post_simple("listen_break", "break listen");
}

int ravu_p2p_rtc_set_remote_online(const char* remote_id)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    ravu_p2p_log_info("set remote online: %s\n", log_esc(remote_id == nullptr ? "" : remote_id).s);
    // In the worker, each session with this remote id has its resend interval halved and its
    // online time stamped.
    return post_with_string("set_remote_online", "remote_id", remote_id);
}

// Asynchronous: a return of 0 means the close command was queued, not that the session has closed.
int ravu_p2p_rtc_close(int handle, int reason)
{
    RtcCall call;
    if (!call) {
        ravu_p2p_log_error("close session %d:p2p sdk not inited\n", handle);
        return -1;
    }
    ravu_p2p_log_info("close session %d\n", handle);
    cJSON* args = nullptr;
    JsonPtr msg = control("close", &args);
    // Sent as a decimal string; cmd_close reads it back with parse_handle, which rejects any text
    // that is not exactly one int32.
    cJSON_AddStringToObject(args, "handle", std::to_string(handle).c_str());
    cJSON_AddNumberToObject(args, "reason", reason);
    const int rc = ctx_post_control(call.get(), msg.get());
    ravu_p2p_log_info("close session %d over\n", handle);
    return rc;
}

// Blocks with no deadline for a callee record. It returns -1 on deinit, -16 on a listen break, or
// the handle of the first accepted session. Failed accepts are closed and skipped.
int ravu_p2p_rtc_listen()
{
    RtcCall call;
    if (!call) {
        ravu_p2p_log_error("p2p sdk not inited\n");
        return -1;
    }
    ravu_p2p_log_info("try listen\n");
    for (;;) {
        ravu_p2p_rtc_accept_t record{};
        if (!take_accept(
                call.get(), [](const ravu_p2p_rtc_accept_t& r) { return r.callee == 1; }, &record,
                kForever)) {
            return -1;
        }
        if (record.handle == -1) {
            ravu_p2p_log_info("listen break\n");
            return -16;
        }
        if (record.result < 0) {
            ravu_p2p_log_warn("accept failed session\n");
            // Posts a close for the failed session, then goes back to waiting rather than
            // returning the error.
            ravu_p2p_rtc_close(record.handle, 0);
            continue;
        }
        ravu_p2p_log_info("listen result %d\n", record.handle);
        return record.handle;
    }
}

uint64_t ravu_p2p_rtc_test_deadline_checks(void)
{
    RtcCall call;
    if (!call) {
        return 0;
    }
    // Read under accept_lock because take_accept updates the counter under that lock.
    std::lock_guard<std::mutex> guard(call->accept_lock);
    return call->deadline_checks;
}

// Parses the token, posts a connect command, then waits for a caller record carrying the token's
// session id. Returns -5 for a bad token, -3 on failure or time-out, -1 when the engine is closed
// or closing, or the new handle.
int ravu_p2p_rtc_connect(const char* remote_id, const char* token, int token_len, const char* trace_id,
                         int lan_mode, int timeout_ms)
{
    RtcCall call;
    if (!call) {
        ravu_p2p_log_error("p2p sdk not inited\n");
        return -1;
    }
    remote_id = remote_id == nullptr ? "" : remote_id;
    ravu_p2p_log_info("try connect to %s, token len = %d\n", log_esc(remote_id).s, token_len);
    // The token runs to token_len or to the first NUL byte, whichever comes first.
    const std::string token_text = (token == nullptr || token_len <= 0)
                                       ? std::string()
                                       : std::string(token, strnlen(token, static_cast<size_t>(token_len)));
    cJSON* tree = ravu_p2p_rtc_parse_token(token_text.c_str(), lan_mode);
    if (tree == nullptr) {
        return -5;
    }
    // Copied before the tree is added to msg at 325, after which the tree belongs to msg.
    char session_id[64];
    ctx_copy(session_id, sizeof(session_id),
             ctx_json_string(cJSON_GetObjectItemCaseSensitive(tree, "session"), "sessionId"));
    // Keeps the timeout between 1 and 30 seconds: 500 becomes 1000, and 60000 becomes 30000.
    const int t = std::clamp(timeout_ms, 1000, 30000);
    cJSON* args = nullptr;
    JsonPtr msg = control("connect", &args);
    cJSON_AddStringToObject(args, "remote_id", remote_id);
    cJSON_AddItemToObject(args, "token", tree);
    cJSON_AddStringToObject(args, "trace_id", trace_id == nullptr ? "" : trace_id);
    cJSON_AddNumberToObject(args, "timeout_ms", t);
    cJSON_AddNumberToObject(args, "lan_mode", lan_mode);
    if (ctx_post_control(call.get(), msg.get()) != 0) {
        return -1;
    }
    // Allows 5000 ms beyond the timeout the worker was given, so the worker's own failure record
    // normally arrives first. With t = 30000 the wait ends 35000 ms after this point.
    const uint64_t deadline = ravu_p2p_misc_get_current_time_ms() + static_cast<uint64_t>(t) + 5000;
    ravu_p2p_rtc_accept_t record{};
    const bool got = take_accept(
        call.get(),
        [&session_id](const ravu_p2p_rtc_accept_t& r) {
            return r.callee == 0 && strncmp(r.session_id, session_id, sizeof(r.session_id)) == 0;
        },
        &record, deadline);
    // Rechecked after the wait so that deinit during the wait yields -1 rather than -3, even when
    // a record was taken.
    bool closing = false;
    {
        std::lock_guard<std::mutex> guard(call->accept_lock);
        closing = call->accept_closed;
    }
    if (closing) {
        return -1;
    }
    if (!got || record.result < 0) {
        // Only a positive handle names a session to close; failure records from connect_failed
        // carry handle 0.
        if (got && record.handle > 0) {
            ravu_p2p_rtc_close(record.handle, 0);
        }
        ravu_p2p_log_error("connect to %s timeout\n", log_esc(remote_id).s);
        return -3;
    }
    ravu_p2p_log_info("connect to %s result %d\n", log_esc(remote_id).s, record.handle);
    return record.handle;
}

int ravu_p2p_rtc_get_session_info(int handle, ravu_p2p_rtc_session_info_t* info)
{
    RtcCall call;
    if (!call || info == nullptr) {
        return -1;
    }
    // ctx_session_get takes a reference that ctx_session_put releases; -11 means no session has
    // this handle.
    ravu_p2p_rtc_session_t* s = ctx_session_get(call.get(), handle);
    if (s == nullptr) {
        return -11;
    }
    memset(info, 0, sizeof(*info));
    info->handle = s->handle;
    info->connection_type =
        s->params.webrtc != 0 ? ravu_p2p_rtc_connection_type_webrtc : ravu_p2p_rtc_connection_type_p2p;
    // The codec fields are fixed values and do not depend on the session.
    ctx_copy(info->audio_codec.name, sizeof(info->audio_codec.name), "PCMU");
    info->audio_codec.sample_rate = 8000;
    info->audio_codec.channel_number = 1;
    ctx_copy(info->video_codec.name, sizeof(info->video_codec.name), "H264");
    info->video_codec.clock_rate = 90000;
    ctx_copy(info->trace_id, sizeof(info->trace_id), s->params.trace_id);
    ctx_copy(info->session_id, sizeof(info->session_id), s->params.session_id);
    ctx_copy(info->sub_dev_id, sizeof(info->sub_dev_id), s->params.sub_dev_id);
    info->stream_type = s->params.stream_type;
    ctx_session_put(s);
    return 0;
}

int ravu_p2p_rtc_check(int handle)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    ravu_p2p_rtc_session_t* s = ctx_session_get(call.get(), handle);
    if (s == nullptr) {
        return -11;
    }
    const ravu_p2p_rtc_session_ops_t* ops = ctx_session_ops();
    // Without ops, or without recv_closed, the session counts as open and the call returns 0. A
    // nonzero answer gives -13.
    const int closed = (ops != nullptr && ops->recv_closed != nullptr) ? ops->recv_closed(s) : 0;
    ctx_session_put(s);
    return closed != 0 ? -13 : 0;
}
