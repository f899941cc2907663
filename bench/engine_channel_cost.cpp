// links: rtc
// Cost of a P2P session's send path per payload byte: a data channel's write
// (random IV, AES-128-CBC with padding, the KCP message), the KCP flush and
// the HMAC-SHA1 tag of every datagram, against plain mbedtls_aes_crypt_cbc and
// HMAC-SHA1 over the same chunks. Acknowledgements are fed straight to KCP so
// the window stays open; no transport is attached, so nothing leaves.
//
// The "ratio" counter compares the times of the two paths in the same run.
// Instructions per byte: run under callgrind and read the inclusive counts of
// channel_path and raw_path (each handles kBytes per call):
//   valgrind --tool=callgrind --callgrind-out-file=cg.out bench_engine_channel_cost
//   callgrind_annotate --inclusive=yes cg.out | grep -E 'channel_path|raw_path'
#include "channel_seal.h"
#include "p2p/kcp/ikcp.h"
#include "p2p/p2p_log.h"
#include "platform/secure_random.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_channel.h"
#include "rtc/session/rtc_p2p_session.h"

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace
{

constexpr int kBytes = 65536;

// One session record with one data channel, keyed, as the engine makes it,
// in an engine context with no worker: a write's wake-up does nothing. The
// IV generator is seeded as init seeds it.
struct Sender {
    Sender()
    {
        mbedtls_ctr_drbg_init(&ctx->iv_drbg);
        const int seeded = mbedtls_ctr_drbg_seed(
            &ctx->iv_drbg,
            [](void*, unsigned char* out, size_t len) { return plat_random_bytes(out, len) == 0 ? 0 : -1; },
            nullptr, nullptr, 0);
        s.ctx = ctx.get();
        s.params.channel_count = 1;
        p.s = &s;
        plat_random_bytes(p.key, sizeof(p.key));
        p.pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
        ok = seeded == 0 && p.pool != nullptr &&
             rtc_channel_create(&ch, &p, 0, 0, 512000, 512000, p.pool) == 0 &&
             rtc_session_set_key(&p, p.key) == 0 && rtc_channel_set_key(&ch, p.key) == 0;
    }
    ~Sender()
    {
        rtc_channel_destroy(&ch);
        if (p.pool != nullptr) {
            ravu_mem_pool_destroy(p.pool);
        }
        mbedtls_ctr_drbg_free(&ctx->iv_drbg);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Acknowledges what the last flush sent, as the peer's KCP would: a flush
    // sends at most IKCP_FLUSH_DATAGRAMS_MAX datagrams, one message each, in
    // sequence order.
    void acknowledge()
    {
        std::array<uint8_t, IKCP_OVERHEAD> ack{};
        const uint32_t una = std::min(ch.kcp->snd_nxt, ch.kcp->snd_una + IKCP_FLUSH_DATAGRAMS_MAX);
        const uint32_t sn = una - 1;
        const uint16_t wnd = 320;
        ack[4] = IKCP_CMD_ACK;
        memcpy(&ack[6], &wnd, 2);
        memcpy(&ack[8], &now, 4);
        memcpy(&ack[12], &sn, 4);
        memcpy(&ack[16], &una, 4);
        ikcp_input(ch.kcp, reinterpret_cast<const char*>(ack.data()), ack.size(), now);
    }

    std::unique_ptr<ravu_p2p_rtc_ctx_t> ctx = std::make_unique<ravu_p2p_rtc_ctx_t>();
    ravu_p2p_rtc_session_t s{};
    rtc_p2p_session p;
    rtc_channel ch{};
    uint32_t now = 1000;
    bool ok = false;
};

__attribute__((noinline)) int channel_path(Sender& tx, const std::vector<uint8_t>& data)
{
    const int taken = rtc_channel_write(&tx.ch, 1, data.data(), static_cast<int>(data.size()), 0);
    // A flush sends at most a window's worth; flush and acknowledge until
    // every message of this call has left.
    while (ikcp_waitsnd(tx.ch.kcp) > 0) {
        tx.now += 20;
        ikcp_update(tx.ch.kcp, tx.now);
        tx.acknowledge();
    }
    return taken;
}

// The same chunks, padded, encrypted and tagged with no channel around them.
__attribute__((noinline)) int raw_path(mbedtls_aes_context* aes, const uint8_t* key,
                                       const std::vector<uint8_t>& data)
{
    return seal_chunks(aes, key, data.data(), data.size(), [](const uint8_t*, size_t) {});
}

void BM_ChannelSendPathAgainstRawCrypto(benchmark::State& state)
{
    ravu_p2p_log_set_level(RAVU_P2P_LOG_ERROR);
    Sender tx;
    if (!tx.ok) {
        state.SkipWithError("channel set-up failed");
        return;
    }
    std::vector<uint8_t> data(kBytes);
    plat_random_bytes(data.data(), data.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, tx.p.key, 128);
    std::chrono::nanoseconds channel_time{0};
    std::chrono::nanoseconds raw_time{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (channel_path(tx, data) != kBytes) {
            state.SkipWithError("the channel took less than everything");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(raw_path(&aes, tx.p.key, data));
        const auto t2 = std::chrono::steady_clock::now();
        channel_time += t1 - t0;
        raw_time += t2 - t1;
    }
    mbedtls_aes_free(&aes);
    const double bytes = static_cast<double>(state.iterations()) * kBytes;
    state.counters["channel_ns_per_byte"] = static_cast<double>(channel_time.count()) / bytes;
    state.counters["raw_ns_per_byte"] = static_cast<double>(raw_time.count()) / bytes;
    state.counters["ratio"] = raw_time.count() > 0 ? static_cast<double>(channel_time.count()) /
                                                         static_cast<double>(raw_time.count())
                                                   : 0;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ChannelSendPathAgainstRawCrypto)->Unit(benchmark::kMicrosecond);

} // namespace
