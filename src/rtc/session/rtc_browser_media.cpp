// The media of a browser session: keying over the ICE pair, the loop's media
// step, and the frame calls of the application.
#include "rtc/session/rtc_browser_media.h"

#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_signaling.h"
#include "rtc/engine/rtc_tasks.h"
#include "rtc/session/rtc_p2p_session.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace
{

// Ring depths are in frames and block sizes in bytes. An outgoing audio block must hold the packet
// record, the RTP header and the payload (see write_audio).
constexpr uint32_t kAudioOutFrames = 50;
constexpr uint32_t kAudioOutBlock = 500;
constexpr uint32_t kAudioInFrames = 100;
constexpr uint32_t kAudioInBlock = 320;
constexpr uint32_t kVideoFrames = 100;
// Capacity of each pooled video packet in the frame list. The pool size and free floor come from
// the bitrate sizing.
constexpr uint32_t kPacketSize = 1500;
// Passed to the video list's limit check before each batch.
constexpr uint64_t kMaxVideoAgeMs = 2000;
constexpr int kFramesPerTick = 5;
constexpr uint64_t kVideoBatchGapMs = 5; // at most kFramesPerTick frames in this time
constexpr uint64_t kReportEveryMs = 5000;
// Bounds each datagram popped from the RTP and RTCP queues in receive.
constexpr int32_t kRxBuffer = 2048;

// Transport callback for both DTLS and the SRTP sender. Returns len on success. Returns -1 when
// the ICE session is gone or sendto refuses the bytes. Only sent bytes add to the ICE byte count.
int ice_send(void* user, const uint8_t* buf, size_t len)
{
    auto* m = static_cast<rtc_browser_media*>(user);
    rtc_p2p_session* p = m->p;
    if (p->ice == nullptr || ravu_p2p_ice_session_sendto(p->ice, buf, static_cast<uint32_t>(len)) != 0) {
        return -1;
    }
    p->bytes_out[RTC_TRANSPORT_ICE] += len;
    return static_cast<int>(len);
}

// Never blocks. It hands DTLS the next queued handshake datagram, with cap as the pop's size
// limit. A negative queue result becomes -1; any other result passes through unchanged.
int dtls_recv(void* user, uint8_t* buf, size_t cap)
{
    auto* m = static_cast<rtc_browser_media*>(user);
    uint32_t topic = 0;
    int32_t size = static_cast<int32_t>(cap);
    const int rc = bc_msg_queue_pop_front_nonblocking(m->dtls_q, &topic, buf, &size);
    return rc < 0 ? -1 : rc;
}

uint64_t dtls_clock(void*)
{
    return ravu_p2p_misc_get_current_time_ms();
}

// Receiver callback for a Generic NACK. It gives the lost sequence numbers and the current time to
// the NACK context, which rtc_browser_create wired to the video list and the sender.
void on_nack(void* user, uint32_t media_ssrc, const uint16_t* lost, int count)
{
    auto* m = static_cast<rtc_browser_media*>(user);
    ravu_p2p_log_debug("Receive Generic NACK\n");
    ravu_rtc_nack_answer(&m->nack, media_ssrc, lost, count, ravu_p2p_misc_get_current_time_ms());
}

// The packet record of an audio block: the frame's buffer is laid out as a
// pool packet (record, RTP header, payload) so the plain path sends it.
ravu_p2p_rtc_rtp_packet* audio_packet(ravu_p2p_rtc_audio_frame* f)
{
    // write_audio lays out the block's buffer as packet record, RTP header, then payload. This
    // cast relies on that layout.
    return reinterpret_cast<ravu_p2p_rtc_rtp_packet*>(f->frame.buf);
}

// Drains the whole outgoing audio ring on each step. Each block is freed after its send attempt
// whether or not it succeeded, so a refused audio packet is not retried.
void send_audio(rtc_browser_media* m)
{
    ravu_p2p_rtc_audio_frame* f = nullptr;
    while (ravu_p2p_rtc_audio_frame_list_pop_front(m->audio_out, &f) == 0 && f != nullptr) {
        if (ravu_rtc_send_audio(&m->sender, audio_packet(f), static_cast<uint32_t>(f->frame.timestamp)) !=
            0) {
            ravu_p2p_log_error("send rtp packet failed, ret = %d\n", -1);
        }
        ravu_p2p_rtc_audio_frame_list_free_frame(f);
        f = nullptr;
    }
}

// Sends up to kFramesPerTick frames, then holds video back for kVideoBatchGapMs. A refused packet
// also sets that hold, and the next step resumes from the same packet.
void send_video(rtc_browser_media* m, uint64_t now)
{
    if (now < m->next_video_ms) {
        return; // the last batch was full or refused: the rest goes at the next step
    }
    ravu_p2p_rtc_frame_list_check_limit(m->video, kMaxVideoAgeMs);
    for (int sent = 0; sent < kFramesPerTick; ++sent) {
        ravu_p2p_rtc_packetized_frame* frame = ravu_p2p_rtc_frame_list_get_current_frame(m->video);
        if (frame == nullptr) {
            return;
        }
        // Converts the frame's millisecond time to the 90 kHz RTP clock. For example, 1000 ms
        // gives 90000; the product is truncated to 32 bits.
        const auto ts = static_cast<uint32_t>(frame->time_ms * 90);
        // Walks the frame's current-packet cursor and advances it only after a successful send. So
        // a frame left midway keeps its place for the next step.
        for (ravu_p2p_rtc_rtp_packet* pkt = ravu_p2p_rtc_packetized_frame_get_current_packet(frame);
             pkt != nullptr; pkt = ravu_p2p_rtc_packetized_frame_shift_current_packet(frame)) {
            ravu_rtc_packet_stamp_send(pkt, now); // one clock read for the batch
            if (ravu_rtc_send_video(&m->sender, pkt, ts) != 0) {
                ravu_p2p_log_error("send rtp packet failed, ret = %d\n", -1);
                m->next_video_ms = now + kVideoBatchGapMs;
                return; // the same packet goes first next step
            }
            // Stores the sent packet under its sequence number so that a later NACK can find it.
            ravu_p2p_rtc_frame_list_arq_set_packet(m->video, static_cast<uint32_t>(pkt->seq), pkt);
        }
        // The frame leaves the list only once every one of its packets has gone out.
        ravu_p2p_rtc_frame_list_shift_current_frame(m->video);
    }
    m->next_video_ms = now + kVideoBatchGapMs;
}

// Drains both queues completely each step: RTP first, stamped with the arrival clock, then RTCP. A
// pop result of 0 or below ends each loop.
void receive(rtc_browser_media* m)
{
    alignas(8) std::array<uint8_t, kRxBuffer> buf;
    uint32_t topic = 0;
    for (;;) {
        // The pop overwrites size with the datagram's length, so it is reset to the full buffer
        // before each pop.
        int32_t size = kRxBuffer;
        if (bc_msg_queue_pop_front_nonblocking(m->rtp_q, &topic, buf.data(), &size) <= 0) {
            break;
        }
        ravu_rtc_recv_rtp(&m->receiver, buf.data(), size, ravu_p2p_misc_get_current_time_ms());
    }
    for (;;) {
        int32_t size = kRxBuffer;
        if (bc_msg_queue_pop_front_nonblocking(m->rtcp_q, &topic, buf.data(), &size) <= 0) {
            break;
        }
        ravu_rtc_recv_rtcp(&m->receiver, buf.data(), size);
    }
}

// -1 ("none yet") passes through. Otherwise the result is the offset from the stream start: a
// first write at 10500 with a start of 10000 gives 500.
int64_t since(int64_t at_ms, uint64_t start_ms)
{
    return at_ms < 0 ? -1 : at_ms - static_cast<int64_t>(start_ms);
}

// Combines the application-side write counters with the bytes the sender actually put on the wire.
void fill_out(ravu_rtc_out_stats_t* out, const rtc_out_counters& c, uint64_t send_bytes, uint64_t start)
{
    out->frame_write_cnt = c.write_cnt;
    out->frame_write_drop_cnt = c.write_drop_cnt;
    out->frame_write_bytes = c.write_bytes;
    out->frame_send_bytes = send_bytes;
    out->frame_first_ms = since(c.first_ms, start);
}

void report(rtc_browser_media* m, uint64_t start)
{
    ravu_rtc_media_stats_t st{};
    fill_out(&st.audio, m->audio, m->sender.audio_bytes, start);
    fill_out(&st.video, m->video_in, m->sender.video_bytes, start);
    st.video.frame_send_drop_cnt = m->frame_send_drop_cnt;
    st.rtp_send_cnt = m->sender.rtp_send_cnt;
    st.nack = m->nack.stats;
    st.in_audio.frame_read_cnt = m->read_cnt;
    st.in_audio.frame_read_bytes = m->read_bytes;
    st.in_audio.frame_recv_cnt = m->receiver.frame_recv_cnt;
    st.in_audio.frame_recv_bytes = m->receiver.frame_recv_bytes;
    // A first_recv_ms of 0 means nothing has been received, so it is reported as -1 like the other
    // first times.
    st.in_audio.frame_first_ms =
        m->receiver.first_recv_ms == 0 ? -1 : static_cast<int64_t>(m->receiver.first_recv_ms - start);
    st.connection_time_ms = ravu_p2p_misc_get_current_time_ms() - start;
    const std::string text = ravu_rtc_media_report(&st);
    // The report text is parsed back into JSON so it can be wrapped in a signaling envelope. Empty
    // or unparsable text ends the report with one error line.
    cJSON* msg = text.empty() ? nullptr : cJSON_Parse(text.c_str());
    if (msg == nullptr) {
        ravu_p2p_log_error("invalid report info\n");
        return;
    }
    ravu_p2p_rtc_session_t* s = m->p->s;
    const ravu_p2p_rtc_session_params_t& pr = s->params;
    // The envelope takes the session's identities from its negotiated parameters, with the message
    // type "report". It is queued for the MQTT path.
    const ravu_p2p_rtc_header_t header{s->ctx->options.local_id,
                                       pr.remote_id,
                                       pr.sub_dev_id,
                                       pr.session_id,
                                       pr.moto_id,
                                       "report",
                                       pr.trace_id};
    const std::string out = ctx_signaling_text(header, msg);
    if (out.empty() || ctx_queue_signaling(s->ctx, RAVU_P2P_RTC_PATH_MQTT, out.c_str(),
                                           static_cast<uint32_t>(out.size())) != 0) {
        ravu_p2p_log_error("report failed\n");
    }
}

// Drops the datagram when the queue's current length is not admitted, which keeps a lagging loop's
// backlog bounded. The push result is not checked.
void queue_datagram(bc_msg_queue* q, const uint8_t* data, uint32_t len)
{
    if (ravu_rtc_rx_queue_admits(static_cast<size_t>(bc_msg_queue_get_length(q)))) {
        bc_msg_queue_push_back(q, 0, data, static_cast<int32_t>(len));
    }
}

// A written frame goes out at the loop's next pass: one wake-up until the
// loop has taken the lists up.
void wake_loop(rtc_browser_media* m)
{
    // exchange returns the previous flag. So only the first write after the step cleared
    // wake_wanted wakes the worker, and later writes in the same batch do not.
    if (!m->wake_wanted.exchange(true) && !m->p->paced.load()) {
        ctx_worker_wakeup(m->p->s->ctx); // none while the loop keeps its own rhythm
    }
}

int write_video(rtc_browser_media* m, int handle, const ravu_p2p_rtc_frame_t* frame)
{
    // While no key frame has been written, P frames are counted as drops but return their full
    // length as if they were taken.
    if (frame->frame_type == ravu_p2p_rtc_frame_type_video_p && m->wait_key_frame) {
        ++m->video_in.write_drop_cnt;
        return static_cast<int>(frame->len);
    }
    // A non-P frame ends the wait. first_ms is set by a compare-exchange from -1, so only the
    // first such frame records it.
    if (m->wait_key_frame) {
        m->wait_key_frame = false;
        int64_t none = -1;
        m->video_in.first_ms.compare_exchange_strong(
            none, static_cast<int64_t>(ravu_p2p_misc_get_current_time_ms()));
    }
    ++m->video_in.write_cnt;
    m->video_in.write_bytes += frame->len;
    ravu_p2p_rtc_packetized_frame* pf =
        ravu_p2p_rtc_packetized_frame_create(ravu_p2p_rtc_frame_list_get_packet_pool(m->video), frame);
    // A frame that cannot be packetized leaves a gap in the stream, so video waits for a key frame
    // again. The call returns 0.
    if (pf == nullptr) {
        ravu_p2p_log_error("rtc %d packetize frame failed\n", handle);
        m->wait_key_frame = true;
        ++m->video_in.write_drop_cnt;
        return 0;
    }
    // A refused push destroys the packetized frame here and reports -13, as for a closed list.
    if (ravu_p2p_rtc_frame_list_push_back(m->video, pf) != 0) {
        ravu_p2p_rtc_packetized_frame_destroy(nullptr, pf);
        return -13;
    }
    wake_loop(m);
    return 0;
}

int write_audio(rtc_browser_media* m, const ravu_p2p_rtc_frame_t* frame)
{
    // A closed ring reports -13 before anything is counted.
    if (ravu_p2p_rtc_audio_frame_list_get_status(m->audio_out) != 0) {
        return -13;
    }
    int64_t none = -1;
    m->audio.first_ms.compare_exchange_strong(none,
                                              static_cast<int64_t>(ravu_p2p_misc_get_current_time_ms()));
    // The write counters include frames that are dropped below, which are also counted in
    // write_drop_cnt.
    ++m->audio.write_cnt;
    m->audio.write_bytes += frame->len;
    ravu_p2p_rtc_audio_frame* f = ravu_p2p_rtc_audio_frame_list_alloc_frame(m->audio_out);
    // Allocation returns nullptr when all kAudioOutFrames blocks are in use. The frame is dropped
    // and the call returns 0.
    if (f == nullptr) {
        // A burst at a session's start can fill the ring for many frames in a
        // row: one line, the rest is in the session's drop count.
        if (!m->audio_full_logged.exchange(true)) {
            ravu_p2p_log_warn("audio send ring full: frames dropped until it drains\n");
        }
        ++m->audio.write_drop_cnt;
        return 0;
    }
    // The record, the header and the payload must fit in one block: with kAudioOutBlock at 500,
    // the payload room is 500 minus the record and header sizes.
    if (RAVU_P2P_RTC_PACKET_RECORD + RAVU_P2P_RTP_HDR_LEN + frame->len > f->frame.size) {
        if (!m->audio_too_long_logged.exchange(true)) {
            ravu_p2p_log_warn("audio frame of %u bytes does not fit a %u-byte block: dropped\n", frame->len,
                              f->frame.size);
        }
        ravu_p2p_rtc_audio_frame_list_free_frame(f);
        ++m->audio.write_drop_cnt;
        return 0;
    }
    ravu_p2p_rtc_rtp_packet* pkt = audio_packet(f);
    // The record is zeroed, then set up as a single-packet frame (last = 1) whose capacity is the
    // whole block.
    memset(pkt, 0, sizeof(*pkt));
    pkt->capacity = f->frame.size;
    pkt->hdr_len = RAVU_P2P_RTP_HDR_LEN;
    pkt->payload_len = frame->len;
    pkt->last = 1;
    memcpy(ravu_p2p_rtc_packet_payload(pkt), frame->buf, frame->len);
    f->frame.len = frame->len;
    // The RTP timestamp comes from the byte-count clock, not from frame->pts.
    f->frame.timestamp = ravu_rtc_audio_clock_next(&m->audio_clock, frame->len);
    if (ravu_p2p_rtc_audio_frame_list_push_back(m->audio_out, f) != 0) {
        ravu_p2p_rtc_audio_frame_list_free_frame(f);
        return -13;
    }
    wake_loop(m);
    return 0;
}

// The private key bytes are wiped before the record is freed.
void release_cert(rtc_browser_media* m)
{
    if (m->cert != nullptr) {
        mbedtls_platform_zeroize(m->cert->key, sizeof(m->cert->key));
        m->cert.reset();
    }
}

} // namespace

