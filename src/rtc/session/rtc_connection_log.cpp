// The connection log of a P2P session, built when it fails: what it was opened
// with (tokens masked), how it connected, how it ended and the per-channel
// counters. Times are ms since creation, -1 for what did not happen.
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_p2p_session.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace
{

// Converts an absolute timestamp to ms since the session was created. A zero timestamp means the
// event never happened and gives -1. For example, created at 5000 and event at 5230 gives 230.
double since(const rtc_p2p_session* p, uint64_t at)
{
    return at == 0 ? -1.0 : static_cast<double>(at - p->s->create_ms);
}

// Adds the key only when the token is non-empty and parses as JSON, so an empty or unparsable
// token leaves the key out entirely. The parsed tree becomes owned by obj.
void add_json_token(cJSON* obj, const char* name, const char* text)
{
    cJSON* parsed = text[0] != '\0' ? cJSON_Parse(text) : nullptr;
    if (parsed != nullptr) {
        cJSON_AddItemToObject(obj, name, parsed);
    }
}

// Writes one number per channel in p->channels order. The data calls reach the control channel as
// channels.back(), so it is the last entry of each array.
cJSON* per_channel(const rtc_p2p_session* p, const std::function<double(const rtc_channel&)>& value)
{
    cJSON* arr = cJSON_CreateArray();
    for (const auto& ch : p->channels) {
        cJSON_AddItemToArray(arr, cJSON_CreateNumber(value(*ch)));
    }
    return arr;
}

// Unlike the other parts, init_time is the absolute creation time, not a time relative to
// creation.
cJSON* open_part(const rtc_p2p_session* p)
{
    const ravu_p2p_rtc_session_t* s = p->s;
    const ravu_p2p_rtc_options_t& o = s->ctx->options;
    cJSON* open = cJSON_CreateObject();
    cJSON_AddNumberToObject(open, "init_time", static_cast<double>(s->create_ms));
    add_json_token(open, "ice_token", s->params.ices);
    add_json_token(open, "tcp_token", s->params.tcp_token);
    add_json_token(open, "udp_token", s->params.udp_token);
    cJSON_AddNumberToObject(open, "connect_limit_time_ms", s->params.connect_timeout_ms);
    cJSON_AddNumberToObject(open, "video_bitrate_kbps", o.video_bitrate_kbps);
    cJSON_AddNumberToObject(open, "max_session_number", o.max_session_number);
    cJSON_AddNumberToObject(open, "max_channel_number", o.max_channel_number);
    cJSON* snd = cJSON_AddArrayToObject(open, "max_send_buffer_size");
    cJSON* rcv = cJSON_AddArrayToObject(open, "max_recv_buffer_size");
    // The loop is bounded by both the configured count and the array capacity. A
    // max_channel_number above RAVU_P2P_RTC_MAX_CHANNELS therefore writes fewer buffer sizes than
    // channels.
    for (uint32_t i = 0; i < o.max_channel_number && i < RAVU_P2P_RTC_MAX_CHANNELS; ++i) {
        cJSON_AddItemToArray(snd, cJSON_CreateNumber(o.send_buf_size[i]));
        cJSON_AddItemToArray(rcv, cJSON_CreateNumber(o.recv_buf_size[i]));
    }
    return open;
}

// A relay session's handshake records: the selected server, when it was
// connected, and every server's connect, response and complete times.
void relay_part(rtc_p2p_session* p, cJSON* relay, int transport)
{
    // The info is zeroed and its list head initialised before any fill. With no session for the
    // transport, the part then reads connected -1, an empty server and no handshakes.
    ravu_p2p_relay_session_info info{};
    INIT_LIST_HEAD(&info.socks);
    if (transport == RTC_TRANSPORT_TCP && p->tcp != nullptr) {
        ravu_p2p_tcp_session_get_handshake_info(p->tcp, &info);
    } else if (transport == RTC_TRANSPORT_UDP && p->udp != nullptr) {
        ravu_p2p_udp_session_get_handshake_info(p->udp, &info);
    }
    // Terminates the fixed buffer before it is used as a C string.
    info.selected[sizeof(info.selected) - 1] = '\0';
    cJSON_AddNumberToObject(relay, "connected", since(p, info.connected_ms));
    cJSON_AddStringToObject(relay, "server", info.selected);
    cJSON* list = cJSON_AddArrayToObject(relay, "handshakes");
    LIST_HEAD* pos = nullptr;
    LIST_HEAD* next = nullptr;
    // Uses the safe walk because each record is unlinked and freed while the walk runs. Once
    // filled, the list belongs to this function, and nothing of it remains after the loop.
    ravu_list_for_each_safe(pos, next, &info.socks)
    {
        auto* rec = ravu_list_entry(pos, ravu_p2p_relay_hs_info, node);
        rec->server[sizeof(rec->server) - 1] = '\0';
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "server", rec->server);
        cJSON_AddNumberToObject(item, "connected", since(p, rec->connected_ms));
        cJSON_AddNumberToObject(item, "response", since(p, rec->response_ms));
        cJSON_AddNumberToObject(item, "complete", since(p, rec->complete_ms));
        cJSON_AddItemToArray(list, item);
        ravu_list_del(pos);
        free(rec);
    }
}

