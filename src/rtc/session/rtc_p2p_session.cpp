// The P2P session's state machine: P2P_CONNECT races ICE and the two relays,
// DTLS_SRTP_KEY_NEGO passes at once, STREAM drives the KCP clock, FAILED
// reports the end (accept record, "disconnect", closed queues, connection log)
// and waits for the application to give the session back; the engine frees it.
#include "rtc/session/rtc_p2p_session.h"

#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "platform/secure_random.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/session/rtc_browser_media.h"
#include "rtc/session/rtc_dtls_srtp.h"

#include <algorithm>
#include <cstring>
#include <string>

struct rtc_timer_box {
    uv_timer_t timer;
};

namespace
{

// Packets a slab of the session's pool holds: the floor it keeps; a key frame
// spills into further slabs, given back once its packets are acknowledged.
constexpr uint32_t kPoolSlabs = 16;
constexpr uint32_t kNominationWaitMs = 200;
// The step of the one state that polls: a given-back session waits for the
// application's calls to drop their references, which wake nothing.
constexpr uint64_t kStepMs = 5;
constexpr uint64_t kNone = UINT64_MAX;
// While media is written, the loop passes on its own rhythm, once a frame
// (kPollMs) or earlier for KCP's timers: the ICE pair's socket is read at
// those passes, a batch at a time, and what writers queued meanwhile is sent
// together, instead of waking the loop for each acknowledgement, report or
// write. Quiet for kQuietMs, datagrams and writes wake the loop again.
constexpr uint64_t kPollMs = 40;
constexpr uint64_t kQuietMs = 500;

enum : int { kAdvance = 0, kFail = 1, kStay = 2 };

rtc_p2p_session* of(ravu_p2p_rtc_session_t* s)
{
    return static_cast<rtc_p2p_session*>(s->impl);
}

const char* state_name(uint32_t st)
{
    static const char* const kNames[] = {"P2P_CONNECT", "DTLS_SRTP_KEY_NEGO", "STREAM", "FAILED"};
    return st < 4 ? kNames[st] : "?";
}

// Reads what the ICE pair received since the last pass while media flows.
void read_at_rhythm(rtc_p2p_session* p, uint64_t now)
{
    const bool flowing = p->last_media_ms != 0 && now - p->last_media_ms < kQuietMs;
    p->polled = ravu_p2p_ice_session_set_polled(p->ice, flowing);
    p->paced = p->polled;
    if (p->polled) {
        ravu_p2p_ice_session_poll(p->ice);
        p->last_poll_ms = now;
    }
}

void update_shares(rtc_p2p_session* p)
{
    p->share = rtc_session_shares(p->status[RTC_TRANSPORT_ICE], p->status[RTC_TRANSPORT_UDP],
                                  p->status[RTC_TRANSPORT_TCP]);
    ravu_p2p_log_info("rtc %d transport update %u: %d %d %d, %d %d %d\n", p->s->handle, ++p->update_count,
                      p->status[0].load(), p->status[1].load(), p->status[2].load(), p->share.ice,
                      p->share.udp, p->share.tcp);
}

void set_status(rtc_p2p_session* p, int transport, int status)
{
    static const char* const kNames[] = {"ice", "udp", "tcp"};
    ravu_p2p_log_info("rtc session %d on %s status: %d, cost: %llu\n", p->s->handle, kNames[transport],
                      status,
                      static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms() - p->s->create_ms));
    if (status < 0 || status > p->status[transport]) {
        if (transport == RTC_TRANSPORT_ICE && status == 1) {
            rtc_first_frame_step(p->s->handle, "nominated");
        }
        p->status[transport] = status;
        if (transport == RTC_TRANSPORT_ICE) {
            p->s->ice_status = status;
        }
        update_shares(p);
    }
}

