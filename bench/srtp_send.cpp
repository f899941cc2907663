// links: rtc p2p
// The plain SRTP send path of browser video for 1,200-byte payloads: header
// built in the packet's block, protected in place, stored in the video
// list's ARQ index for NACKs, handed to a counting sink; against libsrtp's
// own srtp_protect loop on 1,200-byte packets under the same policy, in the
// same run. The "allocs/packet" counter counts every malloc-family call
// (release builds; -1 under the sanitizers). Debian's libsrtp2 is built on
// NSS and allocates inside each protect (a fresh AES-CTR context per packet,
// PK11_CreateContextBySymKey; and PK11_DigestBegin for the HMAC), so the send
// path also reports "own_allocs/packet": its count less what the same number
// of bare protects allocate. That one must stay 0: header, tag and stored
// bytes live in the block. The last row protects on the kinds the device
// puts in place of the library's (srtp_kept_crypto.h).
#include "alloc_counter.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/session/rtc_srtp_send.h"
#include "rtc/session/srtp_kept_crypto.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace
{

constexpr uint32_t kPayload = 1200;

srtp_t make_out()
{
    static bool inited = srtp_init() == srtp_err_status_ok;
    (void)inited;
    std::array<uint8_t, 30> key{};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key.data();
    policy.window_size = 128;
    policy.allow_repeat_tx = 1;
    srtp_t out = nullptr;
    srtp_create(&out, &policy);
    return out;
}

// What one bare srtp_protect of a 1,200-byte packet allocates, averaged
// over many, on a session of its own.
double library_allocs_per_packet()
{
    constexpr int kPackets = 1000;
    srtp_t out = make_out();
    std::array<uint8_t, 1500> pkt{};
    pkt[0] = 0x80;
    pkt[1] = 102;
    pkt[11] = 2;
    const uint64_t before = g_allocs.load();
    for (int i = 1; i <= kPackets; ++i) {
        pkt[2] = static_cast<uint8_t>(i >> 8);
        pkt[3] = static_cast<uint8_t>(i);
        int len = 12 + kPayload;
        srtp_protect(out, pkt.data(), &len);
    }
    const uint64_t allocs = g_allocs.load() - before;
    srtp_dealloc(out);
    return static_cast<double>(allocs) / kPackets;
}

int count_sink(void* user, const uint8_t*, size_t len)
{
    *static_cast<uint64_t*>(user) += len;
    return static_cast<int>(len);
}

void BM_SendPathPlain(benchmark::State& state)
{
    srtp_t out = make_out();
    ravu_rtc_sender_t s{};
    ravu_rtc_sender_init(&s, {0, 1}, {102, 2}, {103, 3}, false, out);
    uint64_t bytes = 0;
    s.send = count_sink;
    s.user = &bytes;
    ravu_p2p_rtc_frame_list* list = ravu_p2p_rtc_frame_list_create(100, 327, 163, 1500);
    alignas(8) std::array<uint8_t, 1500> block{};
    auto* pkt = reinterpret_cast<ravu_p2p_rtc_rtp_packet*>(block.data());
    uint32_t ts = 0;
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        pkt->capacity = block.size();
        pkt->payload_len = kPayload;
        pkt->last = 1;
        if (ravu_rtc_send_video(&s, pkt, ts += 3000) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        ravu_p2p_rtc_frame_list_arq_set_packet(list, static_cast<uint32_t>(pkt->seq), pkt);
    }
    const uint64_t allocs = g_allocs.load() - before;
    const double perPacket = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["allocs/packet"] = RAVU_BENCH_COUNT_ALLOCS ? perPacket : -1.0;
    state.counters["own_allocs/packet"] =
        RAVU_BENCH_COUNT_ALLOCS ? perPacket - library_allocs_per_packet() : -1.0;
    ravu_p2p_rtc_frame_list_arq_release(list, pkt);
    ravu_p2p_rtc_frame_list_destroy(list);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    srtp_dealloc(out);
}
BENCHMARK(BM_SendPathPlain);

void protect_loop(benchmark::State& state)
{
    srtp_t out = make_out();
    std::array<uint8_t, 1500> pkt{};
    pkt[0] = 0x80;
    pkt[1] = 102;
    pkt[11] = 2;
    uint16_t seq = 0;
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        ++seq;
        pkt[2] = static_cast<uint8_t>(seq >> 8);
        pkt[3] = static_cast<uint8_t>(seq);
        int len = 12 + kPayload;
        if (srtp_protect(out, pkt.data(), &len) != srtp_err_status_ok) {
            state.SkipWithError("protect failed");
            break;
        }
        benchmark::DoNotOptimize(len);
    }
    const uint64_t allocs = g_allocs.load() - before;
    state.counters["allocs/packet"] =
        RAVU_BENCH_COUNT_ALLOCS ? static_cast<double>(allocs) / static_cast<double>(state.iterations())
                                : -1.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    srtp_dealloc(out);
}

// libsrtp's own crypto back end, for comparison.
void BM_RawSrtpProtect(benchmark::State& state)
{
    protect_loop(state);
}
BENCHMARK(BM_RawSrtpProtect);

// The same protects on the kept-context kinds the device puts in the
// library's place. Last: from here on the whole process uses them.
void BM_RawSrtpProtectKeptCrypto(benchmark::State& state)
{
    if (ravu_srtp_use_kept_crypto() != 0) {
        state.SkipWithError("kept crypto not taken");
        return;
    }
    protect_loop(state);
}
BENCHMARK(BM_RawSrtpProtectKeptCrypto);

} // namespace
