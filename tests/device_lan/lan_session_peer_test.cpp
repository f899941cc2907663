// Version "4.0" against the independent phone-side client: the phone has
// full control before the clock is synced, and each neighbour's attack on a
// session ends the connection it touched and nothing else.
#include "dp_engine_env.h"
#include "lan_peer_fixture.h"

#include "base/time/uni_time.h"
#include "device_core/gw_cntl.h"

#include <algorithm>
#include <string>
#include <vector>

TEST_F(LanLinkPeer, SessionIsTheAuthorityWithTheClockNeverSynced)
{
    RERUN_OUTSIDE_SESSIONS();
    ASSERT_NE(OPRT_OK, uni_time_check_time_sync());
    ASSERT_STREQ("4.0", get_gw_cntl()->gw_if.lan_prtl_ver);
    set_cache_bool(1, true, VALID_CLOUD); // an unchanged command is answered with a report
    const std::string out = client(R"(session --dps '{"dps":{"1":true}}')");
    for (const char* line :
         {"ok frame_before_session_closes", "ok command_taken_whatever_the_clock", "ok report_in_session",
          "ok wifi_change_taken", "ok injected_frame_ends_session", "ok replayed_frame_ends_session",
          "ok frame_of_another_session_ends_it", "ok proof_without_key_ends_it", "ok oldest_idle_gave_way"}) {
        EXPECT_NE(std::string::npos, out.find(line)) << line << " in\n" << out;
    }
    // The command and the phone's data-point query, in the engine's order.
    ASSERT_TRUE(dptest::wait_events(2));
    const std::vector<std::string> got = dptest::events();
    EXPECT_EQ(1, std::count(got.begin(), got.end(), "obj 0 0 - 1:b1"));
    EXPECT_EQ(1, std::count(got.begin(), got.end(), "query own1 1"));
}
