// The engine's session behind the session seam: the record a P2P session
// keeps (SDPs, the three transports with status and share, channels, key) and
// the pieces its files share. Loop thread unless said otherwise.
#pragma once

#include "base/crypto/sha1.h"
#include "p2p/ice/ice_session.h"
#include "p2p/relay/relay_session.h"
#include "rtc/engine/rtc_session.h"
#include "rtc/sdp/sdp.h"
#include "rtc/session/rtc_channel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

enum : int {
    RTC_TRANSPORT_ICE = 0,
    RTC_TRANSPORT_UDP = 1,
    RTC_TRANSPORT_TCP = 2,
    RTC_TRANSPORT_COUNT = 3,
};

enum : int32_t {
    RTC_REASON_KEEPALIVE = 6,
    RTC_REASON_AUTH = 7,
    RTC_REASON_CONNECT_FAILED = 10,
};

typedef struct {
    int ice;
    int udp;
    int tcp;
} rtc_shares_t;

// The traffic shares (percent) of the three transports for their statuses
// (-1 failed or absent, 0 trying, 1 up, 2 up with data received).
rtc_shares_t rtc_session_shares(int ice, int udp, int tcp);

struct rtc_timer_box;
struct rtc_browser_media;

struct rtc_p2p_session {
    ravu_p2p_rtc_session_t* s = nullptr;
    ravu_p2p_rtc_sdp local{};
    ravu_p2p_rtc_sdp remote{};
    bool remote_sdp_seen = false;
    rtc_timer_box* timer = nullptr;
    bool first_entry = true;
    ravu_p2p_ice_session* ice = nullptr;
    ravu_p2p_udp_session* udp = nullptr;
    ravu_p2p_tcp_session* tcp = nullptr;
    std::atomic<int> status[RTC_TRANSPORT_COUNT]{{-1}, {-1}, {-1}};
    rtc_shares_t share{0, 0, 0};
    uint64_t first_data_ms[RTC_TRANSPORT_COUNT]{};
    uint64_t bytes_in[RTC_TRANSPORT_COUNT]{};
    uint64_t bytes_out[RTC_TRANSPORT_COUNT]{};
    uint32_t update_count = 0;
    int nat4 = -1;
    int nat6 = -1;
    uint8_t key[RTC_CHANNEL_KEY]{};
    Sha1HmacKey tag_key; // keyed with key: tags and checks every datagram
    uint32_t rng = 1;    // spreading draw only; seeded from the kernel generator
    ravu_mem_pool* pool = nullptr;
    std::vector<std::unique_ptr<rtc_channel>> channels; // data channels, control last
    uint64_t connected_ms = 0;
    uint64_t stream_ms = 0;
    uint64_t close_ms = 0;
    std::atomic<bool> queues_closed{false};
    std::vector<std::pair<std::string, uint64_t>> local_candidates;
    rtc_browser_media* media = nullptr; // browser sessions only
    // Loop thread: the last pass that found media written, and whether the
    // ICE pair's socket is read at the loop's passes (since last_poll_ms).
    uint64_t last_media_ms = 0;
    bool polled = false;
    uint64_t last_poll_ms = 0;
    // Set while polled: the loop passes on its own rhythm (at most kPollMs
    // apart), so a write waits for the next pass instead of waking the loop,
    // and a frame's audio and video leave together.
    std::atomic<bool> paced{false};
};

// Sets the session's key (key may be p->key): the datagram tag and every
// channel's crypto, re-keyed on a later call. 0, or -1 leaving the session
// unkeyed: it then sends and accepts no datagram.
int rtc_session_set_key(rtc_p2p_session* p, const uint8_t key[RTC_CHANNEL_KEY]);
// The channel of a data channel number or the control channel, or nullptr.
rtc_channel* rtc_session_channel(rtc_p2p_session* p, uint32_t conv);
// KCP output of a channel: tags the datagram and spreads it by share.
int rtc_session_output(rtc_channel* ch, const uint8_t* data, int len);
// One datagram received over a transport.
void rtc_session_input(rtc_p2p_session* p, const uint8_t* data, uint32_t len);
// Builds the connection log (credentials masked). The text, or "" on failure.
std::string rtc_session_connection_log(rtc_p2p_session* p);

// Application threads: runs fn on the engine's session of handle (P2P
// sessions when browser is false, browser sessions when true) with the engine
// gate and a session reference held. fn's result, -1 without an engine, -11
// for a handle no such session has.
int rtc_with_session(int handle, bool browser, const std::function<int(rtc_p2p_session*)>& fn);

// The engine's session state machine, for ravu_p2p_rtc_set_session_ops.
const ravu_p2p_rtc_session_ops_t* ravu_p2p_rtc_engine_session_ops();