rtc_browser_media* rtc_browser_create(rtc_p2p_session* p)
{
    auto m = std::make_unique<rtc_browser_media>();
    m->p = p;
    // Derives the video list's pool size and free floor from the configured bitrate.
    m->sizing = ravu_rtc_video_sizing(p->s->ctx->options.video_bitrate_kbps);
    m->dtls_q = bc_msg_queue_create();
    m->rtp_q = bc_msg_queue_create();
    m->rtcp_q = bc_msg_queue_create();
    m->audio_out = ravu_p2p_rtc_audio_frame_list_create(kAudioOutFrames, kAudioOutBlock);
    m->audio_in = ravu_p2p_rtc_audio_frame_list_create(kAudioInFrames, kAudioInBlock);
    m->video = ravu_p2p_rtc_frame_list_create(kVideoFrames, m->sizing.pool, m->sizing.min_free, kPacketSize);
    // Any failed allocation sends the partly built object through rtc_browser_destroy, which skips
    // null queues.
    if (m->dtls_q == nullptr || m->rtp_q == nullptr || m->rtcp_q == nullptr || m->audio_out == nullptr ||
        m->audio_in == nullptr || m->video == nullptr) {
        ravu_p2p_log_error("rtc session %d: browser media lists failed\n", p->s->handle);
        rtc_browser_destroy(m.release());
        return nullptr;
    }
    // Wires the receiver and NACK context now. The sender stays unset until keying finishes in
    // rtc_browser_key_step.
    m->receiver.audio = m->audio_in;
    m->receiver.on_nack = on_nack;
    m->receiver.user = m.get();
    m->nack.handle = p->s->handle;
    m->nack.video = m->video;
    m->nack.sender = &m->sender;
    return m.release();
}

