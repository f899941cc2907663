/*
 * Holds the video list: a mutex-guarded queue of packetized frames with a send cursor (current)
 * marking the next frame to send. Pushing appends and numbers a frame; popping removes the oldest
 * and moves the cursor past it when needed. check_limit trims the oldest frames by age against the
 * newest push and by free packet-pool blocks. A power-of-two ARQ array maps a sequence number,
 * masked, to the packet last stored there, and lookups confirm the stored seq.
 */
#include "rtc/rtp/frame_list.h"

#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/rtp/list_lock.h"

#include <cstdlib>
#include <uv.h>

struct ravu_p2p_rtc_frame_list {
    LIST_HEAD frames;
    ravu_p2p_rtc_packetized_frame* current;
    uv_mutex_t mutex;
    ravu_p2p_memory_pool* packet_pool;
    ravu_p2p_memory_pool* frame_pool; // one 96-byte block per frame slot; kept in reserve
    int closed;
    uint64_t newest_ms;
    uint64_t pushed;
    ravu_p2p_rtc_rtp_packet** arq;
    uint32_t arq_mask;
    uint32_t min_free;
};

namespace
{

constexpr uint32_t kFrameBlock = 96;
constexpr uint32_t kArqMaxPackets = 4096;

ravu_p2p_rtc_packetized_frame* frame_of(LIST_HEAD* link)
{
    return ravu_list_entry(link, ravu_p2p_rtc_packetized_frame, link);
}

// Rounds up to a power of two so seq & mask can index the array. For example, 1000 packets gives
// 1024 entries and mask 1023. Counts below 2 or above 4096 give one slot, mask 0, so every
// sequence number shares it.
uint32_t arq_entries(uint32_t packet_count)
{
    if (packet_count < 2 || packet_count > kArqMaxPackets) {
        return 1;
    }
    uint32_t n = 1;
    while (n < packet_count) {
        n <<= 1;
    }
    return n;
}

ravu_p2p_rtc_packetized_frame* oldest(ravu_p2p_rtc_frame_list* list)
{
    return ravu_list_empty(&list->frames) ? nullptr : frame_of(list->frames.next);
}

ravu_p2p_rtc_packetized_frame* after(ravu_p2p_rtc_frame_list* list, ravu_p2p_rtc_packetized_frame* frame)
{
    LIST_HEAD* next = frame->link.next;
    return next == &list->frames ? nullptr : frame_of(next);
}

// Used by create's failure paths, where the mutex is not yet initialised, so it does not touch the
// mutex.
void free_list(ravu_p2p_rtc_frame_list* list)
{
    ravu_p2p_memory_pool_destroy(list->packet_pool);
    ravu_p2p_memory_pool_destroy(list->frame_pool);
    std::free(list->arq);
    std::free(list);
}

} // namespace

ravu_p2p_rtc_frame_list* ravu_p2p_rtc_frame_list_create(uint32_t frame_count, uint32_t packet_count,
                                                        uint32_t min_free_packets, uint32_t packet_size)
{
    auto* list = static_cast<ravu_p2p_rtc_frame_list*>(std::calloc(1, sizeof(ravu_p2p_rtc_frame_list)));
    if (list == nullptr) {
        ravu_p2p_log_error("frame list: create list failed (malloc)\n");
        return nullptr;
    }
    INIT_LIST_HEAD(&list->frames);
    list->min_free = min_free_packets;
    const uint32_t entries = arq_entries(packet_count);
    list->arq_mask = entries - 1;
    list->arq =
        static_cast<ravu_p2p_rtc_rtp_packet**>(std::calloc(entries, sizeof(ravu_p2p_rtc_rtp_packet*)));
    list->packet_pool = ravu_p2p_memory_pool_create(packet_count, packet_size);
    list->frame_pool = ravu_p2p_memory_pool_create(frame_count, kFrameBlock);
    if (list->arq == nullptr || list->packet_pool == nullptr || list->frame_pool == nullptr) {
        ravu_p2p_log_error("frame list: create pools failed (%u frames, %u packets of %u)\n", frame_count,
                           packet_count, packet_size);
        free_list(list);
        return nullptr;
    }
    // The mutex comes last so every earlier failure can release through free_list alone.
    if (uv_mutex_init(&list->mutex) != 0) {
        ravu_p2p_log_error("frame list: create mutex failed\n");
        free_list(list);
        return nullptr;
    }
    return list;
}

void ravu_p2p_rtc_frame_list_destroy(ravu_p2p_rtc_frame_list* list)
{
    if (list == nullptr) {
        return;
    }
    // Destroying each frame returns its packets to packet_pool before that pool is destroyed.
    while (ravu_p2p_rtc_packetized_frame* f = oldest(list)) {
        ravu_list_del(&f->link);
        ravu_p2p_rtc_packetized_frame_destroy(list, f);
    }
    uv_mutex_destroy(&list->mutex);
    free_list(list);
}

ravu_p2p_memory_pool* ravu_p2p_rtc_frame_list_get_packet_pool(ravu_p2p_rtc_frame_list* list)
{
    return list == nullptr ? nullptr : list->packet_pool;
}

