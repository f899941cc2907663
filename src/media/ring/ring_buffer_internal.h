// Shared state and helpers of the ring buffer's source files. Not for users.
//
// Publication: the writer reserves the frame's byte range (reservedEnd) and
// marks the node as being rewritten (seqNo 0), then writes the node fields
// (release) and the bytes (after a release fence), then release-stores the
// node's seqNo and the channel head. Readers take node snapshots seqlock-style
// (acquire seqNo, acquire the fields, seqNo again) and validate copied bytes
// against reservedEnd after an acquire fence.
#pragma once

#include "base/log/log.h"
#include "media/ring/ring_buffer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define RING_ATOMIC_BYTES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RING_ATOMIC_BYTES 1
#endif
#endif

namespace ring
{

// Fences around the byte copies. ThreadSanitizer does not model fences; there
// the bytes are copied with release/acquire atomics instead.
inline void fence_release()
{
#ifndef RING_ATOMIC_BYTES
    std::atomic_thread_fence(std::memory_order_release);
#endif
}
inline void fence_acquire()
{
#ifndef RING_ATOMIC_BYTES
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

constexpr INT_T kChannelNum = E_CHANNEL_MAX;
constexpr INT_T kUserNum = E_USER_NUM_MAX;
constexpr uint32_t kReqReset = 1U;
constexpr uint32_t kReqStop = 2U;

// One frame record as the writer keeps it.
struct NodeCell {
    std::atomic<uint32_t> seqNo{0}; // 0: never written or being rewritten
    std::atomic<uint32_t> type{0};
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> syncSeq{0};
    std::atomic<uint64_t> pts{0};
    std::atomic<uint64_t> timestamp{0};
    std::atomic<uint64_t> start{0}; // monotonic byte offset; pool position is start % pool size
};

// A consistent copy of one node's fields.
struct NodeSnap {
    uint32_t index = 0;
    uint32_t seqNo = 0;
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t syncSeq = 0;
    uint64_t pts = 0;
    uint64_t timestamp = 0;
    uint64_t start = 0;
};

// One reader's position. Touched only by the thread that reads the slot;
// other threads reach it through `requests` alone.
struct Ring_Buffer_User_S {
    uint32_t nodeIndex = 0;
    uint32_t seqNo = 0;
    Buffer_User_Status_E status = E_SEND_READY_TO_START;
    uint32_t dataOffset = 0;
    uint64_t start = 0;     // byte offset of the node at nodeIndex
    uint32_t syncFloor = 0; // audio: skip frames appended before this syncSeq (0 none)
    std::atomic<uint32_t> requests{0};
    Ring_Buffer_Node_S view{};
};

struct Buffer_Pool_S {
    BYTE_T* addr = nullptr;
    uint32_t size = 0;
    uint32_t tailOffset = 0; // writer only
};

// One channel. Set up by init before `inited` is released; afterwards only
// the atomics change (and the writer-only members on the writer's thread).
struct Ring_Buffer_S {
    std::atomic<bool> inited{false};
    NodeCell* node = nullptr;
    uint32_t nodeNum = 0;
    uint32_t fps = 0;
    uint32_t bitrate = 0;
    uint32_t maxBufferSec = 0;
    std::atomic<uint32_t> maxFrameSize{0};
    std::atomic<uint64_t> head{0};         // (seqNo << 32) | node index of the newest frame
    std::atomic<uint64_t> latestIframe{0}; // the same for the newest I-frame
    std::atomic<uint64_t> reservedEnd{0};  // end offset of the frame being or last written
    uint64_t writeEnd = 0;                 // writer only: end offset of the last frame
    std::atomic<uint64_t> lastReadMs{0};   // the last read of any reader slot (0: none yet)
    Buffer_Pool_S bufferPool;
    FUNC_REQUEST_I_FRAME requestIframeCB = nullptr;
    std::array<Ring_Buffer_User_S, kUserNum> user;
};

struct RingBufferCtl {
    std::array<Ring_Buffer_S, kChannelNum> channel;
    std::atomic<uint32_t> syncSeq{0};                          // g_syncSeq
    std::array<std::atomic<uint32_t>, kUserNum> userSyncSeq{}; // g_userSyncSeq, 0 = none
    std::atomic<bool> stopped{false};
    std::atomic<RING_BUFFER_SLEEP_CB> sleepMs{nullptr};
    std::atomic<RING_BUFFER_CLOCK_CB> nowMs{nullptr};
    std::atomic<RING_BUFFER_COPY_CB> midCopy{nullptr};
    std::atomic<RING_BUFFER_READER_BACK_CB> readerBack{nullptr};
    std::atomic<uint32_t> readerGoneMs{0};
    std::array<std::atomic<uint32_t>, kChannelNum> appends{}; // frames appended per channel
    std::array<std::atomic<int>, kChannelNum> waiters{};      // readers waiting for an append, per channel
    std::mutex waitLock;
    std::condition_variable appended;
};

// After an append to `channel`: wakes those waiting for it.
void notify_append(INT_T channel);

RingBufferCtl& ctl();

inline uint32_t head_seq(uint64_t packed)
{
    return static_cast<uint32_t>(packed >> 32);
}
inline uint32_t head_index(uint64_t packed)
{
    return static_cast<uint32_t>(packed);
}
inline uint64_t pack_head(uint32_t seq, uint32_t index)
{
    return (static_cast<uint64_t>(seq) << 32) | index;
}
// Wrap-aware order of 32-bit counters: negative, 0 or positive as a is before, at or after b.
inline int32_t seq_diff(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}
// Frame numbers skip 0, which marks a node never written.
inline uint32_t seq_next(uint32_t s)
{
    return s + 1 == 0 ? 1 : s + 1;
}
inline uint32_t seq_back(uint32_t s, uint32_t k)
{
    const uint32_t r = s - k;
    return (r > s) ? r - 1 : r; // stepping back over the skipped 0
}
inline uint32_t index_back(const Ring_Buffer_S& ch, uint32_t idx, uint32_t k)
{
    return (idx + ch.nodeNum - (k % ch.nodeNum)) % ch.nodeNum;
}

VOID_T sleep_ms(UINT_T ms);
UINT64_T now_ms();
bool trace_on();

// Channel number checks with the log lines every operation shares.
bool channel_in_range(INT_T channel, INT_T lo, INT_T hi);
bool user_in_range(INT_T user);
// The channel when set up; else logs "Not Inited", optionally sleeps 100 ms, NULL.
Ring_Buffer_S* inited_channel(INT_T channel, bool sleepWhenUnset);

// The reader slot ready for use: NULL when the service or the slot is stopped;
// applies a pending reset first.
Ring_Buffer_User_S* user_begin(Ring_Buffer_S& ch, INT_T user);
bool wait_must_end(const Ring_Buffer_User_S& u);

// Snapshot of node idx if it holds frame expectSeq (0: whatever it holds).
bool read_node(const Ring_Buffer_S& ch, uint32_t idx, uint32_t expectSeq, NodeSnap& out);
// Snapshot of the newest frame; false while the channel is empty.
bool read_head(const Ring_Buffer_S& ch, NodeSnap& out);
// Whether the writer has reserved bytes over [start, ...) of a frame: its bytes are gone.
bool bytes_reused(const Ring_Buffer_S& ch, uint64_t start);
// The delay rule: true when the reader lags too many frames or its frame's
// bytes may be overwritten by the next append.
bool is_delayed(const Ring_Buffer_S& ch, const Ring_Buffer_User_S& u);

void fill_view(const Ring_Buffer_S& ch, INT_T channel, const NodeSnap& s, Ring_Buffer_Node_S& view);
// Sets the reader onto a node and hands it out as the reader's view.
Ring_Buffer_Node_S* take_node(Ring_Buffer_S& ch, INT_T channel, Ring_Buffer_User_S& u, const NodeSnap& s);
// Steps the reader to the node after its own: 1 taken, 0 nothing new,
// -1 the next node was already reused (the reader was lapped).
int step_next(const Ring_Buffer_S& ch, Ring_Buffer_User_S& u, NodeSnap& out);

// Upper bound of backwards walks: fps * (maxBufferSec - 1) - 10, at most one round.
uint32_t backward_limit(const Ring_Buffer_S& ch, bool& limited);

// Byte copies that may race with the writer by design (validated afterwards).
void bytes_store(BYTE_T* dst, const BYTE_T* src, size_t n);
void bytes_load(BYTE_T* dst, const BYTE_T* src, size_t n);

} // namespace ring
