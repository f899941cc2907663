#include "rtc/transfer/media/live_sender.h"

#include "base/log/log.h"
#include "media/ring/ring_buffer.h"
#include "rtc/transfer/media/media_head.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/transfer_internal.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace
{

constexpr UINT_T kAdtsHead = 7;
constexpr INT_T kAacWireCodec = 131;

INT_T send_record(P2P_SESSION_S& s, INT_T channel);

// The packer's sink: the frame's head, already in the output buffer before
// the packet, takes the packet's length, and the record is written, or only
// kept in `staged` when given. The first `skip` packets were written by an
// earlier pass: they are passed over.
struct VideoRecord {
    P2P_SESSION_S* session;
    UINT_T head_len;
    UINT_T skip;
    UINT_T* done;                 // records of the frame written, or NULL
    P2P_STAGED_RECORDS_S* staged; // records kept, not written, or NULL
};

int send_video_record(void* ctx, int rtp_len)
{
    auto* r = static_cast<VideoRecord*>(ctx);
    if (r->skip > 0) {
        --r->skip;
        return 0;
    }
    P2P_SESSION_S& s = *r->session;
    p2p_media_head_set_rtp_len(s.pVideoRtpBuff.get(), r->head_len, static_cast<UINT_T>(rtp_len));
    s.media.videoRtpLen = r->head_len + static_cast<UINT_T>(rtp_len);
    if (r->staged != nullptr) {
        const BYTE_T* rec = s.pVideoRtpBuff.get();
        r->staged->bytes.insert(r->staged->bytes.end(), rec, rec + s.media.videoRtpLen);
        r->staged->ends.push_back(static_cast<UINT_T>(r->staged->bytes.size()));
        r->staged->longest = std::max(r->staged->longest, s.media.videoRtpLen);
        return 0;
    }
    const INT_T rc = send_record(s, 1);
    if (rc == 0 && r->done != nullptr) {
        ++*r->done;
    }
    return rc;
}

// The frame cut into NAL units and pieces of 1250 bytes. The head is the
// same for every piece but its RTP length: it is written once.
INT_T send_nal_units(INT_T index, BOOL_T h265, const BYTE_T* frame, UINT_T len, UINT_T skip = 0,
                     UINT_T* done = nullptr, P2P_STAGED_RECORDS_S* staged = nullptr)
{
    P2P_SESSION_S& s = slot_of(index);
    UINT_T head_len = 0;
    __p2p_ext_protocol_pack(index, FALSE, s.pVideoRtpBuff.get(), &head_len);
    VideoRecord record{&s, head_len, skip, done, staged};
    const INT_T rc = ravu_ipc_pack_video_frame(h265 ? 1 : 0, frame, static_cast<int>(len),
                                               s.pVideoRtpBuff.get() + head_len, s.media.vPts, index,
                                               send_video_record, &record);
    if (rc == -1) {
        PR_ERR("pack h264 error");
    }
    return rc;
}

// Packs one audio RTP packet after the audio head; out holds 1378 bytes.
template <typename Pack> INT_T send_audio_packet(INT_T index, Pack pack)
{
    P2P_SESSION_S& s = slot_of(index);
    BYTE_T* out = s.pAudioRtpBuff.get();
    UINT_T head_len = 0;
    __p2p_ext_protocol_pack(index, TRUE, out, &head_len);
    INT_T rtp_len = 0;
    if (pack(out + head_len, &rtp_len) != 0 || rtp_len <= 0) {
        return -1;
    }
    p2p_media_head_set_rtp_len(out, head_len, static_cast<UINT_T>(rtp_len));
    s.media.audioRtpLen = head_len + static_cast<UINT_T>(rtp_len);
    return __p2p_send_rtp_data(index, 2);
}

// Calls fn(payload, length) for each ADTS frame of the buffer whose payload
// fits a record; a frame too big is logged and passed over.
template <typename Fn> VOID_T each_aac_frame(const BYTE_T* data, UINT_T len, Fn fn)
{
    UINT_T pos = 0;
    while (pos + kAdtsHead <= len) {
        ADTS_HEADER adts{};
        // A frame length below the header's counts as no header, so the
        // payload length cannot wrap.
        if (ravu_ipc_parse_adts_header(data + pos, &adts) != 0 || adts.aac_frame_length < kAdtsHead) {
            ++pos;
            continue;
        }
        const UINT_T frame = adts.aac_frame_length;
        if (frame > len - pos) {
            break;
        }
        const UINT_T payload = frame - kAdtsHead;
        if (payload > static_cast<UINT_T>(P2P_AAC_PAYLOAD_MAX)) {
            PR_ERR("aac data too big [%u] [%u]", payload, frame);
        } else {
            fn(data + pos + kAdtsHead, payload);
        }
        pos += frame;
    }
}

// A caller's frame under the slot's send lock.
INT_T send_locked(INT_T index, BOOL_T h265, const BYTE_T* data, UINT_T len)
{
    if (!session_index_ok(index)) {
        PR_ERR("client num [%d]", index);
        return -2;
    }
    std::lock_guard<std::recursive_mutex> lock(slot_of(index).media.send_lock);
    return p2p_send_video_frame(index, h265, data, len);
}

bool audio_ready(INT_T index)
{
    return slot_of(index).pAudioRtpBuff != nullptr;
}

} // namespace