cJSON* handshake_part(rtc_p2p_session* p)
{
    const ravu_p2p_rtc_session_t* s = p->s;
    cJSON* hs = cJSON_CreateObject();
    cJSON* time = cJSON_AddObjectToObject(hs, "time");
    cJSON* sig = cJSON_AddObjectToObject(time, "signaling");
    // One arrival time per signaling path; a path that delivered nothing stays -1.
    cJSON_AddNumberToObject(sig, "mqtt", since(p, s->arrival_ms[RAVU_P2P_RTC_PATH_MQTT]));
    cJSON_AddNumberToObject(sig, "http", since(p, s->arrival_ms[RAVU_P2P_RTC_PATH_HTTP]));
    cJSON_AddNumberToObject(sig, "lan", since(p, s->arrival_ms[RAVU_P2P_RTC_PATH_LAN]));
    cJSON_AddNumberToObject(sig, "relay", since(p, s->arrival_ms[RAVU_P2P_RTC_PATH_RELAY]));
    cJSON_AddNumberToObject(time, "answer", since(p, s->remote_cred_ms));
    // This log always writes -1 here.
    cJSON_AddNumberToObject(time, "dtls_handshake", -1);
    cJSON_AddNumberToObject(time, "connected", since(p, p->connected_ms));
    cJSON_AddNumberToObject(time, "remote_online", since(p, s->remote_online_ms));
    cJSON* ice = cJSON_AddObjectToObject(hs, "ice");
    ravu_p2p_ice_handshake_info info{};
    // Without an ICE session the zeroed info gives mode 0, -1 for every time and empty addresses.
    if (p->ice != nullptr) {
        ravu_p2p_ice_session_get_handshake_info(p->ice, &info);
    }
    cJSON_AddNumberToObject(ice, "mode", info.mode);
    cJSON_AddNumberToObject(ice, "connected", since(p, info.connected_time));
    cJSON_AddNumberToObject(ice, "p2p", since(p, info.first_direct_time));
    cJSON_AddNumberToObject(ice, "relay", since(p, info.first_relay_time));
    cJSON* nego = cJSON_AddObjectToObject(ice, "nego");
    cJSON_AddStringToObject(nego, "local", info.local_addr);
    cJSON_AddStringToObject(nego, "remote", info.remote_addr);
    // Both the tcp and the udp objects are always present; the one without a session stays empty.
    relay_part(p, cJSON_AddObjectToObject(hs, "tcp"), RTC_TRANSPORT_TCP);
    relay_part(p, cJSON_AddObjectToObject(hs, "udp"), RTC_TRANSPORT_UDP);
    cJSON* local = cJSON_AddArrayToObject(hs, "local_candidates");
    // The stored time is written as it is, not passed through since().
    for (const auto& c : p->local_candidates) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "candidate", c.first.c_str());
        cJSON_AddNumberToObject(item, "time", static_cast<double>(c.second));
        cJSON_AddItemToArray(local, item);
    }
    cJSON* remote = cJSON_AddArrayToObject(hs, "remote_candidates");
    LIST_HEAD* pos = nullptr;
    // No arrival time is kept for remote candidates, so each one gets -1.
    ravu_list_for_each(pos, &p->remote.candidates)
    {
        const auto* c = ravu_list_entry(pos, ravu_p2p_rtc_sdp_candidate, link);
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "candidate", c->line);
        cJSON_AddNumberToObject(item, "time", -1);
        cJSON_AddItemToArray(remote, item);
    }
    return hs;
}

