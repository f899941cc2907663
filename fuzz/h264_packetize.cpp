// links: rtc
// Frames handed to the engine are cut into pool blocks: whatever the bytes,
// the NAL finder stays inside the frame and a failed frame gives every block
// back to the pool.
#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/rtp/h264_packetizer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* pos = bytes.data();
    const uint8_t* end = bytes.data() + bytes.size();
    while (pos < end) {
        const uint8_t* payload = nullptr;
        const uint8_t* payload_end = nullptr;
        uint8_t header = 0;
        if (ravu_p2p_h264_packetize_find_next_nal_unit(pos, end, &payload, &payload_end, &header) != 0) {
            break;
        }
        if (payload > payload_end || payload_end > end) {
            std::abort();
        }
        pos = payload_end;
    }
    constexpr uint32_t kBlocks = 8;
    ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(kBlocks, 1500);
    ravu_p2p_rtc_frame_t frame{
        bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), 0, 0, 1};
    ravu_p2p_rtc_packetized_frame* f = ravu_p2p_rtc_packetized_frame_create(pool, &frame);
    if (f == nullptr && ravu_p2p_memory_pool_get_free_number(pool) != kBlocks) {
        std::abort();
    }
    ravu_p2p_rtc_packetized_frame_destroy(nullptr, f);
    if (ravu_p2p_memory_pool_get_free_number(pool) != kBlocks) {
        std::abort();
    }
    ravu_p2p_memory_pool_destroy(pool);
    return 0;
}