UINT_T p2p_max_frame(VOID_T)
{
    const INT_T size = ravu_ipc_ring_buffer_get_max_frame_size();
    return size <= 0 ? P2P_DEFAULT_FRAME_SIZE : static_cast<UINT_T>(size);
}

INT_T __p2p_ext_protocol_pack(INT_T index, BOOL_T is_audio, BYTE_T* head, UINT_T* head_len)
{
    if (!session_index_ok(index) || head == nullptr || head_len == nullptr) {
        return -2;
    }
    const P2P_CTL_S& ctl = p2p_ctl();
    P2P_SESSION_S& s = slot_of(index);
    const P2P_MEDIA_STATE_S& m = s.media;
    if (is_audio) {
        const std::array<USHORT_T, 4> ext{2, static_cast<USHORT_T>(ctl.AVInfo.audio_sample),
                                          static_cast<USHORT_T>(ctl.AVInfo.audio_channel),
                                          static_cast<USHORT_T>(ctl.AVInfo.audio_databits)};
        *head_len = p2p_media_head_pack(s.audioReqId, m.aTimeStamp, ext.data(), head);
        return 0;
    }
    if (m.keyFrame == 1) {
        const auto ch = static_cast<size_t>(m.vChannel >= 0 && m.vChannel < 8 ? m.vChannel : 0);
        const std::array<USHORT_T, 4> ext{1, static_cast<USHORT_T>(ctl.AVInfo.width[ch]),
                                          static_cast<USHORT_T>(ctl.AVInfo.height[ch]),
                                          static_cast<USHORT_T>(ctl.AVInfo.fps[ch])};
        *head_len = p2p_media_head_pack(s.videoReqId, m.vTimeStamp, ext.data(), head);
    } else {
        *head_len = p2p_media_head_pack(s.videoReqId, m.vTimeStamp, nullptr, head);
    }
    return 0;
}

INT_T __p2p_send_rtp_data(INT_T index, INT_T channel)
{
    if (!session_index_ok(index) || (channel != 1 && channel != 2)) {
        PR_ERR("input errorclient[%d]channel[%d]", index, channel);
        return -2;
    }
    return send_record(slot_of(index), channel);
}