void on_data(rtc_p2p_session* p, int transport, const uint8_t* data, uint32_t len)
{
    static const char* const kNames[] = {"ice", "udp", "tcp"};
    p->bytes_in[transport] += len;
    if (p->status[transport] == 1) {
        p->status[transport] = 2;
        update_shares(p);
        p->first_data_ms[transport] = ravu_p2p_misc_get_current_time_ms();
        ravu_p2p_log_info(
            "rtc %d on %s data, cost: %llu\n", p->s->handle, kNames[transport],
            static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms() - p->s->create_ms));
    }
    if (p->media != nullptr) {
        rtc_browser_input(p->media, data, len);
    } else {
        rtc_session_input(p, data, len);
    }
}

// ICE callbacks. The agent is never destroyed from inside one: a failure
// only records the status; destruction waits for the session's end.
void on_ice_candidate(ravu_p2p_ice_session* ice, int, const char* text)
{
    auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_ice_session_get_user_data(ice));
    if (p == nullptr) {
        return;
    }
    p->local_candidates.emplace_back(text, ravu_p2p_misc_get_current_time_ms() - p->s->create_ms);
    ctx_session_send_candidate(p->s, text);
}

void on_ice_status(ravu_p2p_ice_session* ice, int status)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_ice_session_get_user_data(ice))) {
        set_status(p, RTC_TRANSPORT_ICE, status);
    }
}

void on_ice_data(ravu_p2p_ice_session* ice, const uv_buf_t* packet, const ravu_p2p_sockaddr*)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_ice_session_get_user_data(ice))) {
        on_data(p, RTC_TRANSPORT_ICE, reinterpret_cast<const uint8_t*>(packet->base),
                static_cast<uint32_t>(packet->len));
    }
}

void on_ice_nat(ravu_p2p_ice_session* ice, int ip_type, int nat_type)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_ice_session_get_user_data(ice))) {
        if (ip_type == 2) {
            p->nat4 = nat_type;
        } else if (ip_type == 10) {
            p->nat6 = nat_type;
        }
    }
}

void on_udp_status(ravu_p2p_udp_session* u, int status)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_udp_session_get_user_data(u))) {
        set_status(p, RTC_TRANSPORT_UDP, status);
    }
}

void on_udp_data(ravu_p2p_udp_session* u, const uv_buf_t* buf)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_udp_session_get_user_data(u))) {
        on_data(p, RTC_TRANSPORT_UDP, reinterpret_cast<const uint8_t*>(buf->base),
                static_cast<uint32_t>(buf->len));
    }
}

void on_tcp_status(ravu_p2p_tcp_session* t, int status)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_tcp_session_get_user_data(t))) {
        set_status(p, RTC_TRANSPORT_TCP, status);
    }
}

void on_tcp_data(ravu_p2p_tcp_session* t, const uv_buf_t* buf)
{
    if (auto* p = static_cast<rtc_p2p_session*>(ravu_p2p_tcp_session_get_user_data(t))) {
        on_data(p, RTC_TRANSPORT_TCP, reinterpret_cast<const uint8_t*>(buf->base),
                static_cast<uint32_t>(buf->len));
    }
}

int hex_key(const char* text, uint8_t* key)
{
    if (strlen(text) != 2 * RTC_CHANNEL_KEY) {
        return -1;
    }
    for (uint32_t i = 0; i < RTC_CHANNEL_KEY; ++i) {
        unsigned v = 0;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) {
            return -1;
        }
        key[i] = static_cast<uint8_t>(v);
    }
    return 0;
}

template <class Cfg> void fill_relay_cfg(Cfg* cfg, ravu_p2p_rtc_session_t* s, const char* token)
{
    cfg->loop = s->params.loop;
    cfg->device_role = s->params.callee != 0 ? 1 : 0;
    ctx_copy(cfg->own_id, sizeof(cfg->own_id), s->ctx->options.local_id);
    ctx_copy(cfg->peer_id, sizeof(cfg->peer_id), s->params.remote_id);
    ctx_copy(cfg->third_id, sizeof(cfg->third_id), s->params.session_id);
    ctx_copy(cfg->token, sizeof(cfg->token), token);
}

