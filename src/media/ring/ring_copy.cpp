// Copying frames out of the ring and checking that they are still whole.
#include "media/ring/ring_buffer_internal.h"

#include <cstring>

namespace ring
{

// A lapped reader may copy bytes while the writer replaces them; the copy is
// then found out by the reservation check. Under ThreadSanitizer both sides
// copy with release/acquire atomics so that only real misuse is reported.
#ifdef RING_ATOMIC_BYTES
namespace
{
template <bool Store> void atomic_copy(BYTE_T* dst, const BYTE_T* src, size_t n)
{
    size_t i = 0;
    auto* ring = Store ? dst : const_cast<BYTE_T*>(src);
    for (; i < n && (reinterpret_cast<uintptr_t>(ring + i) % 8) != 0; ++i) {
        Store ? __atomic_store_n(dst + i, src[i], __ATOMIC_RELEASE)
              : static_cast<void>(dst[i] = __atomic_load_n(src + i, __ATOMIC_ACQUIRE));
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        if (Store) {
            std::memcpy(&w, src + i, 8);
            __atomic_store_n(reinterpret_cast<uint64_t*>(dst + i), w, __ATOMIC_RELEASE);
        } else {
            w = __atomic_load_n(reinterpret_cast<const uint64_t*>(src + i), __ATOMIC_ACQUIRE);
            std::memcpy(dst + i, &w, 8);
        }
    }
    for (; i < n; ++i) {
        Store ? __atomic_store_n(dst + i, src[i], __ATOMIC_RELEASE)
              : static_cast<void>(dst[i] = __atomic_load_n(src + i, __ATOMIC_ACQUIRE));
    }
}
} // namespace
void bytes_store(BYTE_T* dst, const BYTE_T* src, size_t n)
{
    atomic_copy<true>(dst, src, n);
}
void bytes_load(BYTE_T* dst, const BYTE_T* src, size_t n)
{
    atomic_copy<false>(dst, src, n);
}
#else
void bytes_store(BYTE_T* dst, const BYTE_T* src, size_t n)
{
    fence_release(); // the reservation is seen before any new byte
    if (n != 0) {
        std::memcpy(dst, src, n);
    }
}
void bytes_load(BYTE_T* dst, const BYTE_T* src, size_t n)
{
    if (n != 0) {
        std::memcpy(dst, src, n);
    }
    fence_acquire(); // the bytes are read before the reservation check
}
#endif

} // namespace ring

using namespace ring;

namespace
{

// The channel of a node handed out by this ring, or NULL for anything else.
const Ring_Buffer_S* node_channel(const Ring_Buffer_Node_S* node)
{
    if (node == nullptr || node->channel >= static_cast<UINT_T>(kChannelNum)) {
        return nullptr;
    }
    const Ring_Buffer_S& ch = ctl().channel[node->channel];
    if (!ch.inited.load(std::memory_order_acquire)) {
        return nullptr;
    }
    const uint64_t pos = node->offset % ch.bufferPool.size;
    if (node->rawData != ch.bufferPool.addr + pos || pos + node->size > ch.bufferPool.size) {
        return nullptr;
    }
    return &ch;
}

} // namespace

OPERATE_RET ravu_ipc_ring_buffer_copy_frame(const Ring_Buffer_Node_S* node, BYTE_T* dst, UINT_T dstSize)
{
    const Ring_Buffer_S* ch = node_channel(node);
    if (ch == nullptr || dst == nullptr || node->size > dstSize) {
        return OPRT_INVALID_PARM;
    }
    const RING_BUFFER_COPY_CB midCopy = ctl().midCopy.load(std::memory_order_acquire);
    if (midCopy == nullptr) {
        bytes_load(dst, node->rawData, node->size);
    } else {
        const UINT_T half = node->size / 2;
        bytes_load(dst, node->rawData, half);
        midCopy(node);
        bytes_load(dst + half, node->rawData + half, node->size - half);
    }
    // Only a check after the last byte was read can tell that none was overwritten.
    return bytes_reused(*ch, node->offset) ? OPRT_RING_FRAME_LATE : OPRT_OK;
}

OPERATE_RET ravu_ipc_ring_buffer_frame_intact(const Ring_Buffer_Node_S* node)
{
    const Ring_Buffer_S* ch = node_channel(node);
    if (ch == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return bytes_reused(*ch, node->offset) ? OPRT_RING_FRAME_LATE : OPRT_OK;
}
