#include "base/log/log.h"
#include "base/util/annexb_scan.h"
#include "rtc/packers/packer_state.h"
#include "rtc/packers/rtp_packers.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr int kPtH264 = 96;
constexpr int kPtH265 = 95;
constexpr uint32_t kVideoSsrc = 10;
constexpr uint8_t kFuAType = 28;
constexpr uint8_t kH265Fu = 49;

// The codec-specific part of a fragmenting packer, known at compile time so
// the per-packet steps are inlined rather than called through pointers.
struct H264 {
    static constexpr int pt = kPtH264;
    static constexpr int nal_header_len = 1; // bytes of NAL header before the fragmented payload
    static constexpr int fu_header_len = 2;  // bytes written before the piece
    static uint16_t& seq(int client) { return ravu_packer_counters().h264_seq[static_cast<size_t>(client)]; }
    static void fu_header(const uint8_t* nal, uint8_t* out, uint8_t edge_bits)
    {
        out[0] = static_cast<uint8_t>((nal[0] & 0xE0) | kFuAType);
        out[1] = static_cast<uint8_t>(edge_bits | (nal[0] & 0x1F));
    }
};

struct H265 {
    static constexpr int pt = kPtH265;
    static constexpr int nal_header_len = 2;
    static constexpr int fu_header_len = 3;
    static uint16_t& seq(int client) { return ravu_packer_counters().h265_seq[static_cast<size_t>(client)]; }
    static void fu_header(const uint8_t* nal, uint8_t* out, uint8_t edge_bits)
    {
        out[0] = static_cast<uint8_t>((nal[0] & 0x81) | (kH265Fu << 1));
        out[1] = nal[1];
        out[2] = static_cast<uint8_t>(edge_bits | ((nal[0] >> 1) & 0x3F));
    }
};

template <typename Codec>
int pack_video(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len, uint64_t pts,
               int client)
{
    if (nalu == nullptr || nalu->buf == nullptr || out == nullptr || out_len == nullptr) {
        PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(nalu), static_cast<void*>(out),
               static_cast<void*>(out_len));
        return -1;
    }
    if (!ravu_packer_client_ok(client)) {
        return -1;
    }
    if (split > SPLIT_TAIL) {
        PR_ERR("param error[%d][%d]", offset, static_cast<int>(split));
        return 0;
    }
    if (offset != 0 && (split == SPLIT_NO || split == SPLIT_HEAD)) {
        PR_ERR("param error[%d][%d]", offset, static_cast<int>(split));
        return -1;
    }
    const int len = static_cast<int>(nalu->len);
    if (len <= Codec::nal_header_len) {
        PR_ERR("nalu len error [%d]", len);
        return -1;
    }
    const uint8_t* nal = nalu->buf;
    const auto ts = static_cast<uint32_t>(pts);
    if (split == SPLIT_NO) {
        ravu_packer_write_header(out, true, Codec::pt, ++Codec::seq(client), ts, kVideoSsrc);
        std::memcpy(out + 12, nal, static_cast<size_t>(len));
        *out_len = len + 12;
        return 0;
    }
    // A fragment's piece starts after the NAL header at offset; head and
    // middle carry a full piece, the tail the rest (empty when the head took
    // it all). Nothing is read past the NAL unit.
    const int from = offset + Codec::nal_header_len;
    const int piece = split == SPLIT_TAIL ? len - from : RAVU_PACK_FRAGMENT;
    if (offset < 0 || piece < 0 || from + piece > len) {
        PR_ERR("param error[%d][%d]", offset, static_cast<int>(split));
        return -1;
    }
    const uint8_t edge = split == SPLIT_HEAD ? 0x80 : (split == SPLIT_TAIL ? 0x40 : 0);
    ravu_packer_write_header(out, split == SPLIT_TAIL, Codec::pt, ++Codec::seq(client), ts, kVideoSsrc);
    Codec::fu_header(nal, out + 12, edge);
    std::memcpy(out + 12 + Codec::fu_header_len, nal + from, static_cast<size_t>(piece));
    *out_len = 12 + Codec::fu_header_len + piece;
    return 0;
}

// Copies up to n bytes of a unit from src, stopping where the next unit's
// start code begins; *ends tells whether the unit ends after the bytes
// copied. A code in the frame's last four bytes starts no unit: the unit
// runs on to the frame's end.
size_t copy_unit_piece(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* end, bool* ends)
{
    bool code_next = false;
    size_t copied = ravu_copy_to_start_code(dst, src, n, end, &code_next);
    if (copied < n || code_next) {
        if (end - (src + copied) >= 5) {
            *ends = true;
            return copied;
        }
        std::memcpy(dst + copied, src + copied, n - copied);
        copied = n;
    }
    *ends = src + n == end;
    return copied;
}

