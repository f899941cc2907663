/*
 * A mutex-guarded FIFO of fixed-size audio frames, all drawn from one memory pool sized at
 * creation, where each block holds a frame record followed by its payload bytes. A producer
 * allocates a frame, fills it and pushes it; a consumer pops it and later frees it back to the
 * pool. Closing the list makes push and pop fail. Destroy returns only the frames still queued, so
 * popped or never-pushed frames must be freed before it.
 */
#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/rtp/list_lock.h"

#include <cstdlib>
#include <cstring>
#include <uv.h>

struct ravu_p2p_rtc_audio_frame_list {
    LIST_HEAD frames;
    uv_mutex_t mutex;
    uint32_t count;
    uint32_t capacity;
    int closed;
    uint32_t frame_size;
    ravu_p2p_memory_pool* pool;
};

namespace
{

ravu_p2p_rtc_audio_frame* audio_of(LIST_HEAD* link)
{
    return ravu_list_entry(link, ravu_p2p_rtc_audio_frame, link);
}

} // namespace

ravu_p2p_rtc_audio_frame_list* ravu_p2p_rtc_audio_frame_list_create(uint32_t frame_count, uint32_t frame_size)
{
    // calloc zeroes count and closed, so the list starts empty and open.
    auto* list =
        static_cast<ravu_p2p_rtc_audio_frame_list*>(std::calloc(1, sizeof(ravu_p2p_rtc_audio_frame_list)));
    if (list == nullptr) {
        ravu_p2p_log_error("audio frame list: create list failed (malloc)\n");
        return nullptr;
    }
    INIT_LIST_HEAD(&list->frames);
    list->capacity = frame_count;
    list->frame_size = frame_size;
    list->pool = ravu_p2p_memory_pool_create(frame_count, sizeof(ravu_p2p_rtc_audio_frame) + frame_size);
    // The mutex is initialised only after the pool succeeds, and on its failure it is never
    // destroyed because it was never set up.
    if (list->pool == nullptr || uv_mutex_init(&list->mutex) != 0) {
        ravu_p2p_log_error("audio frame list: create pool failed (%u x %u)\n", frame_count, frame_size);
        ravu_p2p_memory_pool_destroy(list->pool);
        std::free(list);
        return nullptr;
    }
    return list;
}

void ravu_p2p_rtc_audio_frame_list_destroy(ravu_p2p_rtc_audio_frame_list* list)
{
    if (list == nullptr) {
        return;
    }
    LIST_HEAD* pos = nullptr;
    LIST_HEAD* next = nullptr;
    // The safe walk is required because each node is returned to the pool while iterating.
    ravu_list_for_each_safe(pos, next, &list->frames)
    {
        ravu_list_del(pos);
        ravu_p2p_memory_pool_free(audio_of(pos));
    }
    uv_mutex_destroy(&list->mutex);
    ravu_p2p_memory_pool_destroy(list->pool);
    std::free(list);
}

ravu_p2p_rtc_audio_frame* ravu_p2p_rtc_audio_frame_list_alloc_frame(ravu_p2p_rtc_audio_frame_list* list)
{
    if (list == nullptr) {
        return nullptr;
    }
    auto* f = static_cast<ravu_p2p_rtc_audio_frame*>(ravu_p2p_memory_pool_allocate(list->pool));
    if (f == nullptr) {
        return nullptr;
    }
    // Only the record is cleared; the payload bytes keep whatever the block held before.
    std::memset(f, 0, sizeof(*f));
    INIT_LIST_HEAD(&f->link);
    // The payload lies directly after the record in the same pool block, so freeing the record
    // frees both.
    f->frame.buf = reinterpret_cast<uint8_t*>(f + 1);
    f->frame.size = list->frame_size;
    f->frame.frame_type = ravu_p2p_rtc_frame_type_audio;
    return f;
}

void ravu_p2p_rtc_audio_frame_list_free_frame(ravu_p2p_rtc_audio_frame* frame)
{
    ravu_p2p_memory_pool_free(frame);
}

int ravu_p2p_rtc_audio_frame_list_push_back(ravu_p2p_rtc_audio_frame_list* list,
                                            ravu_p2p_rtc_audio_frame* frame)
{
    if (list == nullptr || frame == nullptr) {
        return -1;
    }
    RtcUvLock lock(&list->mutex);
    if (rtc_list_refuses(list)) {
        return -1;
    }
    ravu_list_add_tail(&frame->link, &list->frames);
    list->count++;
    return 0;
}

int ravu_p2p_rtc_audio_frame_list_pop_front(ravu_p2p_rtc_audio_frame_list* list,
                                            ravu_p2p_rtc_audio_frame** frame)
{
    if (list == nullptr || frame == nullptr) {
        return -1;
    }
    RtcUvLock lock(&list->mutex);
    if (rtc_list_refuses(list)) {
        return -1;
    }
    *frame = nullptr;
    // An empty list still returns 0, with *frame left null.
    if (!ravu_list_empty(&list->frames)) {
        LIST_HEAD* first = list->frames.next;
        // del_init leaves the popped link self-linked rather than pointing into the list.
        ravu_list_del_init(first);
        list->count--;
        *frame = audio_of(first);
    }
    return 0;
}

uint32_t ravu_p2p_rtc_audio_frame_list_get_count(ravu_p2p_rtc_audio_frame_list* list)
{
    if (list == nullptr) {
        return 0;
    }
    RtcUvLock lock(&list->mutex);
    return list->count;
}

void ravu_p2p_rtc_audio_frame_list_close(ravu_p2p_rtc_audio_frame_list* list)
{
    rtc_list_close(list);
}

int ravu_p2p_rtc_audio_frame_list_get_status(ravu_p2p_rtc_audio_frame_list* list)
{
    return rtc_list_status(list);
}
