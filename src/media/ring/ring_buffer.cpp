// The ring buffer service: channel set-up, its settings, reader-slot requests,
// stop, and the time and copy seams.
#include "media/ring/ring_buffer_internal.h"

#include "base/mem/mem_pool.h"
#include "base/sys/sys_calls.h"
#include "base/time/uni_time.h"

#include <cstring>
#include <new>

namespace ring
{

// A function-local static, so it is built on first use, and the one instance is shared by all
// channels and threads.
RingBufferCtl& ctl()
{
    static RingBufferCtl g_ctl;
    return g_ctl;
}

VOID_T sleep_ms(UINT_T ms)
{
    // The hook is loaded on every call, so set_time_hooks takes effect at the next sleep. A null
    // hook falls back to SystemSleep.
    RING_BUFFER_SLEEP_CB hook = ctl().sleepMs.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(ms);
    } else {
        SystemSleep(ms);
    }
}

UINT64_T now_ms()
{
    RING_BUFFER_CLOCK_CB hook = ctl().nowMs.load(std::memory_order_acquire);
    return hook != nullptr ? hook() : uni_time_get_posix_ms();
}

// Per-frame lines are formatted only when trace lines are wanted at all.
bool trace_on()
{
    // If GetLogManageAttr fails, no trace lines are produced.
    LOG_LEVEL level = LOG_LEVEL_ERR;
    return GetLogManageAttr(&level) == 0 && level >= LOG_LEVEL_TRACE;
}

bool channel_in_range(INT_T channel, INT_T lo, INT_T hi)
{
    // Both bounds are inclusive.
    if (channel < lo || channel > hi) {
        PR_ERR("Wrong buffer ring index channel:%d", channel);
        return false;
    }
    return true;
}

bool user_in_range(INT_T user)
{
    if (user < 0 || user >= kUserNum) {
        PR_ERR("user index invalid %d", user);
        return false;
    }
    return true;
}

Ring_Buffer_S* inited_channel(INT_T channel, bool sleepWhenUnset)
{
    // There is no bound check here; the callers in these files range-check the channel first.
    Ring_Buffer_S& ch = ctl().channel[static_cast<size_t>(channel)];
    if (!ch.inited.load(std::memory_order_acquire)) {
        PR_ERR("RingBuffer Channel:%d Not Inited", channel);
        if (sleepWhenUnset) {
            sleep_ms(100);
        }
        return nullptr;
    }
    return &ch;
}

// After a global stop, nothing is touched. Otherwise every entry stamps the channel's lastReadMs.
// The reader-back hook fires when there was no earlier read, the clock went backwards, or the gap
// exceeds readerGoneMs. For example, with 2000 ms configured, a last read at 10000 and now at
// 13000 fires it. This happens even for a slot about to be refused by its stop request.
Ring_Buffer_User_S* user_begin(Ring_Buffer_S& ch, INT_T user)
{
    if (ctl().stopped.load(std::memory_order_acquire)) {
        return nullptr;
    }
    Ring_Buffer_User_S& u = ch.user[static_cast<size_t>(user)];
    const uint64_t now = now_ms();
    const uint64_t last = ch.lastReadMs.exchange(now, std::memory_order_relaxed);
    const RING_BUFFER_READER_BACK_CB back = ctl().readerBack.load(std::memory_order_acquire);
    if (back != nullptr &&
        (last == 0 || now < last || now - last > ctl().readerGoneMs.load(std::memory_order_relaxed))) {
        // The channel number is recovered from the slot's position in the channel array.
        back(static_cast<INT_T>(&ch - ctl().channel.data()));
    }
    const uint32_t req = u.requests.load(std::memory_order_acquire);
    if ((req & kReqStop) != 0) {
        return nullptr;
    }
    if ((req & kReqReset) != 0) {
        // Only the reset bit is cleared, so the slot is rewound once per reset request.
        u.requests.fetch_and(~kReqReset, std::memory_order_acq_rel);
        u.nodeIndex = 0;
        u.status = E_SEND_READY_TO_START;
        u.dataOffset = 0;
        u.syncFloor = 0;
    }
    return &u;
}