void rtc_browser_destroy(rtc_browser_media* m)
{
    if (m == nullptr) {
        return;
    }
    std::unique_ptr<rtc_browser_media> owned(m);
    // Keying goes first because its I/O callbacks read dtls_q and m. The owned pointer deletes m
    // only after every member is released.
    ravu_dtls_srtp_destroy(m->keying);
    for (bc_msg_queue* q : {m->dtls_q, m->rtp_q, m->rtcp_q}) {
        if (q != nullptr) {
            bc_msg_queue_close(q);
            bc_msg_queue_destroy(q);
        }
    }
    ravu_p2p_rtc_audio_frame_list_destroy(m->audio_out);
    ravu_p2p_rtc_audio_frame_list_destroy(m->audio_in);
    ravu_p2p_rtc_frame_list_destroy(m->video);
    release_cert(m);
}

// The context fills a fresh record. With no certificate or fingerprint, the call returns nullptr,
// and the record stays until start_dtls or destroy releases it.
const char* rtc_browser_take_cert(rtc_browser_media* m)
{
    m->cert = std::make_unique<ravu_p2p_rtc_dtls_cert_t>();
    ctx_take_dtls_cert(m->p->s->ctx, m->cert.get());
    if (m->cert->cert_len == 0 || m->cert->fingerprint[0] == '\0') {
        ravu_p2p_log_error("rtc session %d: no dtls certificate\n", m->p->s->handle);
        return nullptr;
    }
    return m->cert->fingerprint;
}

