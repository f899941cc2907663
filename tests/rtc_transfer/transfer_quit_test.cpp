// Quit, stream close and secret mode with the listener blocked and sessions
// streaming: every session closed with its reason, every thread joined, the
// table freed. Run under ThreadSanitizer too.
#include "common/wait_until.h"
#include "module_env.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

#include <gtest/gtest.h>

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
        ASSERT_TRUE(
            ravu_test::wait_until([&] { return env.engine().listening(); }, std::chrono::seconds(10)));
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
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; },
                                      std::chrono::seconds(10)));
    env.logged_in_session();
}

} // namespace
