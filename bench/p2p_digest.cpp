// links: p2p
// Cost of the digests run over every STUN message sent or checked.
#include "p2p/digest/crc32.h"
#include "p2p/digest/hmac_sha1.h"
#include "p2p/digest/sha1.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace
{

// Each run hashes state.range(0) bytes of one repeated value, built once outside the timed loop;
// BENCHMARK registers 100 and 1500 bytes.
void BM_Crc32(benchmark::State& state)
{
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        // DoNotOptimize on the returned CRC stops the compiler from dropping a call whose result
        // is otherwise unused.
        benchmark::DoNotOptimize(ravu_p2p_crc32_calc(msg.data(), msg.size()));
    }
    // Throughput is iterations times message length, so 1,000,000 runs at 1500 bytes report 1.5e9
    // bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(100)->Arg(1500);

void BM_HmacSha1(benchmark::State& state)
{
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5A);
    const std::array<uint8_t, 16> key{};
    std::array<uint8_t, 20> mac{};
    // Every iteration writes its 20-byte tag into the same mac array, so nothing is allocated in
    // the timed loop.
    for (auto _ : state) {
        ravu_p2p_hmac_sha1(msg.data(), msg.size(), key.data(), key.size(), mac.data());
        // The HMAC call returns nothing, so the tag itself goes to DoNotOptimize to keep the work.
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacSha1)->Arg(100)->Arg(1500);

void BM_Sha1(benchmark::State& state)
{
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5A);
    std::array<uint8_t, 20> digest{};
    for (auto _ : state) {
        // A fresh context per iteration times init, update and final together as one whole digest.
        ravu_p2p_sha1_context ctx;
        ravu_p2p_sha1_init(&ctx);
        ravu_p2p_sha1_update(&ctx, msg.data(), msg.size());
        ravu_p2p_sha1_final(&ctx, digest.data());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(1500);

} // namespace