// One frame's packets in turn in one buffer, each handed to the sink. The
// header is written once; each packet patches its marker and sequence.
template <typename Codec> struct FramePacking {
    uint8_t* out;
    uint16_t& seq;
    RAVU_PACK_SINK_F sink;
    void* ctx;

    FramePacking(uint8_t* buf, uint32_t ts, int client, RAVU_PACK_SINK_F to, void* to_ctx)
        : out(buf), seq(Codec::seq(client)), sink(to), ctx(to_ctx)
    {
        out[0] = 0;
        ravu_packer_write_header(out, false, Codec::pt, 0, ts, kVideoSsrc);
    }

    // The packet of payload bytes already at out + 12 (after the fragment
    // header when nal is given, which it is written from).
    int emit(const uint8_t* nal, NAL_SPLIT_E split, size_t payload) const
    {
        ravu_packer_patch_header(out, split == SPLIT_NO || split == SPLIT_TAIL, Codec::pt, ++seq);
        size_t len = 12 + payload;
        if (split != SPLIT_NO) {
            const uint8_t edge = split == SPLIT_HEAD ? 0x80 : (split == SPLIT_TAIL ? 0x40 : 0);
            Codec::fu_header(nal, out + 12, edge);
            len += static_cast<size_t>(Codec::fu_header_len);
        }
        return sink(ctx, static_cast<int>(len));
    }
};

// Where the tail of a fragmented unit with this payload length starts: after
// as many whole pieces as the unit length less one needs, less one, and never
// before the second piece.
template <typename Codec> size_t tail_offset(size_t payload)
{
    const size_t units = payload + static_cast<size_t>(Codec::nal_header_len) - 1;
    const size_t pieces = (units + RAVU_PACK_FRAGMENT - 1) / RAVU_PACK_FRAGMENT;
    return RAVU_PACK_FRAGMENT * (pieces > 1 ? pieces - 1 : 1);
}

// Packs the unit whose header is at nal: whole when it ends within a piece
// (moved one byte back, over the room left for a fragment header), else in
// fragments. *next is where the unit ended.
template <typename Codec>
int pack_unit(const FramePacking<Codec>& p, const uint8_t* nal, const uint8_t* end, const uint8_t** next)
{
    const auto hdr = static_cast<size_t>(Codec::nal_header_len);
    const auto fu = static_cast<size_t>(Codec::fu_header_len);
    const size_t left = static_cast<size_t>(end - nal);
    // The header bytes land where a fragment's piece starts, less their length.
    uint8_t* first = p.out + 12 + fu - hdr;
    bool ended = false;
    const size_t unit = copy_unit_piece(first, nal, std::min(RAVU_PACK_FRAGMENT + hdr, left), end, &ended);
    if (unit == 0) {
        PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
        return -2;
    }
    if (ended && unit <= RAVU_PACK_FRAGMENT) {
        if (unit <= hdr) {
            PR_ERR("nalu len error [%d]", static_cast<int>(unit));
            return -1;
        }
        std::memmove(p.out + 12, first, unit);
        *next = nal + unit;
        return p.emit(nullptr, SPLIT_NO, unit);
    }
    if (unit < RAVU_PACK_FRAGMENT + hdr) {
        PR_ERR("param error[%d][%d]", 0, static_cast<int>(SPLIT_HEAD));
        return -1;
    }
    int rc = p.emit(nal, SPLIT_HEAD, RAVU_PACK_FRAGMENT);
    size_t done = RAVU_PACK_FRAGMENT;
    const uint8_t* payload = nal + hdr;
    uint8_t* piece_at = p.out + 12 + fu;
    while (rc == 0) {
        if (ended) {
            // The last piece was whole: an empty tail follows where the tail falls there.
            if (done != tail_offset<Codec>(done)) {
                PR_ERR("param error[%d][%d]", static_cast<int>(done), static_cast<int>(SPLIT_TAIL));
                return -1;
            }
            rc = p.emit(nal, SPLIT_TAIL, 0);
            break;
        }
        const size_t n =
            std::min(static_cast<size_t>(RAVU_PACK_FRAGMENT), static_cast<size_t>(end - payload) - done);
        const size_t piece = copy_unit_piece(piece_at, payload + done, n, end, &ended);
        if (ended && done == tail_offset<Codec>(done + piece)) {
            rc = p.emit(nal, SPLIT_TAIL, piece);
            done += piece;
            break;
        }
        if (ended && piece != RAVU_PACK_FRAGMENT) {
            PR_ERR("param error[%d][%d]", static_cast<int>(done), static_cast<int>(SPLIT_MID));
            return -1;
        }
        rc = p.emit(nal, SPLIT_MID, piece);
        done += piece;
    }
    *next = payload + done;
    return rc;
}

