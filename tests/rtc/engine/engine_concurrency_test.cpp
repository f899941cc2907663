// The engine under calls from many threads, and deinit while calls are in
// flight: blocked waiters return -1, running calls finish, nothing is freed
// under them (run under TSan as well).
#include "engine_fixture.h"

#include <atomic>
#include <thread>

namespace rtctest
{
namespace
{

// Each of four threads runs 40 rounds over eight session ids of its own ("t0-0" to "t3-7", 32 in
// all), mixing offers, candidates, closes, remote-online calls and info queries with the worker.
// Handles 1 to 8 may or may not name a live session at the moment of the call, so the results of
// close and get_session_info are not checked.
TEST(EngineConcurrency, CallsFromFourThreadsWhileTheWorkerRuns)
{
    ravu_p2p_rtc_set_session_ops(scripted_session_ops());
    SessionScript::get().reset();
    ravu_p2p_rtc_options_t o = engine_options();
    ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 40; ++i) {
                // i % 8 makes each id recur five times in 40 rounds, so repeated offers and
                // candidates for live sessions are exercised as well as new ones.
                const std::string sid = "t" + std::to_string(t) + "-" + std::to_string(i % 8);
                set_signaling(signaling(hdr(sid), offer_msg()));
                set_signaling(signaling(hdr(sid, "candidate"), R"({"candidate":"candidate:1"})"));
                ravu_p2p_rtc_close(1 + (i % 8), i);
                ravu_p2p_rtc_set_remote_online("app1");
                ravu_p2p_rtc_session_info_t info{};
                ravu_p2p_rtc_get_session_info(1 + (i % 8), &info);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Sessions are made by the worker after set_signaling returns, so the count is polled rather
    // than read once. Only a floor of four is asserted, because how many of the 32 ids get a
    // session depends on how the threads interleave with the closes.
    EXPECT_TRUE(ravu_test::wait_until([] { return SessionScript::get().count() >= 4; }));
    EXPECT_EQ(ravu_p2p_rtc_deinit(), 0);
}

TEST(EngineConcurrency, DeinitUnderBlockedListenAndRunningCalls)
{
    // Three rounds of init and deinit in one process, each with fresh session ops and a reset
    // script, so a deinit that leaves state behind would show in the next round.
    for (int round = 0; round < 3; ++round) {
        ravu_p2p_rtc_set_session_ops(scripted_session_ops());
        SessionScript::get().reset();
        ravu_p2p_rtc_options_t o = engine_options();
        ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
        // listen_result starts at 0, so any value that listen returns ends the wait below.
        std::atomic<int> listen_result{0};
        std::atomic<bool> listening{false};
        std::thread listener([&] {
            // Set just before listen is entered, so listen may not yet be blocked when deinit
            // runs; both orders must end with -1.
            listening = true;
            listen_result = ravu_p2p_rtc_listen();
        });
        std::atomic<int> calls{0};
        std::atomic<bool> refused{false};
        std::thread caller([&] {
            while (!refused) {
                // calls % 4 cycles four session ids, mixing repeats with new offers. Once deinit
                // has run, set_signaling returns -1, which sets refused and ends the loop.
                const int rc = set_signaling(signaling(hdr("busy" + std::to_string(calls % 4)), offer_msg()));
                refused = rc == -1;
                ravu_p2p_rtc_check(1);
                ++calls;
            }
        });
        // Deinit runs only after the listener has started and the caller has made more than 20
        // calls, so calls are in flight when it does.
        ASSERT_TRUE(ravu_test::wait_until([&] { return listening && calls > 20; }));
        EXPECT_EQ(ravu_p2p_rtc_deinit(), 0);
        if (!ravu_test::wait_until([&] { return listen_result != 0; })) {
            listener.detach(); // blocked for good: the failure is reported, not hung on
            refused = true;
            caller.join();
            FAIL() << "listen still blocked after deinit";
        }
        listener.join();
        caller.join();
        // A listen cut short by deinit returns -1, and the caller must have seen set_signaling
        // refused.
        EXPECT_EQ(listen_result, -1);
        EXPECT_TRUE(refused);
    }
}

} // namespace
} // namespace rtctest
