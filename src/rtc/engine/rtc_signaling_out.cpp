// The engine's own signalling: offer/answer, candidate and disconnect writers,
// the sending rule by side and arrival path, the outgoing record and resends.
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_inband.h"
#include "rtc/engine/rtc_signaling.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using TextPtr = std::unique_ptr<char, decltype(&cJSON_free)>;

// A local SDP longer than this is cut to its first 4095 characters.
constexpr size_t kMaxLocalSdp = 4095;
constexpr uint64_t kRepeatGapMs = 500;

// Sends text through the session's in-band channel with the header's "path" replaced by "relay".
// Nothing is sent when the ops, their send_inband or the header object are missing. Framing or
// sending errors are only logged.
void send_inband(ravu_p2p_rtc_session_t* s, const std::string& text)
{
    const ravu_p2p_rtc_session_ops_t* ops = ctx_session_ops();
    JsonPtr msg(cJSON_Parse(text.c_str()), &cJSON_Delete);
    cJSON* header = cJSON_GetObjectItemCaseSensitive(msg.get(), "header");
    if (ops == nullptr || ops->send_inband == nullptr || !cJSON_IsObject(header)) {
        return;
    }
    cJSON_DeleteItemFromObjectCaseSensitive(header, "path");
    cJSON_AddStringToObject(header, "path", "relay");
    TextPtr relay(cJSON_PrintUnformatted(msg.get()), &cJSON_free);
    if (relay == nullptr) {
        return;
    }
    const uint32_t len = static_cast<uint32_t>(strlen(relay.get()));
    std::vector<uint8_t> frame(len + 8);
    int rc = ravu_p2p_rtc_inband_frame(relay.get(), len, frame.data(), static_cast<uint32_t>(frame.size()));
    // A positive rc is the framed length written into frame; zero or a negative result skips the
    // send.
    if (rc > 0) {
        rc = ops->send_inband(s, frame.data(), static_cast<uint32_t>(rc));
    }
    if (rc < 0) {
        ravu_p2p_log_warn("rtc %d send signaling through relay failed, ret = %d\n", s->handle, rc);
    }
}

// The caller side (callee 0) always queues to MQTT, and to LAN as well on a first send. The callee
// answers only on paths it has received on, with HTTP arrivals counting as MQTT. For example, an
// offer that came only over LAN is answered only over LAN.
void send_text(ravu_p2p_rtc_session_t* s, const std::string& text, bool first)
{
    ravu_p2p_rtc_ctx_t* ctx = s->ctx;
    const auto len = static_cast<uint32_t>(text.size());
    if (first && s->params.webrtc == 0) {
        send_inband(s, text);
    }
    if (s->params.callee == 0) {
        if (first) {
            ctx_queue_signaling(ctx, RAVU_P2P_RTC_PATH_LAN, text.c_str(), len);
        }
        ctx_queue_signaling(ctx, RAVU_P2P_RTC_PATH_MQTT, text.c_str(), len);
        return;
    }
    const bool over_mqtt =
        s->arrival_ms[RAVU_P2P_RTC_PATH_MQTT] != 0 || s->arrival_ms[RAVU_P2P_RTC_PATH_HTTP] != 0;
    const bool over_lan = s->arrival_ms[RAVU_P2P_RTC_PATH_LAN] != 0;
    if (over_mqtt) {
        ctx_queue_signaling(ctx, RAVU_P2P_RTC_PATH_MQTT, text.c_str(), len);
    }
    if (over_lan) {
        ctx_queue_signaling(ctx, RAVU_P2P_RTC_PATH_LAN, text.c_str(), len);
    }
}

// The header comes from the session's params, with our local id as "from". The text is recorded in
// signaling_out after sending, so retransmits resend it. The result is -1 only when printing
// fails; queueing failures are not reported.
int send_first(ravu_p2p_rtc_session_t* s, const char* type, cJSON* msg)
{
    const ravu_p2p_rtc_session_params_t& p = s->params;
    const ravu_p2p_rtc_header_t header{
        s->ctx->options.local_id, p.remote_id, p.sub_dev_id, p.session_id, p.moto_id, type, p.trace_id};
    const std::string text = ctx_signaling_text(header, msg);
    if (text.empty()) {
        return -1;
    }
    send_text(s, text, true);
    ctx_signaling_record(s->signaling_out, type, text);
    return 0;
}

// A stored token text goes out as JSON when it parses.
void add_token(cJSON* msg, const char* name, const char* text)
{
    cJSON* token = cJSON_Parse(text);
    if (token != nullptr) {
        cJSON_AddItemToObject(msg, name, token);
    }
}

} // namespace