void start_transports(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (s->params.ices[0] != '\0') {
        ravu_p2p_ice_session_cfg cfg{};
        cfg.on_ice_candidate = on_ice_candidate;
        cfg.on_ice_status = on_ice_status;
        cfg.on_ice_data = on_ice_data;
        cfg.on_ice_nat_detected = on_ice_nat;
        cfg.role = s->params.callee != 0 ? RAVU_P2P_ICE_ROLE_CONTROLLING : RAVU_P2P_ICE_ROLE_CONTROLLED;
        cfg.loop = s->params.loop;
        cfg.send_space = s->params.send_space;
        cfg.recv_space = s->params.recv_space;
        ctx_copy(cfg.ufrag, sizeof(cfg.ufrag), s->params.ice_ufrag);
        ctx_copy(cfg.pwd, sizeof(cfg.pwd), s->params.ice_pwd);
        cfg.nomination_wait_ms = kNominationWaitMs;
        ctx_copy(cfg.ice_servers, sizeof(cfg.ice_servers), s->params.ices);
        if (ravu_p2p_ice_session_create(&cfg, &p->ice) != 0) {
            ravu_p2p_log_error("rtc session %d create ice session failed\n", s->handle);
            p->ice = nullptr;
        } else {
            ravu_p2p_ice_session_set_user_data(p->ice, p);
            p->status[RTC_TRANSPORT_ICE] = 0;
            s->ice_status = 0;
            LIST_HEAD* pos = nullptr;
            ravu_list_for_each(pos, &p->remote.candidates)
            {
                auto* c = ravu_list_entry(pos, ravu_p2p_rtc_sdp_candidate, link);
                ravu_p2p_ice_session_add_remote_candidate(p->ice, (std::string("a=") + c->line).c_str());
            }
        }
    }
    if (s->params.lan_mode == 0 && s->params.udp_token[0] != '\0') {
        ravu_p2p_udp_session_cfg cfg{};
        fill_relay_cfg(&cfg, s, s->params.udp_token);
        cfg.on_status = on_udp_status;
        cfg.on_data = on_udp_data;
        if (ravu_p2p_udp_session_create(&cfg, &p->udp) != 0) {
            ravu_p2p_log_error("rtc session %d create udp session failed\n", s->handle);
            p->udp = nullptr;
        } else {
            ravu_p2p_udp_session_set_user_data(p->udp, p);
            p->status[RTC_TRANSPORT_UDP] = 0;
        }
    }
    if (s->params.lan_mode == 0 && s->params.tcp_token[0] != '\0') {
        ravu_p2p_tcp_session_cfg cfg{};
        fill_relay_cfg(&cfg, s, s->params.tcp_token);
        cfg.on_status = on_tcp_status;
        cfg.on_data = on_tcp_data;
        if (ravu_p2p_tcp_session_create(&cfg, &p->tcp) != 0) {
            ravu_p2p_log_error("rtc session %d create tcp session failed\n", s->handle);
            p->tcp = nullptr;
        } else {
            ravu_p2p_tcp_session_set_user_data(p->tcp, p);
            p->status[RTC_TRANSPORT_TCP] = 0;
        }
    }
}

// The local SDP out (the callee's answer, the caller's offer), then the
// transports.
int send_local_sdp_and_start(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    std::string text(8192, '\0');
    const int n = ravu_p2p_rtc_sdp_encode(&p->local, s->params.callee != 0 ? "answer" : "offer", text.data(),
                                          static_cast<int>(text.size()));
    if (n <= 0) {
        ravu_p2p_log_error("rtc session %d encode sdp failed\n", s->handle);
        return kFail;
    }
    text.resize(static_cast<size_t>(n));
    ctx_session_send_sdp(s, text.c_str());
    rtc_first_frame_step(s->handle, "answer");
    start_transports(p);
    return kStay;
}

