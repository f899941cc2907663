// Received signalling, on the event-loop thread: header checks, session
// lookup, callee creation from an offer (or a "disconnect" when refused),
// arrival stamps, deduplication against the incoming record, dispatch by type.
// Messages carry the session key, ICE password, relay credentials and "auth":
// only the header's type, ids and the length are ever logged.
#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "p2p/util/rand_text.h"
#include "rtc/engine/rtc_signaling.h"

#include <cstring>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Connect timeout given to each session created from a received offer: 15000 ms.
constexpr uint32_t kCalleeTimeoutMs = 15000;

// A received header: its members as written, and the path it came by.
struct Header : ravu_p2p_rtc_header_t {
    // Index into the session's arrival_ms array, as ctx_path_from_text gives it for the header's
    // "path" text.
    uint32_t path;
};

// Lets optional header members be stored and copied as empty text instead of null.
const char* or_empty(const char* s)
{
    return s == nullptr ? "" : s;
}

// Only "from", "to", "sessionid" and "type" are required, so the result is false when any of them
// is missing. trace_id, moto_id and sub_dev_id are optional and become empty text when absent.
bool read_header(const cJSON* header, Header* h)
{
    h->from = ctx_json_string(header, "from");
    h->to = ctx_json_string(header, "to");
    h->session_id = ctx_json_string(header, "sessionid");
    h->type = ctx_json_string(header, "type");
    h->trace_id = or_empty(ctx_json_string(header, "trace_id"));
    h->moto_id = or_empty(ctx_json_string(header, "moto_id"));
    h->sub_dev_id = or_empty(ctx_json_string(header, "sub_dev_id"));
    h->path = ctx_path_from_text(ctx_json_string(header, "path"));
    return h->from != nullptr && h->to != nullptr && h->session_id != nullptr && h->type != nullptr;
}

// A token member printed back as text; false when it does not fit.
bool token_text(const cJSON* msg, const char* name, bool want_array, char* out, size_t size)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(msg, name);
    // A member that is absent, or of the other JSON kind, is not an error and leaves out
    // untouched. Only a present member that ctx_token_text cannot fit into size bytes returns
    // false.
    if (want_array ? !cJSON_IsArray(item) : !cJSON_IsObject(item)) {
        return true;
    }
    return ctx_token_text(item, name, out, size) == 0;
}

// Answers a refused offer with a "disconnect" carrying reason. The reply goes to h.from with the
// offer's session, sub-device, moto and trace ids, on the path the offer came by.
void refuse_offer(ravu_p2p_rtc_ctx_t* ctx, const Header& h, int32_t reason)
{
    ravu_p2p_log_error("create session failed\n");
    if (h.path == RAVU_P2P_RTC_PATH_RELAY) {
        return; // no path back but the session that could not be made
    }
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "close_reason_local", 0);
    cJSON_AddNumberToObject(msg, "close_reason", reason);
    // The received header's roles are swapped: our local id is "from" and the offer's sender is
    // "to".
    const ravu_p2p_rtc_header_t out{ctx->options.local_id, h.from,    h.sub_dev_id, h.session_id, h.moto_id,
                                    "disconnect",          h.trace_id};
    // ctx_signaling_text adds msg to its own root, which it deletes, so msg is not freed here even
    // when the text comes back empty.
    const std::string text = ctx_signaling_text(out, msg);
    if (!text.empty()) {
        ctx_queue_signaling(ctx, h.path, text.c_str(), static_cast<uint32_t>(text.size()));
    }
}

// The name of the first offer member longer than its session field, or nullptr.
const char* header_member_too_long(const ravu_p2p_rtc_session_params_t& p, const Header& h, const char* auth)
{
    // Each size is the whole field, terminator included, so a text fits only when strlen < size.
    // For example, with a 64-byte field a 63-character id passes and a 64-character id is
    // reported.
    const struct {
        const char* name;
        const char* text;
        size_t size;
    } members[] = {
        {"from", h.from, sizeof(p.remote_id)},
        {"sessionid", h.session_id, sizeof(p.session_id)},
        {"sub_dev_id", h.sub_dev_id, sizeof(p.sub_dev_id)},
        {"trace_id", h.trace_id, sizeof(p.trace_id)},
        {"moto_id", h.moto_id, sizeof(p.moto_id)},
        {"auth", auth, sizeof(p.auth)},
    };
    for (const auto& m : members) {
        // A null member is skipped: only "auth" can be null here, since the header's optional
        // members are already empty text.
        if (m.text != nullptr && strlen(m.text) >= m.size) {
            return m.name;
        }
    }
    return nullptr;
}

