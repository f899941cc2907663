#include "base/log/log.h"
#include "rtc/packers/packer_state.h"
#include "rtc/packers/rtp_packers.h"

#include <cstring>

namespace
{

constexpr int kPtH264 = 96;
constexpr int kPtH265 = 95;
constexpr uint32_t kVideoSsrc = 10;
constexpr uint8_t kFuAType = 28;
constexpr uint8_t kH265Fu = 49;

// The codec-specific part of a fragmenting packer.
struct VideoCodec {
    int pt;
    int nal_header_len; // bytes of NAL header before the fragmented payload
    int fu_header_len;  // bytes written before the piece
    uint16_t& (*seq)(int client);
    void (*fu_header)(const uint8_t* nal, uint8_t* out, uint8_t edge_bits);
};

uint16_t& h264_seq(int client)
{
    return ravu_packer_counters().h264_seq[static_cast<size_t>(client)];
}

uint16_t& h265_seq(int client)
{
    return ravu_packer_counters().h265_seq[static_cast<size_t>(client)];
}

void h264_fu(const uint8_t* nal, uint8_t* out, uint8_t edge_bits)
{
    out[0] = static_cast<uint8_t>((nal[0] & 0xE0) | kFuAType);
    out[1] = static_cast<uint8_t>(edge_bits | (nal[0] & 0x1F));
}

void h265_fu(const uint8_t* nal, uint8_t* out, uint8_t edge_bits)
{
    out[0] = static_cast<uint8_t>((nal[0] & 0x81) | (kH265Fu << 1));
    out[1] = nal[1];
    out[2] = static_cast<uint8_t>(edge_bits | ((nal[0] >> 1) & 0x3F));
}

constexpr VideoCodec kH264{kPtH264, 1, 2, h264_seq, h264_fu};
constexpr VideoCodec kH265{kPtH265, 2, 3, h265_seq, h265_fu};

int pack_video(const VideoCodec& codec, const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out,
               int* out_len, uint64_t pts, int client)
{
    if (nalu == nullptr || nalu->buf == nullptr || out == nullptr || out_len == nullptr) {
        PR_ERR("input param error[%p][%p][%p]\n", static_cast<const void*>(nalu), static_cast<void*>(out),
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
    if (len <= codec.nal_header_len) {
        PR_ERR("nalu len error [%d]", len);
        return -1;
    }
    const uint8_t* nal = nalu->buf;
    const auto ts = static_cast<uint32_t>(pts);
    if (split == SPLIT_NO) {
        ravu_packer_write_header(out, true, codec.pt, ++codec.seq(client), ts, kVideoSsrc);
        std::memcpy(out + 12, nal, static_cast<size_t>(len));
        *out_len = len + 12;
        return 0;
    }
    // A fragment's piece starts after the NAL header at offset; head and
    // middle carry a full piece, the tail the rest (empty when the head took
    // it all). Nothing is read past the NAL unit.
    const int from = offset + codec.nal_header_len;
    const int piece = split == SPLIT_TAIL ? len - from : RAVU_PACK_FRAGMENT;
    if (offset < 0 || piece < 0 || from + piece > len) {
        PR_ERR("param error[%d][%d]", offset, static_cast<int>(split));
        return -1;
    }
    const uint8_t edge = split == SPLIT_HEAD ? 0x80 : (split == SPLIT_TAIL ? 0x40 : 0);
    ravu_packer_write_header(out, split == SPLIT_TAIL, codec.pt, ++codec.seq(client), ts, kVideoSsrc);
    codec.fu_header(nal, out + 12, edge);
    std::memcpy(out + 12 + codec.fu_header_len, nal + from, static_cast<size_t>(piece));
    *out_len = 12 + codec.fu_header_len + piece;
    return 0;
}

} // namespace

int ravu_ipc_pack_h264_rtp_pack(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len,
                                uint64_t pts, int client)
{
    return pack_video(kH264, nalu, offset, split, out, out_len, pts, client);
}

int ravu_ipc_pack_h265_rtp_pack(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len,
                                uint64_t pts, int client)
{
    return pack_video(kH265, nalu, offset, split, out, out_len, pts, client);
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
            PR_ERR("rtp data error marker[%d]\n", rtp[1] >> 7);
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
