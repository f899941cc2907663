// Node snapshots, the delay rule and handing nodes to readers.
#include "media/ring/ring_buffer_internal.h"

namespace ring
{

bool read_node(const Ring_Buffer_S& ch, uint32_t idx, uint32_t expectSeq, NodeSnap& out)
{
    const NodeCell& c = ch.node[idx];
    const uint32_t seq = c.seqNo.load(std::memory_order_acquire);
    if (seq == 0 || (expectSeq != 0 && seq != expectSeq)) {
        return false;
    }
    // Acquire loads keep the second look at seqNo after them.
    out.type = c.type.load(std::memory_order_acquire);
    out.size = c.size.load(std::memory_order_acquire);
    out.syncSeq = c.syncSeq.load(std::memory_order_acquire);
    out.pts = c.pts.load(std::memory_order_acquire);
    out.timestamp = c.timestamp.load(std::memory_order_acquire);
    out.start = c.start.load(std::memory_order_acquire);
    if (c.seqNo.load(std::memory_order_relaxed) != seq) {
        return false; // rewritten while we read it
    }
    out.index = idx;
    out.seqNo = seq;
    return true;
}

bool read_head(const Ring_Buffer_S& ch, NodeSnap& out)
{
    for (;;) {
        const uint64_t h = ch.head.load(std::memory_order_acquire);
        if (head_seq(h) == 0) {
            return false;
        }
        if (read_node(ch, head_index(h), head_seq(h), out)) {
            return true;
        }
        // The writer went all the way round meanwhile: look at the new head.
    }
}

bool bytes_reused(const Ring_Buffer_S& ch, uint64_t start)
{
    // Orders the caller's earlier reads of the bytes before the check.
    fence_acquire();
    const uint64_t reserved = ch.reservedEnd.load(std::memory_order_relaxed);
    return reserved - start > ch.bufferPool.size;
}

bool is_delayed(const Ring_Buffer_S& ch, const Ring_Buffer_User_S& u)
{
    const uint32_t headSeq = head_seq(ch.head.load(std::memory_order_acquire));
    const uint32_t lagLimit = ch.fps * ch.maxBufferSec - ch.fps / 2;
    if (headSeq - u.seqNo > lagLimit) {
        PR_DEBUG("delay too much(seqNo:%d->%d)", static_cast<int>(u.seqNo), static_cast<int>(headSeq));
        return true;
    }
    // Where the next frame (at most maxFrameSize) may end, as a byte offset;
    // frames never split, so one that may not fit goes to the next round.
    const uint64_t poolSize = ch.bufferPool.size;
    const uint64_t maxFrame = ch.maxFrameSize.load(std::memory_order_relaxed);
    const uint64_t next = ch.reservedEnd.load(std::memory_order_acquire);
    const uint64_t nextPos = next % poolSize;
    const bool mayWrap = nextPos + maxFrame >= poolSize;
    const uint64_t worstEnd = mayWrap ? next - nextPos + poolSize + maxFrame : next + maxFrame;
    if (worstEnd - u.start <= poolSize) {
        return false;
    }
    const uint64_t userPos = u.start % poolSize;
    if (userPos < nextPos) {
        PR_DEBUG("delay too much:%d %d %d %d", 0, static_cast<int>(poolSize), static_cast<int>(userPos),
                 static_cast<int>(nextPos));
    } else {
        PR_DEBUG("delay too much:%d-%d<%d", static_cast<int>(userPos), static_cast<int>(nextPos),
                 static_cast<int>(maxFrame));
    }
    return true;
}

void fill_view(const Ring_Buffer_S& ch, INT_T channel, const NodeSnap& s, Ring_Buffer_Node_S& view)
{
    view.index = s.index;
    view.type = static_cast<MEDIA_FRAME_TYPE_E>(s.type);
    view.rawData = ch.bufferPool.addr + s.start % ch.bufferPool.size;
    view.size = s.size;
    view.pts = s.pts;
    view.timestamp = s.timestamp;
    view.seqNo = s.seqNo;
    view.extraData = nullptr;
    view.extraSize = 0;
    view.syncSeq = s.syncSeq;
    view.channel = static_cast<UINT_T>(channel);
    view.offset = s.start;
}

Ring_Buffer_Node_S* take_node(Ring_Buffer_S& ch, INT_T channel, Ring_Buffer_User_S& u, const NodeSnap& s)
{
    u.nodeIndex = s.index;
    u.seqNo = s.seqNo;
    u.start = s.start;
    fill_view(ch, channel, s, u.view);
    return &u.view;
}

int step_next(const Ring_Buffer_S& ch, Ring_Buffer_User_S& u, NodeSnap& out)
{
    if (head_seq(ch.head.load(std::memory_order_acquire)) == u.seqNo) {
        return 0;
    }
    const uint32_t idx = u.nodeIndex + 1 >= ch.nodeNum ? 0 : u.nodeIndex + 1;
    if (!read_node(ch, idx, seq_next(u.seqNo), out) || bytes_reused(ch, out.start)) {
        return -1;
    }
    u.nodeIndex = out.index;
    u.seqNo = out.seqNo;
    u.start = out.start;
    return 1;
}

} // namespace ring
