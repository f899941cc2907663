// links: app
// The media hand-off's cost: RAVU_APP_Put_Frame of a 22 KB I-frame and a 4 KB
// P-frame against a bare ring append of the same frames in the same run (goal
// at most 1.1x), and SendBlackScreen from its cache against reading the file
// for every call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/controller/cloud_status.h"
#include "app/media/media_handoff.h"
#include "capture/capture_hooks.h"
#include "common/temp_dir.h"
#include "media/ring/ring_buffer.h"
#include "platform/device_path.h"

namespace
{

// A temporary device root holding a 2770-byte black 720p frame, with media info, ring buffer and
// MQTT status 1 set up. W() builds it once, so every benchmark shares one root and one ring.
struct World {
    ravu_test::TempDir root{"/tmp/ravu-bench-handoff-"};
    World()
    {
        // DEVICE_ROOT is set first so that the BLACK_FRAME_720P path and the setup calls below
        // resolve under the temporary root.
        setenv("DEVICE_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directories(root.path() + "/res");
        FILE* f = std::fopen((root.path() + BLACK_FRAME_720P).c_str(), "wb");
        std::vector<unsigned char> idr(2770, 0x11);
        std::fwrite(idr.data(), 1, idr.size(), f);
        std::fclose(f);
        IPC_APP_Set_Media_Info();
        RAVU_APP_Init_Ring_Buffer();
        SetMqttStatus(1);
    }
};

World& W()
{
    static World w;
    return w;
}

std::vector<BYTE_T> Frame(size_t size)
{
    return std::vector<BYTE_T>(size, 0x42);
}

void BM_PutFrame(benchmark::State& state)
{
    W();
    std::vector<BYTE_T> data = Frame(static_cast<size_t>(state.range(0)));
    // Arguments above 10000 bytes become I-frames: 22528 gives an I-frame and 4096 a P-frame.
    const MEDIA_FRAME_TYPE_E type = state.range(0) > 10000 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    MEDIA_FRAME_S f{type, data.data(), static_cast<UINT_T>(data.size()), 0, 0};
    for (auto _ : state) {
        // The pts grows by 40000 on every call, so each frame is newer than the one before it.
        f.pts += 40000;
        benchmark::DoNotOptimize(RAVU_APP_Put_Frame(0, &f));
    }
}
BENCHMARK(BM_PutFrame)->Arg(22 * 1024)->Arg(4 * 1024);

void BM_BareAppend(benchmark::State& state)
{
    W();
    std::vector<BYTE_T> data = Frame(static_cast<size_t>(state.range(0)));
    const MEDIA_FRAME_TYPE_E type = state.range(0) > 10000 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    UINT64_T pts = 0;
    for (auto _ : state) {
        pts += 40000;
        // Same channel, bytes, type and pts steps as BM_PutFrame, so the gap between the two is
        // the hand-off's own work.
        benchmark::DoNotOptimize(
            ravu_ipc_ring_buffer_append_data(0, data.data(), static_cast<UINT_T>(data.size()), type, pts));
    }
}
BENCHMARK(BM_BareAppend)->Arg(22 * 1024)->Arg(4 * 1024);

void BM_BlackFromCache(benchmark::State& state)
{
    W();
    for (auto _ : state) {
        SendBlackScreen(0);
    }
}
BENCHMARK(BM_BlackFromCache);

void BM_BlackReadPerCall(benchmark::State& state)
{
    W();
    for (auto _ : state) {
        // Clearing the cache on every call makes each SendBlackScreen read the file again.
        BlackFrameCacheReset();
        SendBlackScreen(0);
    }
}
BENCHMARK(BM_BlackReadPerCall);

} // namespace
