// A session that ends while the SD threads push playback and download frames
// and its client talks: the buffers are freed once, after the last user let go
// (ASan and TSan builds run this), every later push is refused, and the
// talkback ends with one stop event.
#include "common/wait_until.h"
#include "media/media_types.h"
#include "media_fixture.h"
#include "module_env.h"
#include "rtc/transfer/media/download.h"
#include "rtc/transfer/media/playback.h"
#include "rtc/transfer/media/talkback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace
{

using namespace transfertest;
using mediatest::annexb_unit;

constexpr int kPushes = 2000; // enough to overlap the end; bounded so the records stay small

// Sends a command as the phone and waits for `replies` more replies recorded
// by the in-memory engine.
bool ask(ModuleEnv& env, MemEngine& mem, int h, uint16_t high, const std::vector<uint32_t>& body,
         size_t replies)
{
    const size_t had = mem.records(0).size();
    env.engine().write(h, command(high, 0, body, 100 + high));
    return ravu_test::wait_until([&] { return mem.records(0).size() >= had + replies; },
                                 std::chrono::seconds(10));
}

Bytes talk_frame(int req, uint32_t ts)
{
    const Bytes audio(160, 0x5A);
    const P2P_SPEAKER_PARSE_T h{P2P_CMD_MARK, req, 133, 0, 1, 0, ts, static_cast<UINT_T>(audio.size())};
    Bytes b(sizeof h + audio.size());
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + sizeof h, audio.data(), audio.size());
    return b;
}

TEST(MediaTeardownConcurrency, SessionEndWhileSdThreadsPushAndTheClientTalks)
{
    auto owned = std::make_unique<ModuleEnv>();
    ModuleEnv& env = *owned;
    MemEngine mem; // data calls and replies over the fake engine's, before any module thread runs
    ASSERT_EQ(env.start(), 0);
    const int h = env.engine().offer();
    const size_t had = mem.records(0).size();
    env.engine().write(h, login_frame({}));
    env.engine().write(h, command(10, 0, {}, 1));
    ASSERT_TRUE(ravu_test::wait_until([&] { return mem.records(0).size() > had; }));
    ASSERT_TRUE(ask(env, mem, h, 7, {0, 0, 100, 200, 150}, 1)) << "playback start";
    ASSERT_TRUE(ask(env, mem, h, 11, {0, 0, 10, 20}, 1)) << "download start";
    ASSERT_TRUE(ask(env, mem, h, 8, {0, 0}, 2)) << "talkback start";
    ASSERT_TRUE(App::get().wait_events(3));

    std::atomic<bool> go{false};
    std::atomic<int> played{0};
    std::atomic<int> stored{0};
    std::atomic<int> pb_last{0};
    std::atomic<int> dl_last{0};
    auto playback = [&] {
        Bytes f = annexb_unit(0x65, 1800);
        while (!go) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kPushes; ++i) {
            TRANSFER_VIDEO_FRAME_S frame{RAVU_CODEC_VIDEO_H264,
                                         1,
                                         f.data(),
                                         static_cast<UINT_T>(f.size()),
                                         static_cast<UINT64_T>(i) * 40000,
                                         static_cast<UINT64_T>(i) * 40};
            pb_last = ravu_ipc_playback_send_video_frame(0, &frame);
            if (pb_last != 0) {
                return;
            }
            ++played;
        }
    };
    auto download = [&] {
        Bytes f(3000, 0x33);
        while (!go) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kPushes; ++i) {
            STORAGE_FRAME_HEAD_S head{E_VIDEO_PB_FRAME, static_cast<UINT_T>(f.size()), 0, 0};
            dl_last = ravu_ipc_4_app_download_data(0, &head, f.data());
            if (dl_last != 0) {
                return;
            }
            ++stored;
        }
    };
    // A slow link: each media write is still reading its slot buffer when the session ends.
    mem.on_send([](int channel) {
        if (channel != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    std::thread pb(playback);
    std::thread dl(download);
    for (uint32_t i = 0; i < 40; ++i) {
        const Bytes t = talk_frame(108, 1000 + i * 20);
        mem.feed(t);
    }
    go = true;
    ASSERT_TRUE(ravu_test::wait_until([&] { return played > 2 && stored > 2; }));
    env.engine().disconnect(h); // the client leaves mid-stream
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
    pb.join();
    dl.join();

    if (played < kPushes) {
        EXPECT_EQ(pb_last, -1) << "a push after the end finds the slot free";
    }
    if (stored < kPushes) {
        EXPECT_EQ(dl_last, -1);
    }
    TRANSFER_VIDEO_FRAME_S late{RAVU_CODEC_VIDEO_H264, 1, nullptr, 0, 0, 0};
    Bytes f = annexb_unit(0x65, 100);
    late.p_video_buf = f.data();
    late.buf_len = static_cast<UINT_T>(f.size());
    EXPECT_EQ(ravu_ipc_playback_send_video_frame(0, &late), -1);
    const std::vector<int> ids = App::get().ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), TRANS_SPEAKER_STOP), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), TRANS_PLAYBACK_STOP), 1);
    owned.reset(); // the module's threads stop before the in-memory engine goes
}

} // namespace
