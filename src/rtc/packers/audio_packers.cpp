/*
 * Packs and unpacks audio RTP packets in caller buffers. G.711/PCM payloads follow a plain 12-byte
 * header; raw AAC frames follow that header plus a 16-bit AU-headers-length and one AU header. The
 * packers take per-client counters from the shared block, so the client index is checked first.
 * Also reads and writes 7-byte ADTS headers.
 */
#include "base/log/log.h"
#include "rtc/packers/packer_state.h"
#include "rtc/packers/rtp_packers.h"
#include "rtc/rtp/wire_bytes.h"

#include <cstring>

namespace
{

constexpr uint32_t kAudioSsrc = 11;
constexpr int kPtAac = 97;
constexpr int kAacHeader = 16; // RTP header, AU-headers-length, one AU header

int pcm_pt(int mode)
{
    switch (mode) {
    case 133:
        return 0; // G.711 u-law
    case 134:
        return 8; // G.711 A-law
    default:
        return 99;
    }
}

} // namespace

int ravu_ipc_pack_pcm_rtp(const uint8_t* pcm, int pcm_len, int mode, int* rtp_len, uint8_t* out, uint64_t pts,
                          int client)
{
    if (pcm == nullptr || rtp_len == nullptr || out == nullptr) {
        PR_ERR("input param error");
        return -2;
    }
    if (!ravu_packer_client_ok(client)) {
        return -1;
    }
    // The counter advances before it is written, so a client's first PCM packet carries sequence
    // 1.
    uint16_t& seq = ravu_packer_counters().pcm_seq[static_cast<size_t>(client)];
    ravu_packer_write_header(out, false, pcm_pt(mode), ++seq, static_cast<uint32_t>(pts), kAudioSsrc);
    // A negative or oversized length still writes the header and advances the counter, but reports
    // rtp_len 0 and returns 0.
    if (pcm_len >= 0 && pcm_len <= RAVU_PACK_PCM_MAX) {
        std::memcpy(out + 12, pcm, static_cast<size_t>(pcm_len));
        *rtp_len = pcm_len + 12;
    } else {
        *rtp_len = 0;
    }
    return 0;
}

int ravu_ipc_unpack_pcm_rtp(const uint8_t* rtp, int rtp_len, uint8_t* pcm, int* pcm_len, int pcm_size)
{
    if (rtp == nullptr || pcm == nullptr || pcm_len == nullptr) {
        PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(rtp), static_cast<void*>(pcm),
               static_cast<void*>(pcm_len));
        return -2;
    }
    // Everything after the first 12 bytes is taken as payload; a 172-byte packet yields 160 bytes.
    if (rtp_len < 12 || rtp_len - 12 > pcm_size) {
        PR_ERR("unpack pcm: length %d for room %d", rtp_len, pcm_size);
        return -2;
    }
    std::memcpy(pcm, rtp + 12, static_cast<size_t>(rtp_len - 12));
    *pcm_len = rtp_len - 12;
    return 0;
}

int ravu_ipc_pack_aac_rtp(const uint8_t* aac, int aac_len, int* rtp_len, uint8_t* out, int client)
{
    if (aac == nullptr || rtp_len == nullptr || out == nullptr) {
        PR_ERR("input param error");
        return -2;
    }
    if (!ravu_packer_client_ok(client)) {
        return -1;
    }
    RavuPackerCounters& counters = ravu_packer_counters();
    // The header gets the low 16 bits of this 32-bit counter as its sequence. The frame counter
    // goes in the SSRC field, and the timestamp is 0.
    uint32_t& packets = counters.aac_seq[static_cast<size_t>(client)];
    uint32_t& frames = counters.aac_frames[static_cast<size_t>(client)];
    // The AAC counters go out before they advance (the first packet carries 0).
    ravu_packer_write_header(out, true, kPtAac, static_cast<uint16_t>(packets), 0, frames);
    ++packets;
    ++frames;
    out[12] = 0x00;
    out[13] = 0x10; // AU-headers-length: 16 bits
    const auto size = static_cast<unsigned>(aac_len);
    // The AU header holds the size in its top 13 bits and index 0 in its low 3, so 300 bytes give
    // 0x09 0x60.
    out[14] = static_cast<uint8_t>(size >> 5);
    out[15] = static_cast<uint8_t>((size << 3) & 0xFF);
    if (aac_len >= 0 && aac_len <= RAVU_PACK_AAC_MAX) {
        std::memcpy(out + kAacHeader, aac, static_cast<size_t>(aac_len));
        *rtp_len = aac_len + kAacHeader;
    } else {
        *rtp_len = 0;
    }
    PR_DEBUG("rtp_len [%d] ", *rtp_len);
    return 0;
}

