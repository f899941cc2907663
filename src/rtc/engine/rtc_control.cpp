// Control messages posted by the public calls (and by the engine for a
// repeated offer), carried out on the event-loop thread.
#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Every one of these must be a string in the token's session object, or the connect fails.
const char* const kSessionStrings[] = {"uid", "devId", "sessionId", "iceUfrag", "icePassword", "aesKey"};

// Pushes a caller record with handle 0 and result -1. ravu_p2p_rtc_connect then stops waiting and
// returns -3 without trying to close a session.
void connect_failed(ravu_p2p_rtc_ctx_t* ctx, const char* session_id)
{
    // The caller waits for this session id; tell it at once.
    ravu_p2p_rtc_accept_t record{};
    record.handle = 0;
    record.result = -1;
    record.callee = 0;
    ctx_copy(record.session_id, sizeof(record.session_id), session_id);
    ctx_accept_push(ctx, record);
}

void cmd_connect(ravu_p2p_rtc_ctx_t* ctx, const cJSON* args)
{
    const char* remote_id = ctx_json_string(args, "remote_id");
    const char* trace_id = ctx_json_string(args, "trace_id");
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(args, "token");
    const cJSON* timeout = cJSON_GetObjectItemCaseSensitive(args, "timeout_ms");
    const cJSON* lan_mode = cJSON_GetObjectItemCaseSensitive(args, "lan_mode");
    const cJSON* session = cJSON_GetObjectItemCaseSensitive(token, "session");
    // Looked up before validation so that every failure record below can carry the session id the
    // caller is waiting on.
    const char* session_id = ctx_json_string(session, "sessionId");
    if (remote_id == nullptr || trace_id == nullptr || !cJSON_IsObject(token) || !cJSON_IsNumber(timeout) ||
        !cJSON_IsNumber(lan_mode)) {
        ravu_p2p_log_error("invalid control msg:connect: invalid args\n");
        connect_failed(ctx, session_id);
        return;
    }
    bool session_ok = cJSON_IsObject(session);
    // The && keeps session_ok false after the first missing string, so later names are not looked
    // up.
    for (const char* name : kSessionStrings) {
        session_ok = session_ok && ctx_json_string(session, name) != nullptr;
    }
    if (!session_ok) {
        ravu_p2p_log_error("invalid control msg:connect: invalid token session\n");
        connect_failed(ctx, session_id);
        return;
    }
    const cJSON* ices = cJSON_GetObjectItemCaseSensitive(token, "ices");
    const cJSON* udp = cJSON_GetObjectItemCaseSensitive(token, "udpRelay");
    const cJSON* tcp = cJSON_GetObjectItemCaseSensitive(token, "tcpRelay");
    // Members of the wrong JSON type are treated as absent.
    ices = cJSON_IsArray(ices) ? ices : nullptr;
    udp = cJSON_IsObject(udp) ? udp : nullptr;
    tcp = cJSON_IsObject(tcp) ? tcp : nullptr;
    // At least one of ices, udpRelay and tcpRelay must be usable. This is checked before LAN mode
    // drops the relays.
    if (ices == nullptr && udp == nullptr && tcp == nullptr) {
        ravu_p2p_log_error("format server tokens failed\n");
        connect_failed(ctx, session_id);
        return;
    }
    auto params = std::make_unique<ravu_p2p_rtc_session_params_t>();
    ravu_p2p_rtc_session_params_t& p = *params;
    p.callee = 0;
    p.webrtc = 0;
    // Already capped at RAVU_P2P_RTC_MAX_CHANNELS by ravu_p2p_rtc_apply_option_limits at init.
    p.channel_count = ctx->options.max_channel_number;
    // Already clamped to 1000..30000 by ravu_p2p_rtc_connect.
    p.connect_timeout_ms = static_cast<uint32_t>(timeout->valueint);
    p.lan_mode = lan_mode->valueint;
    ctx_copy(p.remote_id, sizeof(p.remote_id), remote_id);
    ctx_copy(p.session_id, sizeof(p.session_id), session_id);
    ctx_copy(p.trace_id, sizeof(p.trace_id), trace_id);
    ctx_copy(p.ice_ufrag, sizeof(p.ice_ufrag), ctx_json_string(session, "iceUfrag"));
    ctx_copy(p.ice_pwd, sizeof(p.ice_pwd), ctx_json_string(session, "icePassword"));
    ctx_copy(p.aes_key, sizeof(p.aes_key), ctx_json_string(session, "aesKey"));
    // In LAN mode the relay tokens are left out, so only ices reach the session.
    if (p.lan_mode != 0) {
        udp = nullptr;
        tcp = nullptr;
    }
    // If any token does not fit its fixed buffer, the whole connect fails instead of sending a cut
    // token.
    if (ctx_token_text(ices, "ices", p.ices, sizeof(p.ices)) != 0 ||
        ctx_token_text(udp, "udpRelay", p.udp_token, sizeof(p.udp_token)) != 0 ||
        ctx_token_text(tcp, "tcpRelay", p.tcp_token, sizeof(p.tcp_token)) != 0) {
        ravu_p2p_log_error("invalid control msg:connect: token too long\n");
        connect_failed(ctx, session_id);
        return;
    }
    int32_t reason = 0;
    // Success pushes no record here, so the waiting caller gets its record from elsewhere.
    if (ctx_session_create(ctx, &p, &reason) == nullptr) {
        ravu_p2p_log_error("create rtc session failed\n");
        connect_failed(ctx, session_id);
    }
}