bool wait_must_end(const Ring_Buffer_User_S& u)
{
    return ctl().stopped.load(std::memory_order_acquire) ||
           (u.requests.load(std::memory_order_acquire) & kReqStop) != 0;
}

uint32_t backward_limit(const Ring_Buffer_S& ch, bool& limited)
{
    // fps * (maxBufferSec - 1) - 10. At 15 fps and 10 s this is 125, below round = 149, so 125 is
    // returned. At 1 fps and 10 s it is -1, so limited is false and round (9) is returned.
    const int64_t l = static_cast<int64_t>(ch.fps) * (static_cast<int64_t>(ch.maxBufferSec) - 1) - 10;
    const uint32_t round = ch.nodeNum - 1;
    limited = l > 0;
    return (limited && static_cast<uint64_t>(l) < round) ? static_cast<uint32_t>(l) : round;
}

} // namespace ring

using namespace ring;

namespace
{

// Back to the state of a channel never set up (also frees what it holds).
void clear_channel(Ring_Buffer_S& ch)
{
    // Cleared before the memory is freed, so later inited_channel calls return nullptr.
    ch.inited.store(false, std::memory_order_release);
    if (ch.bufferPool.addr != nullptr) {
        Free(ch.bufferPool.addr);
    }
    if (ch.node != nullptr) {
        Free(ch.node); // NodeCell is trivially destructible
    }
    ch.node = nullptr;
    ch.nodeNum = ch.fps = ch.bitrate = ch.maxBufferSec = 0;
    ch.maxFrameSize.store(0, std::memory_order_relaxed);
    ch.head.store(0, std::memory_order_relaxed);
    ch.latestIframe.store(0, std::memory_order_relaxed);
    ch.lastReadMs.store(0, std::memory_order_relaxed);
    ch.reservedEnd.store(0, std::memory_order_relaxed);
    ch.writeEnd = 0;
    ch.bufferPool = Buffer_Pool_S{};
    ch.requestIframeCB = nullptr;
    for (Ring_Buffer_User_S& u : ch.user) {
        u.nodeIndex = u.seqNo = u.dataOffset = u.syncFloor = 0;
        u.status = E_SEND_READY_TO_START;
        u.start = 0;
        // Zeroing requests drops any pending stop or reset.
        u.requests.store(0, std::memory_order_relaxed);
        u.view = Ring_Buffer_Node_S{};
    }
}

// Channel 0's setting, or -1 while channel 0 is not set up.
template <typename Get> INT_T channel0_setting(Get get)
{
    const Ring_Buffer_S& ch = ctl().channel[0];
    return ch.inited.load(std::memory_order_acquire) ? static_cast<INT_T>(get(ch)) : -1;
}

} // namespace