int ravu_ipc_unpack_aac_rtp(const uint8_t* rtp, int rtp_len, uint8_t* aac, int* aac_len, int aac_size)
{
    if (rtp == nullptr || aac == nullptr || aac_len == nullptr) {
        PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(rtp), static_cast<void*>(aac),
               static_cast<void*>(aac_len));
        return -2;
    }
    if (rtp_len < kAacHeader) {
        PR_ERR("data error [%d][%d][%d]", rtp_len, -1, -1);
        return -1;
    }
    // The size is read back from the AU header: 0x0960 >> 3 = 300, so the packet must then be
    // exactly 316 bytes.
    const int size = ravu_rtc_get_be16(rtp + 14) >> 3;
    if (rtp_len != size + kAacHeader) {
        PR_ERR("data error [%d][%d][%d]", rtp_len, size, rtp[12]);
        return -1;
    }
    if (size > aac_size) {
        PR_ERR("unpack aac: %d bytes do not fit %d", size, aac_size);
        return -2;
    }
    std::memcpy(aac, rtp + kAacHeader, static_cast<size_t>(size));
    *aac_len = size;
    return 0;
}

int ravu_ipc_parse_adts_header(const uint8_t* buf, ADTS_HEADER* adts)
{
    if (buf == nullptr || adts == nullptr) {
        PR_ERR("input param error[%p][%p]", static_cast<const void*>(buf), static_cast<void*>(adts));
        return -2;
    }
    // Cleared first, so a buffer without the 0xFFF sync word leaves every field zero.
    std::memset(adts, 0, sizeof(*adts));
    if (buf[0] != 0xFF || (buf[1] & 0xF0) != 0xF0) {
        PR_ERR("not aac data");
        return -1;
    }
    adts->syncword = (uint32_t{buf[0]} << 4) | (buf[1] >> 4);
    adts->id = (buf[1] >> 3) & 0x01;
    adts->layer = (buf[1] >> 1) & 0x03;
    adts->protection_absent = buf[1] & 0x01;
    adts->profile = (buf[2] >> 6) & 0x03;
    adts->sf_index = (buf[2] >> 2) & 0x0F;
    adts->private_bit = (buf[2] >> 1) & 0x01;
    adts->channel_configuration = ((buf[2] & 0x01) << 2) | ((buf[3] >> 6) & 0x03);
    adts->original = (buf[3] >> 5) & 0x01;
    adts->home = (buf[3] >> 4) & 0x01;
    adts->copyright_identification_bit = (buf[3] >> 3) & 0x01;
    adts->copyright_identification_start = (buf[3] >> 2) & 0x01;
    // The 13-bit frame length spans the low 2 bits of byte 3, all of byte 4 and the top 3 bits of
    // byte 5.
    adts->aac_frame_length = ((uint32_t{buf[3]} & 0x03) << 11) | (uint32_t{buf[4]} << 3) | (buf[5] >> 5);
    adts->adts_buffer_fullness = ((uint32_t{buf[5]} & 0x1F) << 6) | (buf[6] >> 2);
    adts->no_raw_data_blocks_in_frame = buf[6] & 0x03;
    return 0;
}

int ravu_ipc_comb_adts_header(int profile, int sf, int channels, int aac_len, uint8_t* out)
{
    if (aac_len <= 6 || out == nullptr) {
        PR_ERR("input param error[%d][%p]", aac_len, static_cast<void*>(out));
        return -2;
    }
    std::memset(out, 0, 60);
    out[0] = 0xFF;
    // 0xF9 sets the sync word's last four bits, id 1, layer 0 and protection_absent 1, so no CRC
    // follows.
    out[1] = 0xF9;
    out[2] = static_cast<uint8_t>((profile << 6) | (sf << 2) | (channels >> 2));
    out[3] = static_cast<uint8_t>((channels << 6) | (aac_len >> 11));
    out[4] = static_cast<uint8_t>(aac_len >> 3);
    // Example: aac_len 307 (0x133) puts 0 in byte 3's length bits, 0x26 in byte 4 and 0x7F in byte
    // 5. The 0x1F here and byte 6's 0xFC give buffer fullness 0x7FF and zero raw blocks.
    out[5] = static_cast<uint8_t>((aac_len << 5) | 0x1F);
    out[6] = 0xFC;
    return 0;
}
