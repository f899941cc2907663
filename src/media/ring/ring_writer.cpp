// Appending frames: the one writer of a channel reserves pool space, fills the
// node and the bytes, then publishes the node as the head.
#include "media/ring/ring_buffer_internal.h"

using namespace ring;

namespace
{

// The cross-channel counter; 0 stays reserved for "no synchronisation target".
uint32_t next_sync_seq()
{
    uint32_t s = ctl().syncSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    if (s == 0) {
        s = ctl().syncSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return s;
}

// Byte offset where a frame of `size` bytes goes; never split at the pool end.
uint64_t place_frame(Ring_Buffer_S& ch, INT_T channel, UINT_T size)
{
    Buffer_Pool_S& pool = ch.bufferPool;
    uint64_t start = 0;
    if (static_cast<uint64_t>(pool.tailOffset) + size >= pool.size) {
        start = ch.writeEnd - pool.tailOffset + pool.size;
        if (trace_on()) {
            PR_TRACE("reach end,restart.channel:%d tailOffset:%u dataSize:%u", channel, pool.tailOffset,
                     size);
        }
        pool.tailOffset = size;
    } else {
        start = ch.writeEnd;
        if (trace_on()) {
            PR_TRACE("not reach end.channel:%d tailOffset:%u dataSize:%u", channel, pool.tailOffset, size);
        }
        pool.tailOffset += size;
    }
    return start;
}

} // namespace

OPERATE_RET ravu_ipc_ring_buffer_append_data(INT_T channel, const BYTE_T* data, UINT_T size,
                                             MEDIA_FRAME_TYPE_E type, UINT64_T pts)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1)) {
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S* ch = inited_channel(channel, false);
    if (ch == nullptr) {
        return OPRT_COM_ERROR;
    }
    const UINT_T maxFrame = ch->maxFrameSize.load(std::memory_order_relaxed);
    if (size > maxFrame) {
        PR_ERR("data over size:%d>%d", static_cast<int>(size), static_cast<int>(maxFrame));
        return OPRT_INVALID_PARM;
    }
    if (data == nullptr && size != 0) {
        PR_ERR("no frame data for channel:%d", channel);
        return OPRT_INVALID_PARM;
    }
    if (size > ch->bufferPool.size) {
        PR_ERR("Fail to get %u size from pool(%u) channel:%d", size, ch->bufferPool.size, channel);
        PR_ERR("cannot get data write pos");
        return OPRT_COM_ERROR;
    }
    const uint64_t head = ch->head.load(std::memory_order_relaxed);
    const uint32_t idx = head_index(head) + 1 >= ch->nodeNum ? 0 : head_index(head) + 1;
    const uint32_t seq = seq_next(head_seq(head));
    const uint64_t start = place_frame(*ch, channel, size);
    NodeCell& n = ch->node[idx];

    // Reserve the bytes and retire the node's old frame before touching
    // either: the release stores and the fence in bytes_store order them.
    ch->reservedEnd.store(start + size, std::memory_order_relaxed);
    n.seqNo.store(0, std::memory_order_relaxed);

    const uint64_t now = now_ms();
    n.type.store(static_cast<uint32_t>(type), std::memory_order_release);
    n.size.store(size, std::memory_order_release);
    n.pts.store(pts, std::memory_order_release);
    n.timestamp.store(now, std::memory_order_release);
    n.start.store(start, std::memory_order_release);
    n.syncSeq.store(next_sync_seq(), std::memory_order_release);
    bytes_store(ch->bufferPool.addr + start % ch->bufferPool.size, data, size);
    ch->writeEnd = start + size;

    n.seqNo.store(seq, std::memory_order_release);
    ch->head.store(pack_head(seq, idx), std::memory_order_release);
    if (type == E_VIDEO_I_FRAME) {
        ch->latestIframe.store(pack_head(seq, idx), std::memory_order_release);
    }
    notify_append(channel);
    if (trace_on()) {
        PR_TRACE("append done, channel:%d node index:%d timestamp:%lld", channel, static_cast<int>(idx),
                 static_cast<long long>(now));
    }
    return OPRT_OK;
}