// bitrate is scaled by 128 bytes per unit per second. At bitrate 1024 over 10 s, the pool is
// 1310720 bytes and the largest frame is 1536 * 128 = 196608 bytes.
OPERATE_RET ravu_ipc_ring_buffer_init(INT_T channel, UINT_T bitrate, UINT_T fps, UINT_T maxBufferSec,
                                      FUNC_REQUEST_I_FRAME requestIframeCB)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1)) {
        return OPRT_INVALID_PARM;
    }
    if (bitrate == 0 || bitrate > 2048) {
        PR_ERR("bitrate invalid for channel %d [%u]", channel, bitrate);
        return OPRT_INVALID_PARM;
    }
    if (fps == 0) {
        PR_ERR("fps 0 invalid for channel %d", channel);
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S& ch = ctl().channel[static_cast<size_t>(channel)];
    if (ch.inited.load(std::memory_order_acquire)) {
        PR_ERR("RingBuffer Channel:%d Already Inited", channel);
        return OPRT_COM_ERROR;
    }
    PR_NOTICE("Init Ring Buffer. channel:%d bitrate:%u fps:%u", channel, bitrate, fps);
    // Starts from a known empty state. Nothing is allocated yet, so the early return at 569 leaks
    // nothing.
    clear_channel(ch);
    ch.maxBufferSec = maxBufferSec == 0 ? 10 : maxBufferSec;
    if (ch.maxBufferSec > 10) {
        PR_ERR("max 10 seconds buffer for real-time consideration");
        ch.maxBufferSec = 0;
        return OPRT_INVALID_PARM;
    }
    ch.maxFrameSize.store((bitrate * 3 / 2) * 128, std::memory_order_relaxed);
    ch.bitrate = bitrate;
    const uint32_t poolSize = bitrate * 128 * ch.maxBufferSec;
    auto* pool = static_cast<BYTE_T*>(Malloc(poolSize));
    if (pool == nullptr) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d size %d", channel, static_cast<int>(poolSize));
        return OPRT_MALLOC_FAILED;
    }
    PR_NOTICE("Ring buffer malloc %d bytes for channel %d, max frame size %d", static_cast<int>(poolSize),
              channel, static_cast<int>(ch.maxFrameSize.load(std::memory_order_relaxed)));
    std::memset(pool, 0, poolSize);
    ch.bufferPool.addr = pool;
    ch.bufferPool.size = poolSize;
    ch.bufferPool.tailOffset = 0;
    ch.fps = fps;
    const uint64_t nodeNum = static_cast<uint64_t>(fps) * ch.maxBufferSec;
    // The byte count must fit in 32 bits; otherwise no allocation is attempted and the call fails
    // as out of memory.
    void* nodes = nodeNum <= UINT32_MAX / sizeof(NodeCell) ? Malloc(nodeNum * sizeof(NodeCell)) : nullptr;
    if (nodes == nullptr) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", channel, static_cast<int>(nodeNum));
        // Frees the pool allocated above.
        clear_channel(ch);
        return OPRT_MALLOC_FAILED;
    }
    ch.nodeNum = static_cast<uint32_t>(nodeNum);
    ch.node = static_cast<NodeCell*>(nodes);
    for (uint32_t i = 0; i < ch.nodeNum; ++i) {
        // Malloc returns raw memory, so each cell is constructed in place.
        new (&ch.node[i]) NodeCell{};
    }
    ch.requestIframeCB = requestIframeCB;
    // Published last with release, so a reader that sees true also sees the pool, the nodes and
    // the settings.
    ch.inited.store(true, std::memory_order_release);
    PR_INFO("Init Ring Buffer success: channel:%d size:%u nodes:%u", channel, poolSize, ch.nodeNum);
    return OPRT_OK;
}

VOID_T ravu_ipc_ring_buffer_stop(VOID_T)
{
    // From here user_begin refuses every slot.
    ctl().stopped.store(true, std::memory_order_release);
    ravu_ipc_ring_buffer_wake_waiters(); // readers waiting for an append end now
}

VOID_T ravu_ipc_ring_buffer_uninit(VOID_T)
{
    RingBufferCtl& c = ctl();
    // Stopped during clearing so user_begin rejects readers, then lowered again so channels can be
    // set up anew.
    c.stopped.store(true, std::memory_order_release);
    for (Ring_Buffer_S& ch : c.channel) {
        clear_channel(ch);
    }
    c.syncSeq.store(0, std::memory_order_relaxed);
    for (auto& s : c.userSyncSeq) {
        s.store(0, std::memory_order_relaxed);
    }
    c.stopped.store(false, std::memory_order_release);
}

VOID_T ravu_ipc_ring_buffer_set_time_hooks(RING_BUFFER_SLEEP_CB sleepMs, RING_BUFFER_CLOCK_CB nowMs)
{
    ctl().sleepMs.store(sleepMs, std::memory_order_release);
    ctl().nowMs.store(nowMs, std::memory_order_release);
}

VOID_T ravu_ipc_ring_buffer_set_copy_hook(RING_BUFFER_COPY_CB midCopy)
{
    ctl().midCopy.store(midCopy, std::memory_order_release);
}

