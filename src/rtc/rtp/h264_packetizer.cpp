#include "rtc/rtp/h264_packetizer.h"

#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/rtp/annexb_scan.h"
#include "rtc/rtp/wire_bytes.h"

#include <array>
#include <cstring>

namespace
{

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint32_t kFuOverhead = 2;   // FU indicator and FU header
constexpr uint32_t kStapOverhead = 4; // STAP-A header, NAL size, NAL header

// Packets in the pool's blocks: the FU-A pieces of a unit are taken together.
constexpr uint32_t kMaxPieces = 256;

void init_packet(ravu_p2p_rtc_rtp_packet* pkt, uint32_t capacity, uint32_t payload_len, LIST_HEAD* packets)
{
    std::memset(pkt, 0, sizeof(*pkt));
    pkt->capacity = capacity;
    pkt->hdr_len = 12;
    pkt->payload_len = payload_len;
    pkt->total_len = pkt->hdr_len + payload_len;
    pkt->nack_budget = RAVU_P2P_RTC_PACKET_NACK_BUDGET;
    ravu_list_add_tail(&pkt->link, packets);
}

ravu_p2p_rtc_rtp_packet* new_packet(ravu_p2p_memory_pool* pool, uint32_t payload_len, LIST_HEAD* packets)
{
    auto* pkt = static_cast<ravu_p2p_rtc_rtp_packet*>(ravu_p2p_memory_pool_allocate(pool));
    if (pkt == nullptr) {
        return nullptr;
    }
    init_packet(pkt, ravu_p2p_memory_pool_get_block_size(pool), payload_len, packets);
    return pkt;
}

bool fits(ravu_p2p_memory_pool* pool, uint32_t payload_len)
{
    return RAVU_P2P_RTC_PACKET_RECORD + 12 + payload_len <= ravu_p2p_memory_pool_get_block_size(pool);
}

// The library's copy: told that n is at most one piece, the compiler copies
// inline eight bytes a step, at about half its speed for pieces this long.
void copy_piece(uint8_t* to, const uint8_t* from, uint32_t n)
{
    asm("" : "+r"(n));
    std::memcpy(to, from, n);
}

int packetize_fua(ravu_p2p_memory_pool* pool, uint8_t header, const uint8_t* payload, uint32_t len,
                  LIST_HEAD* packets)
{
    if (!fits(pool, RAVU_P2P_H264_MAX_PIECE + kFuOverhead)) {
        return -1;
    }
    const uint32_t capacity = ravu_p2p_memory_pool_get_block_size(pool);
    std::array<void*, kMaxPieces> blocks{};
    int made = 0;
    uint32_t off = 0;
    while (off < len) {
        // At most kMaxPieces blocks a batch: one lock for a unit of up to 300 KB.
        const uint32_t left = (len - off + RAVU_P2P_H264_MAX_PIECE - 1) / RAVU_P2P_H264_MAX_PIECE;
        const uint32_t n = left < kMaxPieces ? left : kMaxPieces;
        if (ravu_p2p_memory_pool_allocate_n(pool, n, blocks.data()) != n) {
            ravu_p2p_log_error("packetize nal fua failed: allocate memory\n");
            return -1;
        }
        for (uint32_t i = 0; i < n; ++i, off += RAVU_P2P_H264_MAX_PIECE) {
            const uint32_t piece = len - off < RAVU_P2P_H264_MAX_PIECE ? len - off : RAVU_P2P_H264_MAX_PIECE;
            auto* pkt = static_cast<ravu_p2p_rtc_rtp_packet*>(blocks[i]);
            init_packet(pkt, capacity, piece + kFuOverhead, packets);
            uint8_t* out = ravu_p2p_rtc_packet_payload(pkt);
            out[0] = static_cast<uint8_t>((header & 0xE0) + kFuA);
            out[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (off + piece == len ? 0x40 : 0) |
                                          (header & 0x1F));
            copy_piece(out + kFuOverhead, payload + off, piece);
            ++made;
        }
    }
    return made;
}

int packetize_stapa(ravu_p2p_memory_pool* pool, uint8_t header, const uint8_t* payload, uint32_t len,
                    LIST_HEAD* packets)
{
    if (!fits(pool, len + kStapOverhead)) {
        return -1;
    }
    ravu_p2p_rtc_rtp_packet* pkt = new_packet(pool, len + kStapOverhead, packets);
    if (pkt == nullptr) {
        ravu_p2p_log_error("packetize nal stapa failed: allocate memory\n");
        return -1;
    }
    uint8_t* out = ravu_p2p_rtc_packet_payload(pkt);
    out[0] = static_cast<uint8_t>((header & 0xE0) | kStapA);
    ravu_rtc_put_be16(out + 1, static_cast<uint16_t>(len + 1));
    out[3] = header;
    if (len > 0) {
        copy_piece(out + kStapOverhead, payload, len);
    }
    return 1;
}

} // namespace

int ravu_p2p_h264_packetize_find_next_nal_unit(const uint8_t* start, const uint8_t* end,
                                               const uint8_t** payload, const uint8_t** payload_end,
                                               uint8_t* header)
{
    const uint8_t* sc = ravu_rtc_find_start_code(start, end);
    if (sc == nullptr) {
        ravu_p2p_log_error("find next nal unit failed: can find nal start\n");
        return -1;
    }
    const uint8_t* hdr = sc + 3;
    if (hdr >= end) {
        ravu_p2p_log_error("find next nal unit failed: can find nal header\n");
        return -1;
    }
    *header = *hdr;
    *payload = hdr + 1;
    const uint8_t* next = ravu_rtc_find_start_code(hdr + 1, end);
    if (next == nullptr) {
        *payload_end = end;
    } else {
        // The zero before the next start code belongs to a four-byte code.
        *payload_end = (next > hdr + 1 && next[-1] == 0) ? next - 1 : next;
    }
    return 0;
}

int ravu_p2p_h264_packetize(ravu_p2p_memory_pool* pool, const uint8_t* data, uint32_t len, LIST_HEAD* packets)
{
    if (data == nullptr || len == 0) {
        return 0;
    }
    const uint8_t* pos = data;
    const uint8_t* end = data + len;
    int total = 0;
    while (pos < end) {
        const uint8_t* payload = nullptr;
        const uint8_t* payload_end = nullptr;
        uint8_t header = 0;
        if (ravu_p2p_h264_packetize_find_next_nal_unit(pos, end, &payload, &payload_end, &header) != 0) {
            ravu_p2p_log_error("h264 packetize failed: find next nal unit failed\n");
            return -1;
        }
        const auto nal_len = static_cast<uint32_t>(payload_end - payload);
        const int made = nal_len > RAVU_P2P_H264_MAX_PIECE
                             ? packetize_fua(pool, header, payload, nal_len, packets)
                             : packetize_stapa(pool, header, payload, nal_len, packets);
        if (made < 0) {
            ravu_p2p_log_error("h264 packetize failed: packetize nal failed\n");
            return -1;
        }
        total += made;
        pos = payload_end;
    }
    return total;
}
