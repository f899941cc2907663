// The media side of a browser session: the DTLS-SRTP keying run over the ICE
// pair, the queues the received datagrams are sorted into, the frame lists
// between the application and the loop, and the per-tick media step (audio
// and video out, PCMU and RTCP in, NACK repair, the report every 5 s).
//
// Everything runs on the event-loop thread except rtc_browser_write and
// rtc_browser_read, which application threads call with a session reference
// held; they touch only the lists (each under its own mutex) and atomics.
#pragma once

#include "p2p/util/bc_msg_queue.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/session/rtc_audio_clock.h"
#include "rtc/session/rtc_dtls_srtp.h"
#include "rtc/session/rtc_media_report.h"
#include "rtc/session/rtc_nack_answer.h"
#include "rtc/session/rtc_srtp_recv.h"
#include "rtc/session/rtc_srtp_send.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct rtc_p2p_session;

struct rtc_out_counters {
    std::atomic<uint64_t> write_cnt{0};
    std::atomic<uint64_t> write_drop_cnt{0};
    std::atomic<uint64_t> write_bytes{0};
    std::atomic<int64_t> first_ms{-1}; // absolute clock; -1 none yet
};

struct rtc_browser_media {
    rtc_p2p_session* p = nullptr;
    std::unique_ptr<ravu_p2p_rtc_dtls_cert_t> cert;
    ravu_dtls_srtp_t* keying = nullptr;
    bool keyed = false;
    bc_msg_queue* dtls_q = nullptr;
    bc_msg_queue* rtp_q = nullptr;
    bc_msg_queue* rtcp_q = nullptr;
    ravu_p2p_rtc_audio_frame_list* audio_out = nullptr;
    ravu_p2p_rtc_audio_frame_list* audio_in = nullptr;
    ravu_p2p_rtc_frame_list* video = nullptr;
    ravu_rtc_video_sizing_t sizing{};
    ravu_rtc_sender_t sender{};
    ravu_rtc_receiver_t receiver{};
    ravu_rtc_nack_ctx_t nack{};
    // Application side (send_frame's thread).
    ravu_rtc_audio_clock_t audio_clock{};
    std::atomic<bool> wait_key_frame{true};
    rtc_out_counters audio;
    rtc_out_counters video_in;
    std::atomic<uint64_t> read_cnt{0};
    std::atomic<uint64_t> read_bytes{0};
    // Set by the first write the loop has not taken up yet: one wake-up per
    // batch of frames instead of a step that looks for them.
    std::atomic<bool> wake_wanted{false};
    // Loop side.
    uint64_t next_video_ms = 0; // a full batch or a refused send: no video before this
    uint64_t frame_send_drop_cnt = 0;
    uint64_t last_report_ms = 0;
    std::atomic<bool> audio_too_long_logged{false}; // logged once per session
    std::atomic<bool> audio_full_logged{false};     // logged once per session
};

// Lists and queues of a new browser session. nullptr on failure.
rtc_browser_media* rtc_browser_create(rtc_p2p_session* p);
void rtc_browser_destroy(rtc_browser_media* m);

// P2P_CONNECT entry, before the local SDP is made: takes the certificate
// record. Its fingerprint text for the local SDP, or nullptr.
const char* rtc_browser_take_cert(rtc_browser_media* m);
// P2P_CONNECT entry, once the local SDP is negotiated: the DTLS context (the
// role from the local SDP's setup). 0 or -1.
int rtc_browser_start_dtls(rtc_browser_media* m);

// DTLS_SRTP_KEY_NEGO work: RAVU_DTLS_SRTP_PENDING, _DONE (send states made)
// or _FAILED (close reason set).
int rtc_browser_key_step(rtc_browser_media* m);
// The STREAM media step.
void rtc_browser_stream_step(rtc_browser_media* m, uint64_t stream_start_ms);
// When the STREAM step next has work that no datagram or written frame
// brings: the statistics report, or video held back by the batch limit or a
// refused send. Clock ms.
uint64_t rtc_browser_next_due_ms(const rtc_browser_media* m, uint64_t now);
// FAILED: every list closed, so the application's calls return -13.
void rtc_browser_close(rtc_browser_media* m);
// One datagram a transport delivered, sorted by its first byte.
void rtc_browser_input(rtc_browser_media* m, const uint8_t* data, uint32_t len);
// 1 once the received-audio list is closed.
int rtc_browser_recv_closed(rtc_browser_media* m);

// Application threads: the engine's frame calls on one session.
int rtc_browser_write(rtc_browser_media* m, int handle, const ravu_p2p_rtc_frame_t* frame);
int rtc_browser_read(rtc_browser_media* m, ravu_p2p_rtc_frame_t* frame);
