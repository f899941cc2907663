// The packers' one control block: per-client packet counters.
#pragma once

#include "rtc/packers/rtp_packers.h"
#include "rtc/rtp/wire_bytes.h"

#include <array>
#include <cstdint>

struct RavuPackerCounters {
    std::array<uint16_t, RAVU_PACK_MAX_CLIENTS> h264_seq;
    std::array<uint16_t, RAVU_PACK_MAX_CLIENTS> h265_seq;
    std::array<uint16_t, RAVU_PACK_MAX_CLIENTS> pcm_seq;
    std::array<uint32_t, RAVU_PACK_MAX_CLIENTS> aac_seq;
    std::array<uint32_t, RAVU_PACK_MAX_CLIENTS> aac_frames;
};

RavuPackerCounters& ravu_packer_counters();

// False (logged "input param error") for a client index outside the counters.
bool ravu_packer_client_ok(int client);

// The marker, type and sequence of a header already written: what changes
// from one packet of a frame to the next.
inline void ravu_packer_patch_header(uint8_t* out, bool marker, int pt, uint16_t seq)
{
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    ravu_rtc_put_be16(out + 2, seq);
}

// The 12-byte header: version 2 in byte 0 (padding, extension and CSRC bits
// left as the caller keeps them), marker and type, sequence, timestamp, SSRC.
// Inline: it is written for every packet.
inline void ravu_packer_write_header(uint8_t* out, bool marker, int pt, uint16_t seq, uint32_t ts,
                                     uint32_t ssrc)
{
    out[0] = static_cast<uint8_t>((out[0] | 0x80) & ~0x40);
    ravu_packer_patch_header(out, marker, pt, seq);
    ravu_rtc_put_be32(out + 4, ts);
    ravu_rtc_put_be32(out + 8, ssrc);
}