ravu_p2p_rtc_session_t* create_callee(ravu_p2p_rtc_ctx_t* ctx, const Header& h, const cJSON* msg)
{
    // An offer must carry at least one token kind: a "token" array, or a "udp_token" or
    // "tcp_token" object. Without one the sender is refused with reason 0.
    const bool has_token = cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(msg, "token")) ||
                           cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(msg, "udp_token")) ||
                           cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(msg, "tcp_token"));
    if (!has_token) {
        ravu_p2p_log_error("invalid signaling: invalid json, no token field\n");
        refuse_offer(ctx, h, 0);
        return nullptr;
    }
    auto params = std::make_unique<ravu_p2p_rtc_session_params_t>();
    ravu_p2p_rtc_session_params_t& p = *params;
    // A member cut to its field would make a session the caller does not
    // know: its answer would go to another id and the caller wait for ever.
    const char* member = header_member_too_long(p, h, ctx_json_string(msg, "auth"));
    if (member != nullptr) {
        ravu_p2p_log_error("invalid signaling: %s too long\n", member);
        refuse_offer(ctx, h, 0);
        return nullptr;
    }
    const char* mode = ctx_json_string(msg, "mode");
    // Any mode other than exactly "webrtc", absent included, selects the non-webrtc mode. In that
    // mode send_text also sends each first message in band.
    p.webrtc = (mode != nullptr && strcmp(mode, "webrtc") == 0) ? 1 : 0;
    p.channel_count = ctx->options.max_channel_number;
    p.callee = 1;
    p.connect_timeout_ms = kCalleeTimeoutMs;
    ctx_copy(p.remote_id, sizeof(p.remote_id), h.from);
    ctx_copy(p.session_id, sizeof(p.session_id), h.session_id);
    ctx_copy(p.sub_dev_id, sizeof(p.sub_dev_id), h.sub_dev_id);
    ctx_copy(p.trace_id, sizeof(p.trace_id), h.trace_id);
    ctx_copy(p.moto_id, sizeof(p.moto_id), h.moto_id);
    ctx_copy(p.auth, sizeof(p.auth), ctx_json_string(msg, "auth"));
    // Each token is printed back into its fixed field. A present token too long for its field
    // refuses the offer. Absent ones leave the field as make_unique value-initialised it.
    if (!token_text(msg, "token", true, p.ices, sizeof(p.ices)) ||
        !token_text(msg, "udp_token", false, p.udp_token, sizeof(p.udp_token)) ||
        !token_text(msg, "tcp_token", false, p.tcp_token, sizeof(p.tcp_token))) {
        refuse_offer(ctx, h, 0);
        return nullptr;
    }
    ravu_p2p_misc_rand_string(p.ice_ufrag, 5);
    ravu_p2p_misc_rand_string(p.ice_pwd, 25);
    const cJSON* stream_type = cJSON_GetObjectItemCaseSensitive(msg, "stream_type");
    // A missing, non-numeric, zero or negative stream_type becomes 0. For example, 2 stays 2 and
    // -1 becomes 0.
    p.stream_type = cJSON_IsNumber(stream_type) && stream_type->valueint > 0 ? stream_type->valueint : 0;
    int32_t reason = 0;
    // On failure ctx_session_create fills reason, which goes back to the sender in the refusal.
    ravu_p2p_rtc_session_t* s = ctx_session_create(ctx, &p, &reason);
    if (s == nullptr) {
        refuse_offer(ctx, h, reason);
        return nullptr;
    }
    // ref is changed only under ref_lock. This extra count lets ctx_process_signaling end with
    // ctx_session_put for found and created sessions alike.
    std::lock_guard<std::mutex> ref(s->ref_lock);
    ++s->ref; // the caller's reference, as a lookup would give
    return s;
}

// Compares the whole received text with each recorded "content" in turn. Identical bytes are found
// again, but the same message printed differently counts as new.
bool seen_before(const ravu_p2p_rtc_session_t* s, const char* text)
{
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, s->signaling_in)
    {
        const char* content = ctx_json_string(entry, "content");
        if (content != nullptr && strcmp(content, text) == 0) {
            return true;
        }
    }
    return false;
}