// A browser caller proves that it knows the device's P2P credentials with
// its offer's "auth", which the application checks. Nothing is answered, and
// no ICE or DTLS is started, for a caller that is refused. The auth text is
// itself a credential: the log says only why.
bool browser_caller_authorised(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (s->params.callee == 0) {
        return true;
    }
    const auto on_auth = s->ctx->options.cb.on_auth;
    const char* why = nullptr;
    if (on_auth == nullptr) {
        why = "no auth check";
    } else if (s->params.auth[0] == '\0') {
        why = "no auth";
    } else {
        std::string id(s->ctx->options.local_id);
        std::string auth(s->params.auth);
        if (on_auth(id.data(), static_cast<uint32_t>(id.size()), auth.data(),
                    static_cast<uint32_t>(auth.size())) < 0) {
            why = "auth refused";
        }
    }
    if (why != nullptr) {
        ctx_session_set_close_reason(s, RTC_REASON_AUTH);
        ravu_p2p_log_error("rtc session %d auth failed(%s)\n", s->handle, why);
        return false;
    }
    ravu_p2p_log_info("rtc session %d auth success\n", s->handle);
    return true;
}

// A browser session's answer: media taken from the offer, the certificate's
// fingerprint, the DTLS client role ("active"), and the DTLS context.
int enter_connect_browser(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (!browser_caller_authorised(p)) {
        return kFail;
    }
    const char* fingerprint = rtc_browser_take_cert(p->media);
    if (fingerprint == nullptr) {
        return kFail;
    }
    ravu_p2p_rtc_sdp_init(&p->local, s->params.session_id, s->ctx->options.local_id, fingerprint,
                          s->params.ice_ufrag, s->params.ice_pwd, RAVU_P2P_RTC_SDP_SETUP_ACTIVE);
    ravu_p2p_rtc_sdp_set_local_media(&p->local, 1, nullptr, 0);
    ravu_p2p_rtc_sdp_negotiate(&p->local, &p->remote, "offer");
    if (rtc_browser_start_dtls(p->media) != 0) {
        return kFail;
    }
    return send_local_sdp_and_start(p);
}

// Keys, the local SDP sent as answer or offer, and the transports.
int enter_connect(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    s->state_ms = ravu_p2p_misc_get_current_time_ms();
    if (p->media != nullptr) {
        return enter_connect_browser(p);
    }
    const int key_rc = s->params.callee != 0
                           ? ravu_p2p_rtc_sdp_get_aes_key(&p->remote, p->key, RTC_CHANNEL_KEY)
                           : hex_key(s->params.aes_key, p->key);
    const bool keyed = key_rc == 0 && (s->params.callee == 0 || p->remote.aes_key[0] != '\0') &&
                       rtc_session_set_key(p, p->key) == 0;
    if (!keyed) {
        ravu_p2p_log_error("rtc session %d init mbedtls failed\n", s->handle);
        return kFail;
    }
    ravu_p2p_rtc_sdp_init(&p->local, s->params.session_id, s->ctx->options.local_id, "", s->params.ice_ufrag,
                          s->params.ice_pwd, 0);
    if (s->params.callee != 0) {
        ravu_p2p_rtc_sdp_set_local_media(&p->local, 1, p->key, RTC_CHANNEL_KEY);
        ravu_p2p_rtc_sdp_negotiate(&p->local, &p->remote, "offer");
    } else {
        ravu_p2p_rtc_sdp_set_local_media(&p->local, 0, p->key, RTC_CHANNEL_KEY);
    }
    return send_local_sdp_and_start(p);
}

void apply_remote_credentials(rtc_p2p_session* p)
{
    if (p->ice != nullptr && p->remote.ice_ufrag[0] != '\0' && p->remote.ice_pwd[0] != '\0') {
        ravu_p2p_ice_session_add_remote_userinfo(p->ice, p->remote.ice_ufrag, p->remote.ice_pwd);
        p->remote.ice_ufrag[0] = '\0';
        p->remote.ice_pwd[0] = '\0';
        if (p->s->remote_cred_ms == 0) {
            p->s->remote_cred_ms = ravu_p2p_misc_get_current_time_ms();
        }
    }
}