OPERATE_RET ravu_ipc_ring_buffer_clean_user_state(INT_T channel, INT_T user)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1) || !user_in_range(user)) {
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S* ch = inited_channel(channel, true);
    if (ch == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Also lifts a stop of the slot: the consumer starts a new stream.
    ch->user[static_cast<size_t>(user)].requests.store(kReqReset, std::memory_order_release);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_ring_buffer_stop_user(INT_T channel, INT_T user)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1) || !user_in_range(user)) {
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S* ch = inited_channel(channel, false);
    if (ch == nullptr) {
        return OPRT_COM_ERROR;
    }
    // fetch_or keeps a pending reset.
    ch->user[static_cast<size_t>(user)].requests.fetch_or(kReqStop, std::memory_order_acq_rel);
    return OPRT_OK;
}

// Returns 1 only when is_delayed says so. Bad arguments, an unset channel, a reader not started or
// about to reset, and an empty channel all give 0.
INT_T ravu_ipc_ring_buffer_if_delay(INT_T channel, INT_T user)
{
    if (!channel_in_range(channel, 0, E_CHANNEL_VIDEO_MAX - 1) || !user_in_range(user)) {
        return 0;
    }
    const Ring_Buffer_S* ch = inited_channel(channel, false);
    if (ch == nullptr) {
        return 0;
    }
    const Ring_Buffer_User_S& u = ch->user[static_cast<size_t>(user)];
    // A reader that has not started (or will restart) cannot be behind.
    if (u.status == E_SEND_READY_TO_START || (u.requests.load(std::memory_order_acquire) & kReqReset) != 0 ||
        head_seq(ch->head.load(std::memory_order_acquire)) == 0) {
        return 0;
    }
    return is_delayed(*ch, u) ? 1 : 0;
}

INT_T ravu_ipc_ring_buffer_get_max_buf_secs(VOID_T)
{
    // All these getters read channel 0 only and return -1 while it is not set up.
    return channel0_setting([](const Ring_Buffer_S& ch) { return ch.maxBufferSec; });
}

INT_T ravu_ipc_ring_buffer_get_max_frame_size(VOID_T)
{
    return channel0_setting(
        [](const Ring_Buffer_S& ch) { return ch.maxFrameSize.load(std::memory_order_relaxed); });
}

OPERATE_RET ravu_ipc_ring_buffer_set_max_frame_size(INT_T channel, UINT_T size)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1)) {
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S* ch = inited_channel(channel, false);
    if (ch == nullptr) {
        return OPRT_COM_ERROR;
    }
    ch->maxFrameSize.store(size, std::memory_order_relaxed);
    return OPRT_OK;
}

INT_T ravu_ipc_ring_buffer_get_video_num_skill(VOID_T)
{
    INT_T n = 0;
    for (INT_T c = 0; c < E_CHANNEL_VIDEO_MAX; ++c) {
        n += ctl().channel[static_cast<size_t>(c)].inited.load(std::memory_order_acquire) ? 1 : 0;
    }
    return n;
}

BOOL_T ravu_ipc_ring_buffer_read_within(INT_T channel, UINT_T ms)
{
    if (channel < 0 || channel >= kChannelNum) {
        return FALSE;
    }
    // A reader currently waiting counts as recent.
    if (ctl().waiters[static_cast<size_t>(channel)].load() > 0) {
        return TRUE;
    }
    const uint64_t last =
        ctl().channel[static_cast<size_t>(channel)].lastReadMs.load(std::memory_order_relaxed);
    return last != 0 && now_ms() - last <= ms ? TRUE : FALSE;
}

VOID_T ravu_ipc_ring_buffer_set_reader_back_hook(RING_BUFFER_READER_BACK_CB cb, UINT_T ms)
{
    // The timeout is stored before the callback is published with release, so user_begin, which
    // loads the callback with acquire, sees the matching timeout.
    ctl().readerGoneMs.store(ms, std::memory_order_relaxed);
    ctl().readerBack.store(cb, std::memory_order_release);
}
