// Quit, stream close and secret mode with the listener blocked and sessions
// streaming: every session closed with its reason, every thread joined, the
// table freed; and with the ring stalled while a sender waits for an
// I-frame. Run under ThreadSanitizer too.
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/wait_until.h"
#include "module_env.h"
#include "ring_feeder.h"
#include "rtc/transfer/ravu_ipc_transfer.h"
#include "rtc/transfer/transfer_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace
{

using namespace transfertest;

TEST(TransferConcurrency, QuitWithTheListenerBlockedClosesAndJoinsEverything)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ModuleEnv env;
        ASSERT_EQ(env.start(), 0);
        const int a = env.logged_in_session();
        const int b = env.logged_in_session();
        env.request(a, 6, 0, {0, 0}, 2);
        env.request(b, 6, 0, {0, 0}, 2);
        ASSERT_TRUE(ravu_test::wait_until([&] { return env.engine().listening(); }));
        ASSERT_EQ(ravu_ipc_tranfser_quit(), 0);
        EXPECT_EQ(env.engine().close_reason(a), 10);
        EXPECT_EQ(env.engine().close_reason(b), 10);
        EXPECT_EQ(env.engine().listen_breaks(), 1);
        EXPECT_EQ(ravu_ipc_get_client_online_num(), -1);
        EXPECT_EQ(ravu_ipc_tranfser_quit(), -1);
        // A session the engine offers now finds nobody listening.
        const int late = env.engine().offer();
        EXPECT_EQ(env.engine().close_reason(late), 0);
        // Started again from scratch.
        ASSERT_EQ(env.start(), 0);
        env.engine().write(late, login_frame({}));
        EXPECT_TRUE(env.login(env.engine().offer()));
    }
}

TEST(TransferConcurrency, StreamCloseEndsEverySessionWhileCommandsRun)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    std::vector<int> handles;
    for (int i = 0; i < 4; ++i) {
        handles.push_back(env.logged_in_session());
    }
    // Commands keep arriving while the sessions are closed under them.
    for (int h : handles) {
        for (int i = 0; i < 20; ++i) {
            env.engine().write(h, command(6, 0, {0, static_cast<uint32_t>(i % 2 == 0 ? 0 : 3)}, i));
        }
    }
    ASSERT_EQ(ravu_ipc_p2p_stream_close(), 0);
    for (int h : handles) {
        ASSERT_TRUE(env.engine().wait_closed(h));
        EXPECT_EQ(env.engine().close_reason(h), 9);
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; }));
    env.logged_in_session();
}

// Waits for `done` with a hung-run deadline. A module with a thread that
// never ends cannot be quit or joined, so the run ends there.
void finishes_or_exit(const char* what, const std::function<bool()>& done)
{
    if (!ravu_test::wait_until(done, std::chrono::seconds(60))) {
        ADD_FAILURE() << what << " never finished: a wait on the ring was left running";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// Runs `step` on a thread of its own and waits for it to return.
void must_return(const char* what, const std::function<void()>& step)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        step();
        done = true;
    });
    finishes_or_exit(what, [&] { return done.load(); });
    t.join();
}

// The ring the live readers read has had no I-frame for over three seconds,
// then no frame at all: a reader that starts live video finds no I-frame to
// start at, and the loop's pass never waits for one. The session end, and the
// module's quit, still return.
TEST(TransferConcurrency, SessionEndAndQuitWithTheRingStalledUnderAStartingReader)
{
    const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"640x360.h264"});
    const std::string clip = ravu_test::read_file(dir + "/640x360.h264");
    RingFeeder feeder; // first: the ring outlives the module
    for (int channel : {0, 1, 2}) {
        feeder.video(channel, clip, false);
    }
    feeder.start();
    feeder.drop_keys(true);
    const size_t from = feeder.appended(0);
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return feeder.appended(0) >= from + 100; }, std::chrono::seconds(60)));
    feeder.stop();

    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    // The pass took the slot's reader (it notes the channel before it reads).
    const auto reading = [](int slot) {
        return ravu_test::wait_until([slot] { return p2p_ctl().sessions[slot].ringChannels.load() != 0; },
                                     std::chrono::seconds(60));
    };
    // A reader starting, then its phone gone: the session ends.
    const int a = env.logged_in_session();
    env.request(a, 6, 0, {0, 0}, 2);
    ASSERT_TRUE(reading(0));
    env.engine().disconnect(a);
    // Logged once the loop's pass is done with the session.
    finishes_or_exit("the session end",
                     [&] { return env.log().find("init over session") != std::string::npos; });

    // Two more readers starting, then the module quits.
    media_test::LogCapture::clear();
    const int b = env.logged_in_session();
    env.request(b, 6, 0, {0, 0}, 3);
    ASSERT_TRUE(reading(0));
    const int c = env.logged_in_session();
    env.request(c, 6, 0, {0, 0}, 4);
    ASSERT_TRUE(reading(1));
    must_return("the module quit", [] { EXPECT_EQ(ravu_ipc_tranfser_quit(), 0); });
    EXPECT_EQ(env.engine().close_reason(b), 10);
    EXPECT_EQ(env.engine().close_reason(c), 10);

    // Frames flow again and the module starts anew: a session on a slot that
    // was released reads the ring from its newest I-frame.
    feeder.drop_keys(false);
    feeder.start();
    ASSERT_EQ(env.start(), 0);
    media_test::LogCapture::clear();
    const int d = env.logged_in_session();
    env.request(d, 6, 0, {0, 0}, 5);
    EXPECT_TRUE(ravu_test::wait_until([] { return p2p_ctl().sessions[0].vIFrameCnt.load() > 0; },
                                      std::chrono::seconds(60)))
        << "the released reader slot never read an I-frame again";
}

} // namespace