int handle_connect(rtc_p2p_session* p, bool first)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (first && enter_connect(p) == kFail) {
        ctx_session_set_close_reason(s, RTC_REASON_CONNECT_FAILED);
        return kFail;
    }
    if (s->connect_break != 0) {
        ravu_p2p_log_info("rtc session %d connect break\n", s->handle);
        ctx_session_set_close_reason(s, RAVU_P2P_RTC_REASON_CONNECT_BREAK);
        return kFail;
    }
    apply_remote_credentials(p);
    const int ice = p->status[RTC_TRANSPORT_ICE];
    if (ice == 0 && s->remote_cred_ms == 0) {
        ctx_session_check_resend(s);
    }
    if (ice > 0) {
        p->connected_ms = ravu_p2p_misc_get_current_time_ms();
        return kAdvance;
    }
    if (p->status[RTC_TRANSPORT_UDP] <= 0 && p->status[RTC_TRANSPORT_TCP] <= 0) {
        if (s->closed_local != 0 || s->closed_remote != 0) {
            ravu_p2p_log_info("rtc session %d close: %d,%d\n", s->handle, s->closed_local, s->closed_remote);
            return kFail;
        }
        if (ravu_p2p_misc_get_current_time_ms() - s->state_ms < s->params.connect_timeout_ms) {
            if (ice >= 0 || p->status[RTC_TRANSPORT_UDP] >= 0 || p->status[RTC_TRANSPORT_TCP] >= 0) {
                return kStay;
            }
            ctx_session_set_close_reason(s, RTC_REASON_CONNECT_FAILED);
            ravu_p2p_log_error("rtc session %d connect failed\n", s->handle);
            return kFail;
        }
        ctx_session_set_close_reason(s, RTC_REASON_CONNECT_FAILED);
        ravu_p2p_log_error("rtc session %d connect timeout\n", s->handle);
        return kFail;
    }
    p->connected_ms = ravu_p2p_misc_get_current_time_ms();
    return kAdvance;
}

int handle_stream(rtc_p2p_session* p, bool first)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (first) {
        ctx_session_accept(s, 1);
        rtc_first_frame_step(s->handle, "stream");
        s->state_ms = ravu_p2p_misc_get_current_time_ms();
        p->stream_ms = s->state_ms;
    }
    apply_remote_credentials(p);
    if (s->closed_local != 0 || s->closed_remote != 0) {
        ravu_p2p_log_info("rtc %d closed by remote or local, local:%d remote:%d\n", s->handle,
                          s->closed_local, s->closed_remote);
        return kFail;
    }
    if (p->status[0] < 1 && p->status[1] < 1 && p->status[2] < 1) {
        ravu_p2p_log_error("rtc %d keepalive failed\n", s->handle);
        ctx_session_set_close_reason(s, RTC_REASON_KEEPALIVE);
        return kFail;
    }
    const uint64_t now = ravu_p2p_misc_get_current_time_ms();
    // Acknowledgements and reports that came meanwhile are taken before sending.
    read_at_rhythm(p, now);
    // What the pass sends over the ICE pair leaves together: a frame's datagrams in one system call.
    const ravu_p2p_ice_send_batch batch(p->ice);
    if (p->media != nullptr) {
        if (p->media->wake_wanted.load()) {
            p->last_media_ms = now;
        }
        rtc_browser_stream_step(p->media, p->stream_ms);
        return kStay;
    }
    const auto current = static_cast<uint32_t>(now);
    for (auto& ch : p->channels) {
        ikcp_update(ch->kcp, current);
        // What a writer queued goes out now, not at the next update interval:
        // the segments, their timers and the delayed ACKs stay as KCP keeps them.
        if (ch->flush_wanted.exchange(false)) {
            ikcp_flush(ch->kcp);
            // Media channels only: the replies on channel 0 before the first
            // frame must not slow the session's start down.
            if (ch->index != 0 && ch->conv != RTC_CHANNEL_CONTROL_CONV) {
                p->last_media_ms = now;
            }
        }
    }
    return kStay;
}

int handle_failed(rtc_p2p_session* p, bool first)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (first) {
        ctx_session_accept(s, -1);
        ctx_session_send_disconnect(s);
        for (auto& ch : p->channels) {
            rtc_channel_close(ch.get());
        }
        if (p->media != nullptr) {
            rtc_browser_close(p->media);
        }
        p->queues_closed = true;
        s->state_ms = ravu_p2p_misc_get_current_time_ms();
        p->close_ms = s->state_ms;
        const std::string log = rtc_session_connection_log(p);
        if (!log.empty()) {
            ctx_queue_log(s->ctx, log.c_str(), static_cast<uint32_t>(log.size()));
        }
    }
    return kStay;
}