cJSON* close_part(const rtc_p2p_session* p)
{
    const ravu_p2p_rtc_session_t* s = p->s;
    cJSON* close = cJSON_CreateObject();
    cJSON_AddNumberToObject(close, "close_time_ms", since(p, p->close_ms));
    cJSON_AddNumberToObject(close, "close_reason", s->close_reason);
    cJSON_AddNumberToObject(close, "close_reason_local", s->close_reason_local);
    cJSON_AddNumberToObject(close, "ipv4_nat_type", p->nat4);
    cJSON_AddNumberToObject(close, "ipv6_nat_type", p->nat6);
    cJSON* info = cJSON_AddObjectToObject(close, "channel_info");
    // num passes raw counters through; at turns timestamps into times since creation, with -1 for
    // never.
    auto num = [](uint64_t v) { return static_cast<double>(v); };
    auto at = [p](uint64_t v) { return since(p, v); };
    cJSON_AddItemToObject(info, "write_bytes",
                          per_channel(p, [&](const rtc_channel& c) { return num(c.write_bytes); }));
    cJSON_AddItemToObject(info, "read_bytes",
                          per_channel(p, [&](const rtc_channel& c) { return num(c.read_bytes); }));
    // Bytes written minus the bytes KCP still holds waiting to send. For example, 10000 written
    // with 1500 waiting gives 8500.
    cJSON_AddItemToObject(info, "send_bytes", per_channel(p, [&](const rtc_channel& c) {
                              const double held = ikcp_waitsnd_bytes(c.kcp);
                              return num(c.write_bytes) - held;
                          }));
    // Bytes already read plus the bytes KCP holds for the reader. For example, 4000 read with 700
    // waiting gives 4700.
    cJSON_AddItemToObject(info, "recv_bytes", per_channel(p, [&](const rtc_channel& c) {
                              return num(c.read_bytes) + ikcp_waitrcv_bytes(c.kcp);
                          }));
    cJSON_AddItemToObject(info, "socket_send_bytes",
                          per_channel(p, [&](const rtc_channel& c) { return num(c.socket_send_bytes); }));
    cJSON_AddItemToObject(info, "socket_recv_bytes",
                          per_channel(p, [&](const rtc_channel& c) { return num(c.socket_recv_bytes); }));
    cJSON_AddItemToObject(info, "first_send_time_ms",
                          per_channel(p, [&](const rtc_channel& c) { return at(c.first_send_ms); }));
    cJSON_AddItemToObject(info, "first_write_time_ms",
                          per_channel(p, [&](const rtc_channel& c) { return at(c.first_write_ms); }));
    cJSON_AddItemToObject(info, "first_read_time_ms",
                          per_channel(p, [&](const rtc_channel& c) { return at(c.first_read_ms); }));
    cJSON_AddItemToObject(info, "first_read_try_time_ms",
                          per_channel(p, [&](const rtc_channel& c) { return at(c.first_read_try_ms); }));
    cJSON_AddItemToObject(info, "first_data_time_ms",
                          per_channel(p, [&](const rtc_channel& c) { return at(c.first_data_ms); }));
    return close;
}

} // namespace

// Returns an empty string if the root object, the printed text or the masked copy cannot be made.
// The unique_ptr frees the tree on every return path.
std::string rtc_session_connection_log(rtc_p2p_session* p)
{
    const ravu_p2p_rtc_session_t* s = p->s;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> log(cJSON_CreateObject(), &cJSON_Delete);
    if (log == nullptr) {
        return "";
    }
    cJSON* root = log.get();
    cJSON_AddStringToObject(root, "type", "connection");
    cJSON_AddStringToObject(root, "connection_type", "kcp");
    cJSON_AddStringToObject(root, "session_id", s->params.session_id);
    cJSON_AddStringToObject(root, "trace_id", s->params.trace_id);
    cJSON_AddStringToObject(root, "moto_id", s->params.moto_id);
    cJSON_AddNumberToObject(root, "session_handle", s->handle);
    // Any non-zero callee flag counts as callee.
    cJSON_AddStringToObject(root, "role", s->params.callee != 0 ? "callee" : "caller");
    cJSON_AddStringToObject(root, "local_id", s->ctx->options.local_id);
    cJSON_AddStringToObject(root, "remote_id", s->params.remote_id);
    cJSON_AddStringToObject(root, "sub_dev_id", s->params.sub_dev_id);
    cJSON_AddStringToObject(root, "sdk_version", "ravu_p2p_sdk_v3.3.1");
    cJSON_AddItemToObject(root, "open", open_part(p));
    cJSON_AddItemToObject(root, "handshake", handshake_part(p));
    cJSON_AddItemToObject(root, "close", close_part(p));
    // The printed text is released with cJSON_free through its unique_ptr. The masked copy is
    // released with Free once it has been copied into out.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(root), &cJSON_free);
    if (text == nullptr) {
        return "";
    }
    // Tokens carry TURN and relay credentials and the session key: masked.
    CHAR_T* masked = json_mask_secrets(text.get());
    // If masking fails, the result is an empty string, never the unmasked text.
    if (masked == nullptr) {
        return "";
    }
    std::string out(masked);
    Free(masked);
    return out;
}
