// Version "4.0" against the independent phone-side client: the phone has
// full control before the clock is synced and while the cloud is unreachable,
// and each neighbour's attack on a session ends the connection it touched and
// nothing else.
#include "dp_engine_env.h"
#include "lan_peer_fixture.h"

#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"

#include <algorithm>
#include <atomic>
#include <future>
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

namespace
{

// A cloud call on "cmmod" that has not returned (the cloud's HTTPS dropped on
// the path: a connect waits out its time-outs) until the test lets it.
std::atomic<bool> s_cloud_call_waiting{false};
std::shared_future<void> s_cloud_answer;

void cloud_call_without_answer(MESSAGE*)
{
    s_cloud_call_waiting = true;
    s_cloud_answer.wait();
    dptest::record_event("cloud call returned");
}

} // namespace

// The cloud unreachable (no MQTT, a cloud call hanging on "cmmod"): the
// phone's command reaches the application and both phones get its report
// before that call returns.
TEST_F(LanLinkPeer, PhoneCommandAndReportDoNotWaitOnACloudCall)
{
    RERUN_OUTSIDE_SESSIONS();
    ASSERT_NE(1, get_mqc_conn_stat());
    set_cache_bool(1, true, VALID_CLOUD); // an unchanged command is answered with a report
    std::promise<void> answer;
    s_cloud_answer = answer.get_future().share();
    MSG_ID call = 0;
    ASSERT_EQ(OPRT_OK, cmmod_get_free_msgid(&call));
    ASSERT_EQ(OPRT_OK, cmmod_reg_msgcb(call, cloud_call_without_answer));
    static int token = 0;
    ASSERT_EQ(OPRT_OK, cmmod_post_msg(call, &token, sizeof token));
    ASSERT_TRUE(ravu_test::wait_until([] { return s_cloud_call_waiting.load(); }));

    const std::string out = client(R"(command --dps '{"dps":{"1":true}}')");
    dptest::record_event("phone has its reports");
    answer.set_value();
    EXPECT_NE(std::string::npos, out.find(R"(report 0 {"dps":{"1":true})")) << out;
    EXPECT_NE(std::string::npos, out.find(R"(report 1 {"dps":{"1":true})")) << out;
    ASSERT_TRUE(dptest::wait_events(3));
    const std::vector<std::string> want{"obj 0 0 - 1:b1", "phone has its reports", "cloud call returned"};
    EXPECT_EQ(want, dptest::events());
    cmmod_unreg_msgcb(call);
}