// Requires that rtc_browser_take_cert has left a record in m->cert. Returns -1 when the context's
// SRTP setup is not ready; otherwise returns the DTLS creation result.
int rtc_browser_start_dtls(rtc_browser_media* m)
{
    rtc_p2p_session* p = m->p;
    if (ctx_srtp_ready(p->s->ctx) != 0) {
        return -1;
    }
    ravu_dtls_srtp_cfg_t cfg{};
    // A passive local setup makes this side the DTLS server; any other setup makes it the client.
    cfg.server = p->local.setup_role == RAVU_P2P_RTC_SDP_SETUP_PASSIVE;
    cfg.cert_pem = m->cert->cert;
    cfg.cert_size = m->cert->cert_len;
    cfg.key_pem = m->cert->key;
    cfg.key_size = m->cert->key_len;
    cfg.remote_fingerprint = p->remote.fingerprint;
    cfg.f_rng = mbedtls_ctr_drbg_random;
    cfg.p_rng = &p->s->ctx->drbg;
    // SRTP protection is set up for the three outgoing streams: audio, video and RTX.
    cfg.out_ssrcs[0] = p->local.audio_codec.ssrc;
    cfg.out_ssrcs[1] = p->local.video_codec.ssrc;
    cfg.out_ssrcs[2] = p->local.rtx_codec.ssrc;
    cfg.out_ssrc_count = 3;
    const ravu_dtls_io_t io{ice_send, dtls_recv, dtls_clock, m};
    const int rc = ravu_dtls_srtp_create(&cfg, &io, &m->keying);
    // The DTLS context holds its own parsed copy: the PEM texts (16 KiB) and
    // the key in clear need not stay for the whole session.
    release_cert(m);
    return rc;
}

