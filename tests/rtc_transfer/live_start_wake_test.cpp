// A live start is served at once: it wakes the engine loop, whose pass then
// takes the slot's reader. The fake engine's loop passes only when woken
// while nobody streams (as the engine's loop sleeps then), so a start that
// did not wake it would never be served.
#include "common/wait_until.h"
#include "module_env.h"
#include "rtc/transfer/transfer_internal.h"

#include <gtest/gtest.h>

namespace
{

using namespace transfertest;

TEST(LiveStartWake, LiveVideoStartIsTakenByTheLoopsNextPass)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> before; // a live request before the video start
    };
    const Case cases[] = {
        {"video start alone", {}},
        {"video start after an audio start", {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleEnv env;
        ASSERT_EQ(env.start(), 0);
        const int h = env.logged_in_session();
        P2P_SESSION_S& slot = p2p_ctl().sessions[0];
        ASSERT_EQ(slot.session, h);
        int req = 1;
        if (!c.before.empty()) {
            env.request(h, 6, 0, c.before, ++req);
        }
        EXPECT_EQ(slot.ringChannels.load(), 0u) << "nothing read before the video start";
        env.request(h, 6, 0, {0, 0}, ++req);
        EXPECT_TRUE(ravu_test::wait_until([&] { return slot.ringChannels.load() != 0; }))
            << "the loop's pass never took the slot's reader";
    }
}

} // namespace