// Packs each unit of the frame in turn: 0, or a unit's or the sink's
// failure; *any tells whether the frame held a unit.
template <typename Codec>
int pack_units(const FramePacking<Codec>& p, const uint8_t* frame, int len, bool* any)
{
    const uint8_t* pos = frame;
    const uint8_t* end = frame + len;
    // A unit needs its start code and a byte more before the last four bytes.
    while (end - pos >= 5) {
        const uint8_t* code = ravu_find_start_code(pos, end);
        if (code == nullptr) {
            break;
        }
        const uint8_t* start = code > pos && code[-1] == 0 ? code - 1 : code;
        if (end - start < 5) {
            break;
        }
        *any = true;
        const int rc = pack_unit(p, code + 3, end, &pos);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

} // namespace

int ravu_ipc_pack_h264_rtp_pack(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len,
                                uint64_t pts, int client)
{
    return pack_video<H264>(nalu, offset, split, out, out_len, pts, client);
}

int ravu_ipc_pack_h265_rtp_pack(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len,
                                uint64_t pts, int client)
{
    return pack_video<H265>(nalu, offset, split, out, out_len, pts, client);
}

int ravu_ipc_unpack_h264_rtp(const uint8_t* rtp, int len, uint8_t* out, int* out_len, int out_size)
{
    // The NAL header byte after the RTP header must be there too.
    if (rtp == nullptr || out == nullptr || out_len == nullptr || len < 13) {
        PR_ERR("inout param error");
        return -1;
    }
    if (*out_len < 0 || *out_len > out_size) {
        PR_ERR("inout param error");
        return -1;
    }
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    const uint8_t type = rtp[12] & 0x1F;
    const auto room = static_cast<size_t>(out_size - *out_len);
    uint8_t* at = out + *out_len;
    if (type >= 1 && type <= 23) {
        if ((rtp[1] & 0x80) == 0) {
            PR_ERR("rtp data error marker[%d]", rtp[1] >> 7);
            return -1;
        }
        const auto n = static_cast<size_t>(len - 12);
        if (4 + n > room) {
            PR_ERR("unpack h264: %u bytes do not fit %u", static_cast<unsigned>(4 + n),
                   static_cast<unsigned>(room));
            return -2;
        }
        std::memcpy(at, kStart, 4);
        std::memcpy(at + 4, rtp + 12, n);
        *out_len += static_cast<int>(4 + n);
        return 0;
    }
    if (type != kFuAType || len < 14) {
        PR_ERR("unpack h264: nal type %u not supported", unsigned{type});
        return -1;
    }
    const auto n = static_cast<size_t>(len - 14);
    const bool start = (rtp[13] & 0xE0) == 0x80;
    const size_t need = start ? 5 + n : n;
    if (need > room) {
        PR_ERR("unpack h264: %u bytes do not fit %u", static_cast<unsigned>(need),
               static_cast<unsigned>(room));
        return -2;
    }
    if (start) {
        std::memcpy(at, kStart, 4);
        at[4] = static_cast<uint8_t>((rtp[12] & 0xE0) | (rtp[13] & 0x1F));
        at += 5;
    }
    std::memcpy(at, rtp + 14, n);
    *out_len += static_cast<int>(need);
    return 0;
}

int ravu_ipc_pack_video_frame(int h265, const uint8_t* frame, int len, uint8_t* out, uint64_t pts, int client,
                              RAVU_PACK_SINK_F sink, void* ctx)
{
    if (frame == nullptr || len < 0 || out == nullptr || sink == nullptr) {
        PR_ERR("input param error[%p][%d][%p]", static_cast<const void*>(frame), len,
               static_cast<void*>(out));
        return -2;
    }
    if (!ravu_packer_client_ok(client)) {
        return -1;
    }
    const auto ts = static_cast<uint32_t>(pts);
    bool any = false;
    const int rc = h265 != 0 ? pack_units(FramePacking<H265>(out, ts, client, sink, ctx), frame, len, &any)
                             : pack_units(FramePacking<H264>(out, ts, client, sink, ctx), frame, len, &any);
    if (rc == 0 && !any) {
        PR_ERR("video_frame_data not support");
        return -2;
    }
    return rc;
}

uint16_t ravu_ipc_pack_video_seq(int h265, int client)
{
    if (!ravu_packer_client_ok(client)) {
        return 0;
    }
    return h265 != 0 ? H265::seq(client) : H264::seq(client);
}

void ravu_ipc_pack_set_video_seq(int h265, int client, uint16_t seq)
{
    if (!ravu_packer_client_ok(client)) {
        return;
    }
    (h265 != 0 ? H265::seq(client) : H264::seq(client)) = seq;
}
