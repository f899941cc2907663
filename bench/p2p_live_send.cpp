// links: rtc device cloud device_core media p2p base platform
// sources: tests/device/unlinked_service_fakes.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/base/kv_test_util.cpp
// Every frame of the 720p clip through the live sender's H.264 routine (NAL
// walk and packing from the caller's frame behind the media head, queue check
// and write) into a sink engine that only counts bytes; the baseline in the
// same run is two memcpys of the same bytes (a frame copy and the packing
// copy, as the routine once made them). Goal: at most 2x the baseline and no
// allocation per frame once running ("allocs/frame", -1 under the sanitizers).
#include "alloc_counter.h"
#include "clip_frames.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/transfer_internal.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace
{

uint64_t g_sunk = 0;

int sink_check(int, int, uint32_t* send_used, uint32_t* recv_used)
{
    *send_used = 0;
    *recv_used = 0;
    return 0;
}

int sink_send(int, int, const void*, int len, int)
{
    g_sunk += static_cast<uint64_t>(len);
    return len;
}

int sink_recv(int, int, void*, int* len, int)
{
    *len = 0;
    return -3;
}

int sink_room(int, int, int)
{
    return 1000;
}

SlotBuffer buffer(size_t n)
{
    return SlotBuffer(static_cast<BYTE_T*>(std::calloc(n, 1)));
}

void set_up_slot()
{
    static const TRANSFER_DATA_CALLS_S calls{sink_check, sink_send, sink_recv, sink_room};
    transfer_set_data_calls(&calls);
    P2P_CTL_S& ctl = p2p_ctl();
    ctl.inited = 1;
    ctl.maxClientCount = 1;
    ctl.sessions = std::make_unique<P2P_SESSION_S[]>(1);
    P2P_SESSION_S& s = ctl.sessions[0];
    s.session = 1;
    s.status = P2P_SESSION_STREAMING;
    s.cmd = P2P_VIDEO;
    s.VideoDataLen = P2P_DEFAULT_FRAME_SIZE;
    s.pVideoData = buffer(s.VideoDataLen);
    s.pVideoRtpBuff = buffer(P2P_RTP_BUF_LEN);
}

void BM_LiveSendH264(benchmark::State& state)
{
    set_up_slot();
    const auto& clip = frames();
    for (const auto& f : clip) { // warm-up pass
        __p2p_pack_h264_rtp_and_send(f.data(), static_cast<UINT_T>(f.size()), 0);
    }
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        for (const auto& f : clip) {
            if (__p2p_pack_h264_rtp_and_send(f.data(), static_cast<UINT_T>(f.size()), 0) != 0) {
                state.SkipWithError("send failed");
                return;
            }
        }
    }
    const double allocs = static_cast<double>(g_allocs.load() - before);
    state.counters["allocs/frame"] =
        RAVU_BENCH_COUNT_ALLOCS ? allocs / static_cast<double>(state.iterations() * clip.size()) : -1.0;
    state.counters["frames"] = static_cast<double>(clip.size());
    state.SetBytesProcessed(static_cast<int64_t>(total_bytes()) * state.iterations());
    benchmark::DoNotOptimize(g_sunk);
}
BENCHMARK(BM_LiveSendH264)->Unit(benchmark::kMillisecond);

void BM_TwoMemcpyBaseline(benchmark::State& state)
{
    const auto& clip = frames();
    std::vector<uint8_t> copy(P2P_DEFAULT_FRAME_SIZE);
    std::vector<uint8_t> packed(P2P_DEFAULT_FRAME_SIZE);
    for (auto _ : state) {
        for (const auto& f : clip) {
            std::memcpy(copy.data(), f.data(), f.size());
            std::memcpy(packed.data(), copy.data(), f.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(total_bytes()) * state.iterations());
}
BENCHMARK(BM_TwoMemcpyBaseline)->Unit(benchmark::kMillisecond);

} // namespace