int ravu_p2p_rtc_frame_list_push_back(ravu_p2p_rtc_frame_list* list, ravu_p2p_rtc_packetized_frame* frame)
{
    if (list == nullptr || frame == nullptr) {
        return -1;
    }
    RtcUvLock lock(&list->mutex);
    if (rtc_list_refuses(list)) {
        return -1;
    }
    ravu_list_add_tail(&frame->link, &list->frames);
    // pushed counts every push ever made, so numbers start at 1 and keep rising across pops,
    // truncated to 32 bits.
    frame->number = static_cast<uint32_t>(++list->pushed);
    // The last pushed frame's time is the reference check_limit measures ages against.
    list->newest_ms = frame->time_ms;
    ravu_p2p_log_debug("frame %d: %d ms, %d bytes, %d packets\n", static_cast<int>(frame->number),
                       static_cast<int>(frame->time_ms), static_cast<int>(frame->len),
                       static_cast<int>(frame->total_packet_number));
    // The cursor is null only when the list was empty or shifting ran past the last frame; the new
    // frame then becomes the next to send.
    if (list->current == nullptr) {
        list->current = frame;
    }
    return 0;
}

int ravu_p2p_rtc_frame_list_pop_front(ravu_p2p_rtc_frame_list* list, ravu_p2p_rtc_packetized_frame** frame)
{
    if (list == nullptr || frame == nullptr) {
        return -1;
    }
    RtcUvLock lock(&list->mutex);
    if (rtc_list_refuses(list)) {
        return -1;
    }
    ravu_p2p_rtc_packetized_frame* f = oldest(list);
    if (f != nullptr) {
        // Popping the cursor's frame moves the cursor to the following frame, or null when none is
        // left.
        if (list->current == f) {
            list->current = after(list, f);
        }
        ravu_list_del_init(&f->link);
    }
    *frame = f;
    return 0;
}

ravu_p2p_rtc_packetized_frame* ravu_p2p_rtc_frame_list_get_current_frame(ravu_p2p_rtc_frame_list* list)
{
    if (list == nullptr) {
        return nullptr;
    }
    RtcUvLock lock(&list->mutex);
    return list->current;
}

ravu_p2p_rtc_packetized_frame* ravu_p2p_rtc_frame_list_shift_current_frame(ravu_p2p_rtc_frame_list* list)
{
    if (list == nullptr) {
        return nullptr;
    }
    RtcUvLock lock(&list->mutex);
    if (list->current != nullptr) {
        list->current = after(list, list->current);
    }
    // Once the cursor passes the last frame it stays null until a push sets it again.
    return list->current;
}

void ravu_p2p_rtc_frame_list_check_limit(ravu_p2p_rtc_frame_list* list, uint64_t max_age_ms)
{
    if (list == nullptr) {
        return;
    }
    RtcUvLock lock(&list->mutex);
    while (ravu_p2p_rtc_packetized_frame* f = oldest(list)) {
        // Example: newest 5000 ms, oldest 3900 ms, max_age 1000 gives 1100, so that frame is not
        // young and is dropped.
        const bool young = list->newest_ms - f->time_ms < max_age_ms;
        // Trimming stops only when the oldest frame is young and the pool has at least min_free
        // free blocks. Otherwise, frames keep being dropped even if they are young.
        if (young && ravu_p2p_memory_pool_get_free_number(list->packet_pool) >= list->min_free) {
            break;
        }
        ravu_list_del(&f->link);
        if (list->current == f) {
            // Only the oldest frame is removed, so the new oldest is the frame that followed the
            // cursor.
            list->current = oldest(list);
        }
        ravu_p2p_rtc_packetized_frame_destroy(list, f);
    }
}

void ravu_p2p_rtc_frame_list_close(ravu_p2p_rtc_frame_list* list)
{
    rtc_list_close(list);
}

int ravu_p2p_rtc_frame_list_get_status(ravu_p2p_rtc_frame_list* list)
{
    return rtc_list_status(list);
}

int ravu_p2p_rtc_frame_list_arq_set_packet(ravu_p2p_rtc_frame_list* list, uint32_t seq,
                                           ravu_p2p_rtc_rtp_packet* pkt)
{
    if (list == nullptr || pkt == nullptr) {
        return -1;
    }
    // The store happens without the mutex. It overwrites any packet already in the slot: with 1024
    // entries, seq 5 and seq 1029 share slot 5.
    list->arq[seq & list->arq_mask] = pkt;
    return 0;
}

void ravu_p2p_rtc_frame_list_arq_release(ravu_p2p_rtc_frame_list* list, const ravu_p2p_rtc_rtp_packet* pkt)
{
    ravu_p2p_rtc_rtp_packet*& slot = list->arq[pkt->seq & list->arq_mask];
    // The slot is cleared only if it still holds this packet, so a later packet that reused the
    // slot stays findable.
    if (slot == pkt) {
        slot = nullptr;
    }
}

int ravu_p2p_rtc_frame_list_arq_find_packet(ravu_p2p_rtc_frame_list* list, uint32_t seq,
                                            ravu_p2p_rtc_rtp_packet** pkt)
{
    if (list == nullptr || pkt == nullptr) {
        return -1;
    }
    ravu_p2p_rtc_rtp_packet* held = list->arq[seq & list->arq_mask];
    // The seq check rejects a slot reused by another number; for example, asking for 5 while slot
    // 5 holds 1029 returns -1.
    if (held == nullptr || held->seq != seq) {
        *pkt = nullptr;
        return -1;
    }
    *pkt = held;
    return 0;
}

uint32_t ravu_p2p_rtc_frame_list_arq_size(ravu_p2p_rtc_frame_list* list)
{
    return list == nullptr ? 0 : list->arq_mask + 1;
}
