#include "rtc/rtp/h264_packetizer.h"

#include "base/util/annexb_scan.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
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

// Pool blocks taken in batches, one lock for the packets of many pieces:
// each batch as many as the bytes left in the frame can fill, the unused ones
// returned at the end of the frame.
class BlockBatch
{
public:
    explicit BlockBatch(ravu_p2p_memory_pool* pool) : pool_(pool) {}
    BlockBatch(const BlockBatch&) = delete;
    BlockBatch& operator=(const BlockBatch&) = delete;
    ~BlockBatch()
    {
        if (used_ < taken_) {
            ravu_p2p_memory_pool_free_n(blocks_.data() + used_, taken_ - used_);
        }
    }

    // A block for a packet whose payload starts at from; null when the pool
    // has none (logged).
    void* take(const uint8_t* from, const uint8_t* end)
    {
        if (used_ == taken_) {
            const auto left = static_cast<uint32_t>((end - from) / RAVU_P2P_H264_MAX_PIECE + 1);
            used_ = 0;
            taken_ =
                ravu_p2p_memory_pool_allocate_n(pool_, left < kMaxPieces ? left : kMaxPieces, blocks_.data());
            if (taken_ == 0) {
                // Fewer free than the bytes could fill: one at a time.
                void* block = ravu_p2p_memory_pool_allocate(pool_);
                if (block == nullptr) {
                    ravu_p2p_log_error("packetize nal failed: allocate memory\n");
                }
                return block;
            }
        }
        return blocks_[used_++];
    }

private:
    ravu_p2p_memory_pool* pool_;
    std::array<void*, kMaxPieces> blocks_; // filled by the pool before use
    uint32_t taken_ = 0;
    uint32_t used_ = 0;
};

// The library's copy: told that n is at most one piece, the compiler copies
// inline eight bytes a step, at about half its speed for pieces this long.
void move_piece(uint8_t* to, const uint8_t* from, uint32_t n)
{
    asm("" : "+r"(n));
    std::memmove(to, from, n);
}

// Packs the unit with this header whose payload begins at payload; each piece
// is copied into its packet and searched for the next start code in one pass.
// A unit that ends within its first piece becomes a one-NAL STAP-A, moved two
// bytes on; a longer one FU-A pieces. *unit_end is where the payload ended.
int packetize_unit(ravu_p2p_memory_pool* pool, BlockBatch& batch, uint8_t header, const uint8_t* payload,
                   const uint8_t* end, LIST_HEAD* packets, const uint8_t** unit_end)
{
    const uint32_t capacity = ravu_p2p_memory_pool_get_block_size(pool);
    const uint32_t room =
        capacity > RAVU_P2P_RTC_PACKET_RECORD + 12 ? capacity - RAVU_P2P_RTC_PACKET_RECORD - 12 : 0;
    if (room < kStapOverhead) {
        return -1;
    }
    const auto frame_left = static_cast<uint32_t>(end - payload);
    uint32_t n = room - kFuOverhead < RAVU_P2P_H264_MAX_PIECE ? room - kFuOverhead : RAVU_P2P_H264_MAX_PIECE;
    n = frame_left < n ? frame_left : n;
    auto* pkt = static_cast<ravu_p2p_rtc_rtp_packet*>(batch.take(payload, end));
    if (pkt == nullptr) {
        return -1;
    }
    uint8_t* out = ravu_p2p_rtc_packet_header(pkt) + 12;
    bool code_next = false;
    auto piece =
        static_cast<uint32_t>(ravu_copy_to_start_code(out + kFuOverhead, payload, n, end, &code_next));
    if (piece < n || code_next || n == frame_left) {
        if (piece + kStapOverhead > room) {
            ravu_p2p_memory_pool_free(pkt);
            return -1;
        }
        if (piece > 0) {
            move_piece(out + kStapOverhead, out + kFuOverhead, piece);
        }
        out[0] = static_cast<uint8_t>((header & 0xE0) | kStapA);
        ravu_rtc_put_be16(out + 1, static_cast<uint16_t>(piece + 1));
        out[3] = header;
        init_packet(pkt, capacity, piece + kStapOverhead, packets);
        *unit_end = payload + piece;
        return 1;
    }
    if (n < RAVU_P2P_H264_MAX_PIECE) {
        // Longer than the block's room takes, whichever way it is packed.
        ravu_p2p_memory_pool_free(pkt);
        return -1;
    }
    int made = 0;
    uint32_t off = 0;
    for (;;) {
        const bool last = off > 0 && (piece < n || code_next || off + n == frame_left);
        out[0] = static_cast<uint8_t>((header & 0xE0) + kFuA);
        out[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | (header & 0x1F));
        init_packet(pkt, capacity, piece + kFuOverhead, packets);
        ++made;
        off += piece;
        if (last) {
            break;
        }
        pkt = static_cast<ravu_p2p_rtc_rtp_packet*>(batch.take(payload + off, end));
        if (pkt == nullptr) {
            return -1;
        }
        out = ravu_p2p_rtc_packet_header(pkt) + 12;
        n = frame_left - off < RAVU_P2P_H264_MAX_PIECE ? frame_left - off : RAVU_P2P_H264_MAX_PIECE;
        piece = static_cast<uint32_t>(
            ravu_copy_to_start_code(out + kFuOverhead, payload + off, n, end, &code_next));
    }
    *unit_end = payload + off;
    return made;
}

} // namespace

int ravu_p2p_h264_packetize_find_next_nal_unit(const uint8_t* start, const uint8_t* end,
                                               const uint8_t** payload, const uint8_t** payload_end,
                                               uint8_t* header)
{
    const uint8_t* sc = ravu_find_start_code(start, end);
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
    const uint8_t* next = ravu_find_start_code(hdr + 1, end);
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
    BlockBatch batch(pool);
    const uint8_t* pos = data;
    const uint8_t* end = data + len;
    int total = 0;
    while (pos < end) {
        // Where the last unit ended a start code begins, unless bytes before
        // the first code lie there.
        const uint8_t* sc = ravu_find_start_code(pos, end);
        if (sc == nullptr || sc + 3 >= end) {
            ravu_p2p_log_error("h264 packetize failed: find next nal unit failed\n");
            return -1;
        }
        const uint8_t header = sc[3];
        const int made = packetize_unit(pool, batch, header, sc + 4, end, packets, &pos);
        if (made < 0) {
            ravu_p2p_log_error("h264 packetize failed: packetize nal failed\n");
            return -1;
        }
        total += made;
    }
    return total;
}
