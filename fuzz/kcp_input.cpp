// links: p2p
// Datagrams reach ikcp_input straight from the network (after the channel's
// HMAC, which a peer holding the key passes at will): any bytes must be taken
// or refused without crashing, leaking or breaking the block. One pool serves
// every input (its slab is made once, not per input); each input must give
// back every buffer it took from it.
#include "p2p/kcp/ikcp.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/slab_pool.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
int discard(const char*, int, ikcpcb*, void*)
{
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    static ravu_mem_pool* const pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
    ravu_mbuf_queue* sndq = ravu_mbuf_queue_create(16 * 1600, pool);
    ravu_mbuf_queue* rcvq = ravu_mbuf_queue_create(16 * 1600, pool);
    ikcpcb* kcp = ikcp_create(1, nullptr, sndq, rcvq);
    ikcp_setoutput(kcp, discard);
    ikcp_nodelay(kcp, 0, 10, 20, 1);
    ikcp_wndsize(kcp, 16, 16);
    for (int i = 0; i < 4; ++i) {
        ravu_mbuf* m = ravu_mbuf_alloc(sndq, IKCP_MBUF_HEADROOM + 100, IKCP_MBUF_HEADROOM);
        ikcp_send_mbuf(kcp, m, 100);
    }
    uint32_t now = 1000;
    ikcp_update(kcp, now);
    // The input is a run of datagrams, each prefixed by a 2-byte length.
    std::array<char, 256> buf{};
    while (size >= 2) {
        const size_t len = std::min<size_t>(size - 2, static_cast<size_t>(data[0] | data[1] << 8));
        ikcp_input(kcp, reinterpret_cast<const char*>(data + 2), static_cast<long>(len), now);
        data += 2 + len;
        size -= 2 + len;
        now += 7;
        ikcp_update(kcp, now);
        while (ikcp_recv_mbufwithdata(kcp, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
    }
    ikcp_release(kcp);
    ravu_mbuf_queue_destroy(sndq);
    ravu_mbuf_queue_destroy(rcvq);
    if (pool->used != 0) {
        std::abort(); // a buffer the block or its queues never gave back
    }
    return 0;
}