namespace
{

// Whether `records` records of up to len bytes may be written on the
// channel now: 0 with *handle set, 1 when video is not wanted (nothing to
// write), else the write's result. The loop never waits; another writer
// waits while the queue is over its bound.
INT_T record_room(P2P_SESSION_S& s, INT_T channel, UINT_T len, UINT_T records, INT_T* handle)
{
    P2P_MEDIA_STATE_S& m = s.media;
    const TRANSFER_DATA_CALLS_S* calls = transfer_data_calls();
    for (UINT_T waits = 0;; ++waits) {
        {
            std::lock_guard<std::mutex> lock(s.cmutex);
            if ((s.cmd & (P2P_VIDEO | P2P_PB_VIDEO)) == 0) {
                return 1;
            }
            if (m.torn) {
                return P2P_SESSION_GONE;
            }
            *handle = s.session;
            if (m.loop_writer) {
                // The queue drains on the loop itself.
                const int room = calls->send_room(*handle, channel, static_cast<int>(len));
                if (room < 0) {
                    return room == P2P_SESSION_GONE ? P2P_SESSION_GONE : -1;
                }
                return static_cast<UINT_T>(room) < records ? P2P_NO_ROOM : 0;
            }
            uint32_t used = 0;
            uint32_t recv_used = 0;
            if (calls->check_buffer(*handle, channel, &used, &recv_used) != 0) {
                PR_ERR("Check_Buffer failed session[%d]", *handle);
                return -1;
            }
            if (used <= static_cast<uint32_t>(P2P_QUEUE_LIMIT)) {
                return 0;
            }
            if (waits % 100 == 0) {
                PR_DEBUG("Check_Buffer not enough buffer_size[%u] len[%u] session[%d] channel[%d]", used, len,
                         *handle, channel);
            }
        }
        transfer_media_sleep_ms(20);
    }
}

// One record written whole after record_room: 0, the engine's error, or
// P2P_SESSION_GONE once part of it went out.
INT_T write_record(P2P_SESSION_S& s, INT_T handle, INT_T channel, const BYTE_T* buf, UINT_T len)
{
    // No time-out: the record is taken whole or the channel has closed. The
    // loop's room was checked, and only the loop frees it meanwhile.
    const INT_T rc = transfer_data_calls()->send_data(handle, channel, buf, static_cast<int>(len),
                                                      s.media.loop_writer ? 0 : -1);
    if (rc == static_cast<INT_T>(len)) {
        return 0;
    }
    PR_ERR("Write data failed [%d][%u]", rc, len);
    if (rc < 0) {
        return rc;
    }
    // Part of a record went out: whatever followed would be read as its rest.
    s.media.torn = true;
    return P2P_SESSION_GONE;
}

// Writes the slot's filled output buffer of channel 1 or 2, as __p2p_send_rtp_data.
INT_T send_record(P2P_SESSION_S& s, INT_T channel)
{
    const P2P_MEDIA_STATE_S& m = s.media;
    const BYTE_T* buf = channel == 1 ? s.pVideoRtpBuff.get() : s.pAudioRtpBuff.get();
    const UINT_T len = channel == 1 ? m.videoRtpLen : m.audioRtpLen;
    INT_T handle = 0;
    const INT_T rc = record_room(s, channel, len, 1, &handle);
    if (rc != 0) {
        return rc == 1 ? 0 : rc;
    }
    return write_record(s, handle, channel, buf, len);
}

// The loop's write of a frame's packed records: all of them, or none while
// the queue lacks room for all (P2P_NO_ROOM).
INT_T hand_staged(P2P_SESSION_S& s, const P2P_STAGED_RECORDS_S& staged, UINT_T* done)
{
    const auto n = static_cast<UINT_T>(staged.ends.size());
    INT_T handle = 0;
    const INT_T rc = record_room(s, 1, staged.longest, n, &handle);
    if (rc != 0) {
        return rc == 1 ? 0 : rc;
    }
    UINT_T begin = 0;
    for (const UINT_T end : staged.ends) {
        const INT_T w = write_record(s, handle, 1, staged.bytes.data() + begin, end - begin);
        if (w != 0) {
            return w;
        }
        ++*done;
        begin = end;
    }
    return 0;
}

} // namespace

INT_T p2p_send_video_frame(INT_T index, BOOL_T h265, const BYTE_T* data, UINT_T len)
{
    if (!session_index_ok(index) || data == nullptr) {
        PR_ERR("client num [%d]", index);
        return -2;
    }
    if (len > p2p_max_frame()) {
        PR_ERR("frame len too big[%u]", len);
        return -2;
    }
    if (!slot_of(index).pVideoRtpBuff) {
        PR_ERR("session[%d] video buffers not ready", index);
        return -2;
    }
    // The caller's frame stays put while it is sent: packed where it lies.
    return send_nal_units(index, h265, data, len);
}