// Browser sessions key SRTP by DTLS over the ICE pair, within 15 s.
int handle_key_nego(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    if (p->media == nullptr) {
        return kAdvance; // P2P sessions key nothing here
    }
    if (s->closed_local != 0 || s->closed_remote != 0) {
        ravu_p2p_log_info("rtc %d closed by remote or local, local:%d remote:%d\n", s->handle,
                          s->closed_local, s->closed_remote);
        return kFail;
    }
    if (p->status[RTC_TRANSPORT_ICE] < 1) {
        ravu_p2p_log_error("rtc %d keepalive failed\n", s->handle);
        ctx_session_set_close_reason(s, RTC_REASON_KEEPALIVE);
        return kFail;
    }
    switch (rtc_browser_key_step(p->media)) {
    case RAVU_DTLS_SRTP_DONE:
        return kAdvance;
    case RAVU_DTLS_SRTP_FAILED:
        return kFail;
    default:
        return kStay;
    }
}

int run_handler(rtc_p2p_session* p, uint32_t state, bool first)
{
    switch (state) {
    case RAVU_P2P_RTC_STATE_P2P_CONNECT:
        return handle_connect(p, first);
    case RAVU_P2P_RTC_STATE_DTLS_SRTP_KEY_NEGO:
        return handle_key_nego(p);
    case RAVU_P2P_RTC_STATE_STREAM:
        return handle_stream(p, first);
    default:
        return handle_failed(p, first);
    }
}

uint32_t next_state(uint32_t state, int result)
{
    if (result == kFail) {
        return RAVU_P2P_RTC_STATE_FAILED;
    }
    if (result == kAdvance && state < RAVU_P2P_RTC_STATE_STREAM) {
        return state + 1;
    }
    return state;
}

void on_timer(uv_timer_t*) {}

// When a KCP session next has channel work: a delayed ACK, a resend or a
// probe, on the update interval's grid; kNone while nothing is pending.
uint64_t kcp_due(rtc_p2p_session* p, uint64_t now)
{
    const auto current = static_cast<uint32_t>(now);
    uint64_t due = kNone;
    for (auto& ch : p->channels) {
        uint32_t at = 0;
        if (ikcp_next_due(ch->kcp, current, &at) != 0) {
            due = std::min(
                due, now + static_cast<uint64_t>(std::max<int32_t>(0, static_cast<int32_t>(at - current))));
        }
    }
    return due;
}

// When the current state next has work that no event brings (clock ms, kNone
// for none). Transport status, received datagrams, signalling, control
// messages and written frames each end the loop's wait themselves, and every
// pass runs the handlers; only the states' own timers are left here.
uint64_t next_due(rtc_p2p_session* p, uint64_t now)
{
    ravu_p2p_rtc_session_t* s = p->s;
    switch (s->state) {
    case RAVU_P2P_RTC_STATE_P2P_CONNECT: {
        uint64_t due = s->state_ms + s->params.connect_timeout_ms;
        if (p->status[RTC_TRANSPORT_ICE] == 0 && s->remote_cred_ms == 0) {
            due = std::min(due, s->state_ms + s->resend_interval_ms); // the signalling resend
        }
        return due;
    }
    case RAVU_P2P_RTC_STATE_DTLS_SRTP_KEY_NEGO:
        return p->media != nullptr ? ravu_dtls_srtp_next_due_ms(p->media->keying, now) : now;
    case RAVU_P2P_RTC_STATE_STREAM: {
        const uint64_t due = p->media != nullptr ? rtc_browser_next_due_ms(p->media, now) : kcp_due(p, now);
        return p->polled ? std::min(due, p->last_poll_ms + kPollMs) : due;
    }
    default:
        return s->closed_local == 1 ? now + kStepMs : kNone;
    }
}

