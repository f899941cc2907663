// links: rtc p2p
// Cutting every frame of the 720p clip (I and P frames) into RTP packets:
// the engine's packetizer into its block pool (blocks returned after each
// frame), the same bytes copied a piece at a time into blocks (the floor of
// any packer that copies into packets), the transfer module's packers into
// one reused buffer (unit by unit after the Annex-B walk, and by their frame
// call), and memcpy of the same bytes as the baseline. The "allocs/frame" counter comes from the
// malloc family interposed below (not under the sanitizers, which own malloc:
// there it reads -1); steady-state packing should allocate nothing.
#include "alloc_counter.h"
#include "clip_frames.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/packers/rtp_packers.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/rtp/h264_packetizer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kBlock = 1500;

void report(benchmark::State& state, uint64_t allocs)
{
    const double per_frame = static_cast<double>(allocs) / static_cast<double>(state.iterations()) /
                             static_cast<double>(frames().size());
    state.counters["allocs/frame"] = RAVU_BENCH_COUNT_ALLOCS ? per_frame : -1.0;
    state.counters["frames"] = static_cast<double>(frames().size());
    state.SetBytesProcessed(static_cast<int64_t>(total_bytes()) * state.iterations());
}

void BM_Memcpy(benchmark::State& state)
{
    frames(); // loaded (and made) before the clock runs
    std::vector<uint8_t> out(RAVU_PACK_DEFAULT_MAX_FRAME);
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        for (const auto& f : frames()) {
            std::memcpy(out.data(), f.data(), f.size());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    report(state, g_allocs.load() - before);
}

// For information, the floor of any packer that copies into packets: the
// same bytes memcpy'd a piece at a time (the engine's piece length) to where
// payloads lie in blocks of the engine's size, with no search and no record.
void BM_MemcpyPieces(benchmark::State& state)
{
    frames(); // loaded (and made) before the clock runs
    constexpr uint32_t kPayloadAt = RAVU_P2P_RTC_PACKET_RECORD + 12 + 2;
    std::vector<uint8_t> blocks(size_t{600} * kBlock);
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        for (const auto& f : frames()) {
            size_t block = 0;
            for (size_t off = 0; off < f.size(); off += RAVU_P2P_H264_MAX_PIECE, ++block) {
                const size_t n = std::min<size_t>(RAVU_P2P_H264_MAX_PIECE, f.size() - off);
                std::memcpy(blocks.data() + block * kBlock + kPayloadAt, f.data() + off, n);
            }
            benchmark::DoNotOptimize(blocks.data());
        }
        benchmark::ClobberMemory();
    }
    report(state, g_allocs.load() - before);
}

void BM_EnginePacketizer(benchmark::State& state)
{
    frames(); // loaded (and made) before the clock runs
    ravu_p2p_memory_pool* pool = ravu_p2p_memory_pool_create(600, kBlock);
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        for (const auto& f : frames()) {
            LIST_HEAD packets;
            INIT_LIST_HEAD(&packets);
            const int n = ravu_p2p_h264_packetize(pool, f.data(), static_cast<uint32_t>(f.size()), &packets);
            benchmark::DoNotOptimize(n);
            // Returned as the frame list returns them: a batch under one lock.
            ravu_p2p_rtc_packets_free(nullptr, &packets);
        }
    }
    report(state, g_allocs.load() - before);
    ravu_p2p_memory_pool_destroy(pool);
}

void BM_TransferPackers(benchmark::State& state)
{
    frames(); // loaded (and made) before the clock runs
    std::vector<uint8_t> out(1600);
    std::vector<std::vector<uint8_t>> copies = frames(); // the packers take writable frames
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        uint64_t pts = 0;
        for (auto& f : copies) {
            uint8_t* data = f.data();
            int left = static_cast<int>(f.size());
            while (left > 4) {
                int nal_len = 0;
                const int offset = ravu_ipc_get_nal_offset(data, left, &nal_len);
                if (offset < 0) {
                    break;
                }
                NALU_T n{};
                ravu_ipc_get_annexb_nalu(&n, data + offset, nal_len);
                int out_len = 0;
                const int len = static_cast<int>(n.len);
                if (len <= RAVU_PACK_FRAGMENT) {
                    ravu_ipc_pack_h264_rtp_pack(&n, 0, SPLIT_NO, out.data(), &out_len, pts, 0);
                } else {
                    const int pieces = (len - 1 + RAVU_PACK_FRAGMENT - 1) / RAVU_PACK_FRAGMENT;
                    const int tail = pieces == 1 ? RAVU_PACK_FRAGMENT : RAVU_PACK_FRAGMENT * (pieces - 1);
                    for (int o = 0; o <= tail; o += RAVU_PACK_FRAGMENT) {
                        const NAL_SPLIT_E split = o == 0 ? SPLIT_HEAD : (o == tail ? SPLIT_TAIL : SPLIT_MID);
                        ravu_ipc_pack_h264_rtp_pack(&n, o, split, out.data(), &out_len, pts, 0);
                        benchmark::DoNotOptimize(out.data());
                    }
                }
                data += offset + nal_len;
                left -= offset + nal_len;
            }
            pts += 40000;
        }
    }
    report(state, g_allocs.load() - before);
}

int count_packet(void* ctx, int rtp_len)
{
    *static_cast<uint64_t*>(ctx) += static_cast<uint64_t>(rtp_len);
    return 0;
}

// The same packets from the packers' frame call: one pass over each frame.
void BM_TransferFramePacker(benchmark::State& state)
{
    frames(); // loaded (and made) before the clock runs
    std::vector<uint8_t> out(1600);
    uint64_t packed = 0;
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        uint64_t pts = 0;
        for (const auto& f : frames()) {
            if (ravu_ipc_pack_video_frame(0, f.data(), static_cast<int>(f.size()), out.data(), pts, 0,
                                          count_packet, &packed) != 0) {
                state.SkipWithError("pack failed");
                return;
            }
            pts += 40000;
        }
        benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(packed);
    report(state, g_allocs.load() - before);
}

// For information: a whole list cycle allocates one packetized-frame record
// per frame, as designed (list and pools are made once per cycle).
void BM_FrameListCycle(benchmark::State& state)
{
    frames(); // loaded (and made) before the clock runs
    std::vector<std::vector<uint8_t>> copies = frames();
    uint64_t cycle_allocs = 0;
    for (auto _ : state) {
        ravu_p2p_rtc_frame_list* list = ravu_p2p_rtc_frame_list_create(100, 600, 0, kBlock);
        ravu_p2p_memory_pool* pool = ravu_p2p_rtc_frame_list_get_packet_pool(list);
        const uint64_t before = g_allocs.load();
        uint64_t pts = 0;
        for (auto& f : copies) {
            ravu_p2p_rtc_frame_t frame{
                f.data(), static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()), pts, pts / 1000,
                1};
            ravu_p2p_rtc_packetized_frame* pf = ravu_p2p_rtc_packetized_frame_create(pool, &frame);
            ravu_p2p_rtc_frame_list_push_back(list, pf);
            ravu_p2p_rtc_frame_list_check_limit(list, 2000);
            pts += 40000;
        }
        cycle_allocs += g_allocs.load() - before;
        ravu_p2p_rtc_frame_list_destroy(list);
    }
    report(state, cycle_allocs);
}

const int kQuiet = ravu_p2p_log_set_quiet(1);

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyPieces)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePacketizer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferPackers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferFramePacker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameListCycle)->Unit(benchmark::kMicrosecond);
