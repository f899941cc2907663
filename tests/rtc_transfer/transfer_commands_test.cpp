// The in-session command protocol over the fake engine: replies byte for
// byte, the events raised, the slot's state, and the session's end.
#include "common/wait_until.h"
#include "fake_sd.h"
#include "module_env.h"
#include "rtc/transfer/media/download.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/ravu_ipc_transfer.h"
#include "rtc/transfer/transfer_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{

using namespace transfertest;
using Words = std::vector<uint32_t>;

void run_rows(ModuleEnv& env, int h, const std::vector<GoldenRow>& rows)
{
    int req = 100;
    for (const GoldenRow& r : rows) {
        SCOPED_TRACE(r.name);
        App::get().clear();
        ++req;
        EXPECT_EQ(words(env.request(h, r.high, r.low, r.body, req)), r.reply);
        expect_row_events(r);
    }
}

TEST(TransferCommands, GoldenTable)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    App::get().day_fragments = 3;
    run_rows(env, h, golden_rows());
    // Talkback start: received, then taken; the stop gives it back.
    EXPECT_EQ(words(env.request(h, 8, 0, {0, 0}, 200)), (Words{0, 1}));
    EXPECT_EQ(words(env.reply(h, 8, 0, 200)), (Words{0, 3}));
    EXPECT_EQ(words(env.request(h, 8, 0, {0, 1}, 200)), (Words{0, 1}));
    // A day the application has no list for.
    App::get().day_fragments = -1;
    EXPECT_EQ(words(env.request(h, 3, 1, {0, 2024, 5, 18}, 300)), (Words{0, 2}));
}

// The 30 ms polls of the wait for an idle sender before a live start.
std::atomic<int> g_idle_polls{0};