int rtc_browser_key_step(rtc_browser_media* m)
{
    int reason = 0;
    const int rc = ravu_dtls_srtp_step(m->keying, &reason);
    rtc_p2p_session* p = m->p;
    // On failure, the keying's reason becomes the session's close reason.
    if (rc == RAVU_DTLS_SRTP_FAILED) {
        ctx_session_set_close_reason(p->s, reason);
        return rc;
    }
    // DONE can be reported on more than one step. The keyed flag makes the send and receive setup
    // run only once.
    if (rc == RAVU_DTLS_SRTP_DONE && !m->keyed) {
        m->keyed = true;
        const ravu_p2p_rtc_sdp& l = p->local;
        // RTX is used only when the local SDP chose RTX mode and gave it a payload type of 0 or
        // above.
        const bool rtx = l.video_mode == RAVU_P2P_RTC_SDP_VIDEO_RTX && l.rtx_codec.pt >= 0;
        ravu_rtc_sender_init(&m->sender, {l.audio_codec.pt, l.audio_codec.ssrc},
                             {l.video_codec.pt, l.video_codec.ssrc}, {l.rtx_codec.pt, l.rtx_codec.ssrc}, rtx,
                             ravu_dtls_srtp_outbound(m->keying));
        m->sender.send = ice_send;
        m->sender.user = m;
        // The receiver decrypts with the inbound SRTP context and is given the remote audio SSRC
        // from the remote SDP.
        m->receiver.in = ravu_dtls_srtp_inbound(m->keying);
        m->receiver.remote_audio_ssrc = p->remote.audio_codec.ssrc;
        m->nack.local_video_ssrc = l.video_codec.ssrc;
        ravu_p2p_log_info("rtc session %d srtp ready, rtx %d\n", p->s->handle, rtx ? 1 : 0);
    }
    return rc;
}