// The session's timer wakes the loop when the session next has work, and
// not while nothing is pending.
void arm_timer(rtc_p2p_session* p)
{
    if (p->timer == nullptr) {
        return;
    }
    uv_timer_t* timer = &p->timer->timer;
    const uint64_t now = ravu_p2p_misc_get_current_time_ms();
    const uint64_t due = next_due(p, now);
    if (due == kNone) {
        uv_timer_stop(timer);
        return;
    }
    // KCP's own grid may ask for now; the other deadlines have just been
    // looked at, so one that is due now is a clock step away.
    const uint64_t wait =
        due > now ? due - now : (p->media == nullptr && p->s->state == RAVU_P2P_RTC_STATE_STREAM ? 0 : 1);
    uv_update_time(p->s->params.loop); // the wait counts from now, not from the loop turn's start
    uv_timer_start(timer, on_timer, wait, 0);
}

void run_states(rtc_p2p_session* p)
{
    ravu_p2p_rtc_session_t* s = p->s;
    for (;;) {
        const uint32_t state = s->state;
        const int result = run_handler(p, state, p->first_entry);
        const uint32_t next = next_state(state, result);
        if (next != state) {
            ravu_p2p_log_info("rtc session %d state change: %s -> %s\n", s->handle, state_name(state),
                              state_name(next));
        }
        s->state = next;
        if (result == kStay) {
            p->first_entry = false;
            return;
        }
        p->first_entry = true;
    }
}

void on_tick(ravu_p2p_rtc_session_t* s)
{
    rtc_p2p_session* p = of(s);
    if (p == nullptr) {
        return;
    }
    run_states(p);
    arm_timer(p);
}

void on_timer_closed(uv_handle_t* h)
{
    std::unique_ptr<rtc_timer_box> box(reinterpret_cast<rtc_timer_box*>(h));
}

void free_session(rtc_p2p_session* p)
{
    rtc_browser_destroy(p->media);
    p->media = nullptr;
    if (p->ice != nullptr) {
        ravu_p2p_ice_session_destroy(p->ice);
    }
    if (p->tcp != nullptr) {
        ravu_p2p_tcp_session_destroy(p->tcp);
    }
    if (p->udp != nullptr) {
        ravu_p2p_udp_session_destroy(p->udp);
    }
    for (auto& ch : p->channels) {
        rtc_channel_destroy(ch.get());
    }
    p->channels.clear();
    if (p->pool != nullptr) {
        ravu_mem_pool_destroy(p->pool);
    }
    ravu_p2p_rtc_sdp_deinit(&p->local);
    ravu_p2p_rtc_sdp_deinit(&p->remote);
    if (p->timer != nullptr) {
        uv_timer_stop(&p->timer->timer);
        uv_close(reinterpret_cast<uv_handle_t*>(&p->timer->timer), on_timer_closed);
    }
    std::unique_ptr<rtc_p2p_session> owner(p);
}

int on_create(ravu_p2p_rtc_session_t* s)
{
    auto p = std::make_unique<rtc_p2p_session>();
    p->s = s;
    plat_random_bytes(&p->rng, sizeof(p->rng));
    p->rng |= 1u;
    // A caller's remote SDP stays empty until the answer; its candidate list
    // is walked before that.
    ravu_p2p_rtc_sdp_init(&p->remote, "", "", "", nullptr, nullptr, s->params.callee != 0 ? 2 : 0);
    p->pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, kPoolSlabs);
    const ravu_p2p_rtc_options_t& o = s->ctx->options;
    bool ok = p->pool != nullptr;
    if (s->params.webrtc != 0) {
        // Browser sessions carry media over SRTP, no data channels.
        p->media = rtc_browser_create(p.get());
        ok = ok && p->media != nullptr;
    }
    for (uint32_t i = 0; ok && s->params.webrtc == 0 && i <= s->params.channel_count; ++i) {
        const bool control = i == s->params.channel_count;
        auto ch = std::make_unique<rtc_channel>();
        const uint32_t snd = control ? RTC_CHANNEL_CONTROL_QUEUE : o.send_buf_size[i];
        const uint32_t rcv = control ? RTC_CHANNEL_CONTROL_QUEUE : o.recv_buf_size[i];
        ok = rtc_channel_create(ch.get(), p.get(), i, control ? RTC_CHANNEL_CONTROL_CONV : i, snd, rcv,
                                p->pool) == 0;
        p->channels.push_back(std::move(ch));
    }
    if (ok) {
        auto box = std::make_unique<rtc_timer_box>();
        ok = uv_timer_init(s->params.loop, &box->timer) == 0;
        if (ok) {
            p->timer = box.release();
            uv_timer_start(&p->timer->timer, on_timer, 0, 0); // the first tick at once
        }
    }
    if (!ok) {
        ravu_p2p_log_error("rtc session: create failed\n");
        free_session(p.release());
        return -1;
    }
    s->impl = p.release();
    return 0;
}