// A candidate, offer or answer is passed to the session ops when they are set; one without its
// "candidate" or "sdp" text is logged and dropped. An offer for an existing session also goes to
// remote_sdp. Any other unknown type is only logged.
void dispatch(ravu_p2p_rtc_session_t* s, const char* type, const cJSON* msg)
{
    const ravu_p2p_rtc_session_ops_t* ops = ctx_session_ops();
    if (strcmp(type, "candidate") == 0) {
        const char* candidate = ctx_json_string(msg, "candidate");
        if (candidate == nullptr) {
            ravu_p2p_log_error("invalid signaling: type: candidate\n");
        } else if (ops != nullptr && ops->remote_candidate != nullptr) {
            ops->remote_candidate(s, candidate);
        }
    } else if (strcmp(type, "offer") == 0 || strcmp(type, "answer") == 0) {
        const char* sdp = ctx_json_string(msg, "sdp");
        if (sdp == nullptr) {
            ravu_p2p_log_error("invalid signaling: type: sdp\n");
        } else if (ops != nullptr && ops->remote_sdp != nullptr) {
            ops->remote_sdp(s, type, sdp);
        }
    } else if (strcmp(type, "disconnect") == 0) {
        s->closed_remote = 1;
        ctx_session_set_close_reason(s, RAVU_P2P_RTC_REASON_REMOTE_DISCONNECT);
    } else {
        ravu_p2p_log_error("invalid signaling msg type\n");
    }
}

} // namespace

// Checks run in order: parseable JSON, a header object, the required header members, "to" equal to
// our local id, then a msg object. Each failure logs and drops the message without a reply.
void ctx_process_signaling(ravu_p2p_rtc_ctx_t* ctx, const char* text, uint32_t len)
{
    JsonPtr json(cJSON_ParseWithLength(text, len), &cJSON_Delete);
    if (json == nullptr) {
        ravu_p2p_log_error("invalid webrtc signaling: not a json (len %u)\n", len);
        return;
    }
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(json.get(), "header");
    if (!cJSON_IsObject(header)) {
        ravu_p2p_log_error("invalid signaling: invalid json, no header field\n");
        return;
    }
    Header h{};
    if (!read_header(header, &h)) {
        ravu_p2p_log_error("invalid signaling: invalid header\n");
        return;
    }
    if (strcmp(h.to, ctx->options.local_id) != 0) {
        ravu_p2p_log_error("invalid signaling: invalid local id\n");
        return;
    }
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(json.get(), "msg");
    if (!cJSON_IsObject(msg)) {
        ravu_p2p_log_error("invalid signaling: invalid json, no msg field\n");
        return;
    }
    ravu_p2p_log_info("process signaling %s, from %s, session %s, path %s, len %u\n", log_esc(h.type).s,
                      log_esc(h.from).s, log_esc(h.session_id).s, ctx_path_text(h.path), len);
    // Sessions are found by the pair of sender id and session id. Only an "offer" may create one;
    // any other type for an unknown session is dropped.
    ravu_p2p_rtc_session_t* s = ctx_session_find(ctx, h.from, h.session_id);
    if (s == nullptr) {
        if (strcmp(h.type, "offer") != 0) {
            ravu_p2p_log_error("can not find rtc session\n");
            return;
        }
        s = create_callee(ctx, h, msg);
        if (s == nullptr) {
            return;
        }
    }
    // Only the first arrival on each path is stamped. It is stamped even for a duplicate, so the
    // same offer repeated over LAN still marks LAN for send_text's callee replies.
    if (s->arrival_ms[h.path] == 0) {
        s->arrival_ms[h.path] = ravu_p2p_misc_get_current_time_ms();
    }
    // Makes a terminated copy of exactly len bytes to compare and record.
    const std::string whole(text, len);
    if (!seen_before(s, whole.c_str())) {
        // The message is recorded before dispatch, so the same bytes arriving again, for example
        // over a second path, are found by seen_before and not dispatched twice.
        ctx_signaling_record(s->signaling_in, h.type, whole);
        dispatch(s, h.type, msg);
    }
    // Releases the reference taken by ctx_session_find or by create_callee.
    ctx_session_put(s);
}