// Header members are written in a fixed order, with null as empty text. msg joins root and is
// freed with it whether or not printing succeeds.
std::string ctx_signaling_text(const ravu_p2p_rtc_header_t& h, cJSON* msg)
{
    JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
    cJSON* header = cJSON_AddObjectToObject(root.get(), "header");
    const std::pair<const char*, const char*> members[] = {
        {"from", h.from},       {"to", h.to},     {"sub_dev_id", h.sub_dev_id}, {"sessionid", h.session_id},
        {"moto_id", h.moto_id}, {"type", h.type}, {"trace_id", h.trace_id},
    };
    for (const auto& [name, value] : members) {
        cJSON_AddStringToObject(header, name, value == nullptr ? "" : value);
    }
    cJSON_AddItemToObject(root.get(), "msg", msg);
    TextPtr text(cJSON_PrintUnformatted(root.get()), &cJSON_free);
    return text == nullptr ? std::string() : std::string(text.get());
}

void ctx_signaling_record(cJSON* list, const char* type, const std::string& text)
{
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "type", type);
    cJSON_AddNumberToObject(entry, "time", static_cast<double>(ravu_p2p_misc_get_current_time_ms()));
    cJSON_AddStringToObject(entry, "content", text.c_str());
    cJSON_AddItemToArray(list, entry);
}

int ctx_session_send_sdp(ravu_p2p_rtc_session_t* s, const char* sdp)
{
    cJSON* msg = cJSON_CreateObject();
    // strnlen caps the copy, so a 5000-character SDP goes out as its first 4095 characters. A null
    // sdp sends an empty one.
    const std::string local(sdp == nullptr ? "" : sdp, sdp == nullptr ? 0 : strnlen(sdp, kMaxLocalSdp));
    cJSON_AddStringToObject(msg, "sdp", local.c_str());
    add_token(msg, "token", s->params.ices);
    add_token(msg, "udp_token", s->params.udp_token);
    add_token(msg, "tcp_token", s->params.tcp_token);
    // A callee's SDP goes out as "answer", a caller's as "offer".
    return send_first(s, s->params.callee != 0 ? "answer" : "offer", msg);
}

int ctx_session_send_candidate(ravu_p2p_rtc_session_t* s, const char* candidate)
{
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "candidate", candidate == nullptr ? "" : candidate);
    return send_first(s, "candidate", msg);
}

int ctx_session_send_disconnect(ravu_p2p_rtc_session_t* s)
{
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "close_reason_local", s->close_reason_local);
    cJSON_AddNumberToObject(msg, "close_reason", s->close_reason);
    return send_first(s, "disconnect", msg);
}

// Resends every recorded outgoing message in order, as non-first sends: none go in band, and the
// caller side resends only over MQTT. The stamp throttles ctx_session_repeat_offer.
void ctx_session_retransmit_signaling(ravu_p2p_rtc_session_t* s)
{
    const uint64_t now = ravu_p2p_misc_get_current_time_ms();
    ravu_p2p_log_info("rtc session %d retransmit signaling, time: %llu\n", s->handle,
                      static_cast<unsigned long long>(now));
    s->last_resend_ms = now;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, s->signaling_out)
    {
        const char* content = ctx_json_string(entry, "content");
        if (content != nullptr) {
            send_text(s, content, false);
        }
    }
}

int ctx_session_check_resend(ravu_p2p_rtc_session_t* s)
{
    // Returns 1 when resend_interval_ms has passed since state_ms. The interval then doubles with
    // a floor of 1000 ms: 0 gives 1000, 1000 gives 2000, 2000 gives 4000.
    if (ravu_p2p_misc_check_timeout(s->state_ms, s->resend_interval_ms) == 0) {
        return 0;
    }
    ctx_session_retransmit_signaling(s);
    s->resend_interval_ms = std::max<uint32_t>(s->resend_interval_ms * 2, 1000);
    return 1;
}

// A repeated offer arrived: answer again, at most once per 500 ms.
void ctx_session_repeat_offer(ravu_p2p_rtc_session_t* s, uint32_t path)
{
    // Acts only in the P2P connect state. The arrival stamp lets send_text also answer on the
    // repeated offer's path.
    if (s->state != RAVU_P2P_RTC_STATE_P2P_CONNECT) {
        return;
    }
    if (s->arrival_ms[path] == 0) {
        s->arrival_ms[path] = ravu_p2p_misc_get_current_time_ms();
    }
    // last_resend_ms of 0 means no resend yet, so the first repeat is answered at once.
    if (s->last_resend_ms == 0 || ravu_p2p_misc_check_timeout(s->last_resend_ms, kRepeatGapMs) != 0) {
        ctx_session_retransmit_signaling(s);
    }
}

namespace
{

void on_inband_msg(void* udata, const char* text, uint32_t len)
{
    auto* s = static_cast<ravu_p2p_rtc_session_t*>(udata);
    // Reassembled in-band messages re-enter through ctx_set_signaling, like signalling from the
    // application.
    ctx_set_signaling(s->ctx, text, static_cast<int>(len), nullptr);
}

} // namespace

void ctx_session_inband_input(ravu_p2p_rtc_session_t* s, const uint8_t* data, uint32_t len)
{
    // on_inband_msg receives s back as its udata.
    ravu_p2p_rtc_inband_feed(&s->inband, data, len, on_inband_msg, s);
}