void on_destroy(ravu_p2p_rtc_session_t* s)
{
    ravu_p2p_log_info("destroy rtc session %d\n", s->handle);
    if (s->impl != nullptr) {
        free_session(of(s));
        s->impl = nullptr;
    }
}

int on_remote_sdp(ravu_p2p_rtc_session_t* s, const char* type, const char* sdp)
{
    rtc_p2p_session* p = of(s);
    if (p->remote_sdp_seen) {
        return 0; // the first one counts
    }
    if (ravu_p2p_rtc_sdp_decode(&p->remote, sdp) != 0) {
        return -1;
    }
    p->remote_sdp_seen = true;
    if (s->params.callee == 0 && strcmp(type, "answer") == 0) {
        ravu_p2p_rtc_sdp_negotiate(&p->local, &p->remote, "answer");
    }
    return 0;
}

int on_remote_candidate(ravu_p2p_rtc_session_t* s, const char* candidate)
{
    rtc_p2p_session* p = of(s);
    const char* line = strncmp(candidate, "a=", 2) == 0 ? candidate + 2 : candidate;
    if (strncmp(line, "candidate:", 10) == 0) {
        ravu_p2p_rtc_sdp_add_candidate(&p->remote, line);
    }
    if (p->ice != nullptr) {
        return ravu_p2p_ice_session_add_remote_candidate(p->ice, (std::string("a=") + line).c_str()) == 0
                   ? 0
                   : -1;
    }
    return 0;
}

int on_send_inband(ravu_p2p_rtc_session_t* s, const uint8_t* data, uint32_t len)
{
    rtc_p2p_session* p = of(s);
    if (p->channels.empty()) {
        return -1;
    }
    const int rc = rtc_channel_write(p->channels.back().get(), s->handle, data, static_cast<int>(len), 0);
    return rc == static_cast<int>(len) ? 0 : -1;
}

int on_recv_closed(ravu_p2p_rtc_session_t* s)
{
    rtc_p2p_session* p = of(s);
    if (p->media != nullptr) {
        return rtc_browser_recv_closed(p->media);
    }
    return p->channels.empty() || ravu_mbuf_queue_get_status(p->channels[0]->rcvq) != 0 ? 1 : 0;
}

const ravu_p2p_rtc_session_ops_t kOps = {on_create,           on_tick,        on_destroy,    on_remote_sdp,
                                         on_remote_candidate, on_send_inband, on_recv_closed};

} // namespace

rtc_shares_t rtc_session_shares(int ice, int udp, int tcp)
{
    if (ice == 2) {
        return {100, 0, 0};
    }
    if (udp == 2) {
        return {ice > 0 ? 100 : 0, 100, 0};
    }
    if (tcp == 2) {
        return {ice > 0 ? 100 : 0, udp > 0 ? 10 : 0, 100};
    }
    if (ice == 1) {
        return {100, udp > 0 ? 10 : 0, tcp > 0 ? 10 : 0};
    }
    if (udp == 1) {
        return {0, 100, tcp > 0 ? 10 : 0};
    }
    if (tcp == 1) {
        return {0, 0, 100};
    }
    return {0, 0, 0};
}

const ravu_p2p_rtc_session_ops_t* ravu_p2p_rtc_engine_session_ops()
{
    return &kOps;
}