void rtc_browser_stream_step(rtc_browser_media* m, uint64_t stream_start_ms)
{
    // The first step sets the report baseline, so the first report comes kReportEveryMs after the
    // stream starts.
    if (m->last_report_ms == 0) {
        m->last_report_ms = stream_start_ms;
    }
    m->wake_wanted = false; // before the lists are read: a later write wakes the loop again
    send_audio(m);
    send_video(m, ravu_p2p_misc_get_current_time_ms());
    receive(m);
    // A report is due every kReportEveryMs, measured from the previous report.
    if (ravu_p2p_misc_get_current_time_ms() - m->last_report_ms >= kReportEveryMs) {
        m->last_report_ms = ravu_p2p_misc_get_current_time_ms();
        report(m, stream_start_ms);
    }
}

uint64_t rtc_browser_next_due_ms(const rtc_browser_media* m, uint64_t now)
{
    // For example, a last report at 10000 gives 15000. With video pending, next_video_ms 12005 and
    // now 12000, the result is 12005. A past next_video_ms gives now.
    uint64_t due = (m->last_report_ms != 0 ? m->last_report_ms : now) + kReportEveryMs;
    if (ravu_p2p_rtc_frame_list_get_current_frame(m->video) != nullptr) {
        due = std::min(due, std::max(m->next_video_ms, now));
    }
    return due;
}