void cmd_connect_break(ravu_p2p_rtc_ctx_t* ctx)
{
    // Every session gets the flag. Only those in P2P connect or DTLS-SRTP key negotiation are also
    // given the close reason.
    ctx_sessions_each(ctx, [](ravu_p2p_rtc_session_t* s) {
        s->connect_break = 1;
        if (s->state == RAVU_P2P_RTC_STATE_P2P_CONNECT || s->state == RAVU_P2P_RTC_STATE_DTLS_SRTP_KEY_NEGO) {
            ctx_session_set_close_reason(s, RAVU_P2P_RTC_REASON_CONNECT_BREAK);
        }
    });
}

void cmd_listen_break(ravu_p2p_rtc_ctx_t* ctx)
{
    // Handle -1 with callee 1 is the marker ravu_p2p_rtc_listen turns into -16.
    ravu_p2p_rtc_accept_t record{};
    record.handle = -1;
    record.result = -1;
    record.callee = 1;
    ctx_accept_push(ctx, record);
}

void cmd_retransmit(ravu_p2p_rtc_ctx_t* ctx, const cJSON* args)
{
    const char* session_id = ctx_json_string(args, "session_id");
    const char* remote_id = ctx_json_string(args, "remote_id");
    const char* path = ctx_json_string(args, "path");
    if (session_id == nullptr || remote_id == nullptr || path == nullptr) {
        ravu_p2p_log_error("invalid control msg:retransmit_signaling: invalid args\n");
        return;
    }
    // A session matching both ids is required; if none matches, the command is dropped without
    // logging.
    ravu_p2p_rtc_session_t* s = ctx_session_find(ctx, remote_id, session_id);
    if (s == nullptr) {
        return;
    }
    ctx_session_repeat_offer(s, ctx_path_from_text(path));
    ctx_session_put(s);
}

// Accepts only a whole decimal int32: "12" gives 12, while "12x", "" and values beyond the int32
// range give false. strtol skips leading whitespace, so " 7" is accepted.
bool parse_handle(const char* text, int32_t* handle)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *handle = static_cast<int32_t>(value);
    return true;
}

