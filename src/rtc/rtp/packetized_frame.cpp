/*
 * Cuts an H.264 frame into a list of pooled RTP packet records and walks that list for sending.
 * Create packetizes into the frame's own packets list, flags the tail packet as last and points a
 * current cursor at the head. get_current and shift_current_packet then step that cursor one
 * packet at a time until it runs off the end. Destroy and ravu_p2p_rtc_packets_free return every
 * packet to the pool, first handing each one to the frame list's ARQ release when a list is given.
 */
#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/rtp.h"

#include <array>
#include <cstdlib>

namespace
{

// Recovers the packet record from its embedded link node; only valid for nodes that sit in a
// packet's link field.
ravu_p2p_rtc_rtp_packet* packet_of(LIST_HEAD* link)
{
    return ravu_list_entry(link, ravu_p2p_rtc_rtp_packet, link);
}

} // namespace

void ravu_p2p_rtc_packets_free(ravu_p2p_rtc_frame_list* list, LIST_HEAD* packets)
{
    // The whole list goes, so no entry is unlinked on its own: the walk only
    // reads each link before its block is returned.
    std::array<void*, 256> batch; // filled before use
    // Blocks go back to the pool 256 at a time: 600 packets are returned as 256 and 256 inside the
    // walk, then a final 88 after it.
    uint32_t n = 0;
    LIST_HEAD* pos = nullptr;
    LIST_HEAD* next = nullptr;
    ravu_list_for_each_safe(pos, next, packets)
    {
        ravu_p2p_rtc_rtp_packet* pkt = packet_of(pos);
        if (list != nullptr) {
            // A null list skips this step, as the failure path of create does.
            ravu_p2p_rtc_frame_list_arq_release(list, pkt);
        }
        batch[n++] = pkt;
        if (n == batch.size()) {
            ravu_p2p_memory_pool_free_n(batch.data(), n);
            n = 0;
        }
    }
    ravu_p2p_memory_pool_free_n(batch.data(), n);
    // Leaves the head as an empty list rather than pointing at returned blocks.
    INIT_LIST_HEAD(packets);
}

ravu_p2p_rtc_packetized_frame* ravu_p2p_rtc_packetized_frame_create(ravu_p2p_memory_pool* pool,
                                                                    const ravu_p2p_rtc_frame_t* frame)
{
    if (pool == nullptr || frame == nullptr) {
        return nullptr;
    }
    auto* pf =
        static_cast<ravu_p2p_rtc_packetized_frame*>(std::calloc(1, sizeof(ravu_p2p_rtc_packetized_frame)));
    if (pf == nullptr) {
        ravu_p2p_log_error("packetized frame: no memory\n");
        return nullptr;
    }
    INIT_LIST_HEAD(&pf->link);
    INIT_LIST_HEAD(&pf->packets);
    // A negative count is failure; whatever the packetizer left on the list is still freed below.
    const int count = ravu_p2p_h264_packetize(pool, frame->buf, frame->len, &pf->packets);
    if (count < 0) {
        ravu_p2p_log_error("packetize frame failed: h264 packetize failed\n");
        ravu_p2p_rtc_packets_free(nullptr, &pf->packets);
        std::free(pf);
        return nullptr;
    }
    pf->total_packet_number = static_cast<uint32_t>(count);
    pf->frame_type = frame->frame_type;
    pf->len = frame->len;
    pf->timestamp = frame->timestamp;
    // pts is in microseconds, so 2,500,000 gives 2500 ms.
    pf->time_ms = frame->pts / 1000;
    pf->reserved = -1;
    // The send cursor starts at the head; it is null when the frame produced no packets.
    pf->current = ravu_p2p_rtc_packetized_frame_get_first_packet(pf);
    ravu_p2p_rtc_rtp_packet* last = ravu_p2p_rtc_packetized_frame_get_last_packet(pf);
    if (last != nullptr) {
        // Only the tail packet is flagged, so the sender sets the RTP marker once per frame.
        last->last = 1;
    }
    ravu_p2p_log_debug("packetized frame: pts %llu, len %d, type %d, total_packet_number %d\n",
                       static_cast<unsigned long long>(frame->pts), static_cast<int>(frame->len),
                       frame->frame_type, count);
    return pf;
}

void ravu_p2p_rtc_packetized_frame_destroy(ravu_p2p_rtc_frame_list* list,
                                           ravu_p2p_rtc_packetized_frame* frame)
{
    if (frame == nullptr) {
        return;
    }
    ravu_p2p_rtc_packets_free(list, &frame->packets);
    std::free(frame);
}

ravu_p2p_rtc_rtp_packet* ravu_p2p_rtc_packetized_frame_get_first_packet(ravu_p2p_rtc_packetized_frame* frame)
{
    if (frame == nullptr || ravu_list_empty(&frame->packets)) {
        return nullptr;
    }
    return packet_of(frame->packets.next);
}

ravu_p2p_rtc_rtp_packet* ravu_p2p_rtc_packetized_frame_get_last_packet(ravu_p2p_rtc_packetized_frame* frame)
{
    if (frame == nullptr || ravu_list_empty(&frame->packets)) {
        return nullptr;
    }
    return packet_of(frame->packets.prev);
}

ravu_p2p_rtc_rtp_packet*
ravu_p2p_rtc_packetized_frame_get_current_packet(ravu_p2p_rtc_packetized_frame* frame)
{
    return frame == nullptr ? nullptr : frame->current;
}

ravu_p2p_rtc_rtp_packet*
ravu_p2p_rtc_packetized_frame_shift_current_packet(ravu_p2p_rtc_packetized_frame* frame)
{
    if (frame == nullptr || frame->current == nullptr) {
        return nullptr;
    }
    LIST_HEAD* next = frame->current->link.next;
    // Reaching the list head means the cursor passed the last packet; it then stays null, and
    // later shifts keep returning null.
    frame->current = next == &frame->packets ? nullptr : packet_of(next);
    return frame->current;
}