INT_T p2p_send_live_video(INT_T index, BOOL_T h265, const BYTE_T* frame, UINT_T len,
                          const Ring_Buffer_Node_S* node, P2P_FRAME_CURSOR_S* cursor)
{
    if (!session_index_ok(index) || frame == nullptr || cursor == nullptr) {
        PR_ERR("client num [%d]", index);
        return -2;
    }
    if (!slot_of(index).pVideoRtpBuff) {
        PR_ERR("session[%d] video buffers not ready", index);
        return -2;
    }
    if (!cursor->begun) {
        cursor->begun = true;
        cursor->done = 0;
        cursor->seq = ravu_ipc_pack_video_seq(h265, index);
    } else {
        ravu_ipc_pack_set_video_seq(h265, index, cursor->seq);
    }
    if (node == nullptr || cursor->done != 0) {
        return send_nal_units(index, h265, frame, len, cursor->done, &cursor->done);
    }
    // Read where it lies in the ring: every record is packed and the frame
    // checked once before the first is written, so the channel never takes
    // a record whose frame the writer reused before its last one was read.
    P2P_STAGED_RECORDS_S& staged = p2p_ctl().pass_video;
    staged.bytes.clear();
    staged.ends.clear();
    staged.longest = 0;
    staged.bytes.reserve(len + len / 8 + P2P_RTP_BUF_LEN);
    INT_T rc = send_nal_units(index, h265, frame, len, 0, nullptr, &staged);
    if (rc == 0 && ravu_ipc_ring_buffer_frame_intact(node) != 0) {
        rc = P2P_FRAME_LATE;
    }
    if (rc == 0) {
        rc = hand_staged(slot_of(index), staged, &cursor->done);
    }
    if (rc != 0 && cursor->done == 0) {
        ravu_ipc_pack_set_video_seq(h265, index, cursor->seq); // nothing went out: the numbers are free again
    }
    return rc;
}

INT_T __p2p_pack_h264_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T index)
{
    return send_locked(index, FALSE, data, len);
}

INT_T __p2p_pack_h265_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T index)
{
    return send_locked(index, TRUE, data, len);
}

INT_T __p2p_pack_g711_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T codec, INT_T index)
{
    if (data == nullptr || !session_index_ok(index)) {
        PR_ERR("data[%p] client num [%d]", static_cast<const void*>(data), index);
        return -2;
    }
    if (len > static_cast<UINT_T>(P2P_PCM_MAX)) {
        PR_ERR("data too big %u", len);
        return -2;
    }
    std::lock_guard<std::recursive_mutex> lock(slot_of(index).media.send_lock);
    if (!audio_ready(index)) {
        return -2;
    }
    const UINT64_T pts = slot_of(index).media.aPts;
    const INT_T rc = send_audio_packet(index, [&](BYTE_T* out, INT_T* rtp_len) {
        return ravu_ipc_pack_pcm_rtp(data, static_cast<int>(len), codec, rtp_len, out, pts, index);
    });
    if (rc == -1) {
        PR_ERR("ravu_ipc_pack_pcm_rtp failed");
    }
    return rc;
}

INT_T __p2p_pack_aac_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T index)
{
    if (data == nullptr || !session_index_ok(index)) {
        PR_ERR("data[%p] client num [%d]", static_cast<const void*>(data), index);
        return -2;
    }
    std::lock_guard<std::recursive_mutex> lock(slot_of(index).media.send_lock);
    if (!audio_ready(index)) {
        return -2;
    }
    INT_T last = 0;
    each_aac_frame(data, len, [&](const BYTE_T* raw, UINT_T payload) {
        last = send_audio_packet(index, [&](BYTE_T* out, INT_T* rtp_len) {
            return ravu_ipc_pack_aac_rtp(raw, static_cast<int>(payload), rtp_len, out, index);
        });
    });
    return last;
}

UINT_T p2p_audio_records(const BYTE_T* data, UINT_T len, INT_T codec)
{
    if (codec != kAacWireCodec) {
        return 1;
    }
    UINT_T n = 0;
    each_aac_frame(data, len, [&n](const BYTE_T*, UINT_T) { ++n; });
    return n;
}