void cmd_close(ravu_p2p_rtc_ctx_t* ctx, const cJSON* args)
{
    const cJSON* reason = cJSON_GetObjectItemCaseSensitive(args, "reason");
    int32_t handle = 0;
    if (!parse_handle(ctx_json_string(args, "handle"), &handle) || !cJSON_IsNumber(reason)) {
        ravu_p2p_log_error("invalid control msg:close: invalid args\n");
        return;
    }
    ravu_p2p_rtc_session_t* s = ctx_session_get(ctx, handle);
    if (s == nullptr) {
        return;
    }
    // Only the first local close sets the reason, so later closes of the same session keep the
    // original reason.
    if (s->closed_local == 0) {
        s->closed_local = 1;
        s->close_reason_local = reason->valueint;
    }
    ctx_session_set_close_reason(s, RAVU_P2P_RTC_REASON_CLOSED);
    ctx_session_put(s);
}

void cmd_set_remote_online(ravu_p2p_rtc_ctx_t* ctx, const cJSON* args)
{
    const char* remote_id = ctx_json_string(args, "remote_id");
    if (remote_id == nullptr) {
        ravu_p2p_log_error("invalid control msg:set_remote_online: invalid args\n");
        return;
    }
    const uint64_t now = ravu_p2p_misc_get_current_time_ms();
    ctx_sessions_each(ctx, [remote_id, now](ravu_p2p_rtc_session_t* s) {
        if (strcmp(s->params.remote_id, remote_id) == 0) {
            // Each call halves the interval again for each matching session: 800 becomes 400, then
            // 200.
            s->resend_interval_ms /= 2;
            s->remote_online_ms = now;
        }
    });
}

void cmd_reset(ravu_p2p_rtc_ctx_t* ctx, const cJSON* args)
{
    ravu_p2p_log_info("handling reset local id\n");
    const char* local_id = ctx_json_string(args, "local_id");
    if (local_id == nullptr) {
        ravu_p2p_log_error("invalid control msg:reset: invalid args\n");
        return;
    }
    ctx_sessions_each(ctx, [](ravu_p2p_rtc_session_t* s) {
        // The sessions are marked as closed locally, but close_reason_local is left as it was.
        if (s->closed_local == 0) {
            s->closed_local = 1;
        }
        ctx_session_set_close_reason(s, RAVU_P2P_RTC_REASON_RESET);
    });
    // The new id is only stored here; this handler does not apply it.
    ctx_copy(ctx->pending_local_id, sizeof(ctx->pending_local_id), local_id);
}

} // namespace

// Carries out one queued control message. It needs a string cmd and an object args; an unknown cmd
// is logged as processed and then ignored.
void ctx_process_control(ravu_p2p_rtc_ctx_t* ctx, const char* text, uint32_t len)
{
    JsonPtr json(cJSON_ParseWithLength(text, len), &cJSON_Delete);
    if (json == nullptr) {
        ravu_p2p_log_error("invalid control msg: not a json (len %u)\n", len);
        return;
    }
    const char* cmd = ctx_json_string(json.get(), "cmd");
    if (cmd == nullptr) {
        ravu_p2p_log_error("invalid control msg: invalid json, no cmd field\n");
        return;
    }
    const cJSON* args = cJSON_GetObjectItemCaseSensitive(json.get(), "args");
    if (!cJSON_IsObject(args)) {
        ravu_p2p_log_error("invalid control msg: invalid json, no args field\n");
        return;
    }
    ravu_p2p_log_info("process control %s\n", log_esc(cmd).s);
    if (strcmp(cmd, "connect") == 0) {
        cmd_connect(ctx, args);
    } else if (strcmp(cmd, "connect_break") == 0) {
        cmd_connect_break(ctx);
    } else if (strcmp(cmd, "listen_break") == 0) {
        cmd_listen_break(ctx);
    } else if (strcmp(cmd, "retransmit_signaling") == 0) {
        cmd_retransmit(ctx, args);
    } else if (strcmp(cmd, "close") == 0) {
        cmd_close(ctx, args);
    } else if (strcmp(cmd, "set_remote_online") == 0) {
        cmd_set_remote_online(ctx, args);
    } else if (strcmp(cmd, "reset") == 0) {
        cmd_reset(ctx, args);
    }
}