VOID_T counting_sleep(UINT_T ms)
{
    if (ms == 30) {
        ++g_idle_polls;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A live start waits for the slot's sender to be idle; on a slot where no
// media runs no use of the buffers can begin, so it waits for no poll. With
// live audio running the sender may hold a use: the start still polls.
TEST(TransferCommands, LiveStartPollsForAnIdleSenderOnlyWhileMediaRuns)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    transfer_set_media_time_hooks(counting_sleep, nullptr);
    struct Case {
        const char* name;
        std::vector<Words> setup; // live video requests (channel, operation) before the start
        bool polls;
    };
    const Case cases[] = {
        {"nothing runs", {}, false},
        {"live audio runs", {{0, 4}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int h = env.logged_in_session();
        int req = 1;
        for (const Words& body : c.setup) {
            App::get().clear();
            env.request(h, 6, 0, body, ++req);
            ASSERT_TRUE(App::get().wait_events(1));
        }
        App::get().clear();
        g_idle_polls = 0;
        EXPECT_EQ(words(env.request(h, 6, 0, {0, 0}, ++req)), (Words{0, 1}));
        ASSERT_TRUE(App::get().wait_events(1)); // TRANS_LIVE_VIDEO_START
        EXPECT_EQ(g_idle_polls.load() > 0, c.polls);
        env.engine().disconnect(h);
        ASSERT_TRUE(env.engine().wait_closed(h));
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
    }
    transfer_set_media_time_hooks(nullptr, nullptr);
}

// A download service with its clip at hand sends it, and its end, from the
// start event itself: the start is answered first, the frame goes out under
// the command's request id, and the end answers under the command's head.
TEST(TransferCommands, DownloadSentFromTheStartEventItself)
{
    ModuleEnv env;
    FakeSd sd({"frame-bytes"}, {true});
    sd.at_once = true;
    ASSERT_EQ(env.start(), 0);
    // Download frames join the fake engine's one stream, after the replies.
    struct DataThroughFakeEngine {
        DataThroughFakeEngine()
        {
            const TRANSFER_ENGINE_OPS_S* ops = transfer_engine_ops();
            const TRANSFER_DATA_CALLS_S calls{[](int, int, uint32_t* send_used, uint32_t* recv_used) {
                                                  *send_used = 0;
                                                  *recv_used = 0;
                                                  return 0;
                                              },
                                              ops->send_data, ops->recv_data,
                                              [](int, int, int) { return 1000; }};
            transfer_set_data_calls(&calls);
        }
        ~DataThroughFakeEngine() { transfer_set_data_calls(nullptr); }
    } data;
    const int h = env.logged_in_session();
    const Words started = words(env.request(h, 11, 0, {0, 0, 10, 20}, 77));
    ASSERT_EQ(started.size(), 11u);
    EXPECT_EQ(started.back(), 3u); // success
    ASSERT_TRUE(sd.wait_done());   // the service's calls returned on the module's thread
    const std::string& frame = sd.frames().front();
    const Bytes dl = env.engine().read(h, P2P_DL_HEAD_LEN + frame.size());
    ASSERT_EQ(dl.size(), P2P_DL_HEAD_LEN + frame.size());
    C2C_DOWNLOAD_HEAD head{};
    std::memcpy(&head, dl.data(), sizeof head);
    EXPECT_EQ(head.reqId, 77);
    EXPECT_EQ(head.size, frame.size());
    EXPECT_EQ(std::string(dl.begin() + P2P_DL_HEAD_LEN, dl.end()), frame);
    EXPECT_EQ(words(env.reply(h, 11, 1, 77)), (Words{0, 1, 3}));
    EXPECT_EQ(sd.results(), (std::vector<int>{0, 0, 0}));
}

// A range the store refuses (no event there, another download running) is
// refused after the start was answered: the phone hears the end at once
// rather than waiting for data that never comes, and the session goes on.
TEST(TransferCommands, DownloadTheStoreRefusesEndsAtOnce)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    struct Refusing {
        Refusing() { App::get().refuse_download = true; }
        ~Refusing() { App::get().refuse_download = false; }
    } refusing;
    const int h = env.logged_in_session();
    const Words started = words(env.request(h, 11, 0, {0, 0, 10, 20}, 78));
    ASSERT_EQ(started.size(), 11u);
    EXPECT_EQ(words(env.reply(h, 11, 1, 78)), (Words{0, 1, 3}));
    EXPECT_EQ(words(env.request(h, 10, 0, {}, 79)), (Words{0x00010001}));
    EXPECT_EQ(env.engine().close_reason(h), 0);
}

TEST(TransferCommands, OddFramingKeepsTheStreamInStep)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    env.engine().piece_size(h, 7); // every command arrives in pieces

    // A wrong mark is still handled, and echoed.
    env.engine().write(h, command(10, 0, {}, 5, 0x11111111));
    const Words head = words(env.engine().read(h, 20));
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head[0], 0x11111111u);
    EXPECT_EQ(words(env.engine().read(h, 4)), (Words{0x00010001}));

    // A body of 300 bytes: the first 236 are handled, the rest read and dropped.
    Words big(75, 0);
    big[0] = 2;
    env.engine().write(h, command(5, 0, big, 6));
    env.engine().write(h, command(10, 0, {}, 7));
    EXPECT_EQ(words(env.reply(h, 5, 0, 6)), (Words{2, 6, 4}));
    EXPECT_EQ(words(env.reply(h, 10, 0, 7)), (Words{0x00010001}));
    EXPECT_EQ(env.engine().close_reason(h), 0);
}

TEST(TransferCommands, ReplyTakenInPartEndsTheSession)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    env.engine().cut_sends(h, 10);
    env.engine().write(h, command(10, 0, {}, 8));
    ASSERT_TRUE(ravu_test::wait_until([&] { return env.engine().close_reason(h) == 6; }));
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
}

TEST(TransferCommands, SessionEndRaisesTheStopsOfItsState)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, Words>> setup; // high, body
        size_t setup_events;                           // raised after the first replies, so waited for
        std::vector<int> stops;
    };
    const Case cases[] = {
        {"live video and audio", {{6, {0, 0}}, {6, {0, 4}}}, 2, {1, 3}},
        {"playback with audio", {{7, {0, 0, 1, 2, 1}}, {7, {0, 4}}}, 2, {15, 13}},
        {"playback paused", {{7, {0, 0, 1, 2, 1}}, {7, {0, 1}}}, 2, {15}},
        {"download started", {{11, {0, 0, 1, 2}}}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App::get().clear();
        const int h = env.logged_in_session();
        int req = 1;
        for (const auto& [high, body] : c.setup) {
            env.request(h, high, 0, body, ++req);
        }
        ASSERT_TRUE(App::get().wait_events(c.setup_events));
        App::get().clear();
        env.engine().disconnect(h);
        ASSERT_TRUE(env.engine().wait_closed(h));
        EXPECT_EQ(env.engine().close_reason(h), 6);
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
        EXPECT_EQ(App::get().ids(), c.stops);
    }
    // The freed slot is taken again.
    const int again = env.logged_in_session();
    EXPECT_EQ(words(env.request(again, 5, 0, {0}, 9)), (Words{0, 6, 4}));
}

} // namespace