void rtc_browser_close(rtc_browser_media* m)
{
    // Once the lists are closed, their status checks make the application's write and read calls
    // return -13, and rtc_browser_recv_closed returns 1.
    ravu_p2p_rtc_audio_frame_list_close(m->audio_out);
    ravu_p2p_rtc_audio_frame_list_close(m->audio_in);
    ravu_p2p_rtc_frame_list_close(m->video);
}

void rtc_browser_input(rtc_browser_media* m, const uint8_t* data, uint32_t len)
{
    switch (ravu_rtc_rx_kind(data, len)) {
    case RAVU_RTC_RX_DTLS:
        ravu_p2p_log_debug("on dtls msg: len = %u\n", len);
        // DTLS datagrams are queued only up to the key-negotiation state and while the queue
        // admits them. Later ones are logged and dropped.
        if (m->p->s->state > RAVU_P2P_RTC_STATE_DTLS_SRTP_KEY_NEGO ||
            !ravu_rtc_rx_queue_admits(static_cast<size_t>(bc_msg_queue_get_length(m->dtls_q)))) {
            ravu_p2p_log_debug("recv dtls packet but rtc state = %u\n", m->p->s->state);
            return;
        }
        bc_msg_queue_push_back(m->dtls_q, 0, data, static_cast<int32_t>(len));
        return;
    case RAVU_RTC_RX_RTCP:
        queue_datagram(m->rtcp_q, data, len);
        return;
    // Anything that is neither DTLS nor RTCP goes to the RTP queue.
    default:
        queue_datagram(m->rtp_q, data, len);
        return;
    }
}

int rtc_browser_recv_closed(rtc_browser_media* m)
{
    return ravu_p2p_rtc_audio_frame_list_get_status(m->audio_in) != 0 ? 1 : 0;
}

int rtc_browser_write(rtc_browser_media* m, int handle, const ravu_p2p_rtc_frame_t* frame)
{
    ravu_p2p_log_debug("user try to push a frame, type = %d, len = %u, pts: %llu\n", frame->frame_type,
                       frame->len, static_cast<unsigned long long>(frame->pts));
    if (frame->frame_type == ravu_p2p_rtc_frame_type_audio) {
        return write_audio(m, frame);
    }
    // Audio is checked against its own ring in write_audio. Only video checks the video list's
    // status here.
    if (ravu_p2p_rtc_frame_list_get_status(m->video) != 0) {
        return -13;
    }
    return write_video(m, handle, frame);
}

int rtc_browser_read(rtc_browser_media* m, ravu_p2p_rtc_frame_t* frame)
{
    if (ravu_p2p_rtc_audio_frame_list_get_status(m->audio_in) != 0) {
        return -13;
    }
    // A call with no buffer returns 0 without popping, so the queued frame stays for a later read.
    if (frame->buf == nullptr || frame->size == 0) {
        return 0;
    }
    ravu_p2p_rtc_audio_frame* f = nullptr;
    // A pop failure reports -13. An empty list gives nullptr, which returns 0.
    if (ravu_p2p_rtc_audio_frame_list_pop_front(m->audio_in, &f) != 0) {
        return -13;
    }
    if (f == nullptr) {
        return 0;
    }
    // The stored length includes the RTP header, which the payload follows. Payload beyond
    // frame->size is cut off and lost when the block is freed.
    const uint32_t payload = f->frame.len > RAVU_P2P_RTP_HDR_LEN ? f->frame.len - RAVU_P2P_RTP_HDR_LEN : 0;
    const uint32_t n = payload < frame->size ? payload : frame->size;
    memcpy(frame->buf, f->frame.buf + RAVU_P2P_RTP_HDR_LEN, n);
    frame->len = n;
    frame->frame_type = ravu_p2p_rtc_frame_type_audio;
    // Dividing the 8 kHz RTP timestamp by 8 gives milliseconds: 16000 becomes 2000.
    frame->pts = f->frame.timestamp / 8;
    frame->timestamp = frame->pts;
    ravu_p2p_rtc_audio_frame_list_free_frame(f);
    ++m->read_cnt;
    m->read_bytes += n;
    return static_cast<int>(n);
}
