// The live sender's nap: a kick (a change of the slot's send state) ends a
// nap at once, also one that begins after the kick, so a live start is
// served without waiting out the nap the sender began before it; a stop
// request ends it as before.
#include "common/wait_until.h"
#include "rtc/transfer/transfer_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace
{

// Longer than the wait below: a nap that is not cut short fails the test.
constexpr UINT_T kLongNapMs = 120000;

TEST(SenderNap, EndsOnAKickOrAStopRequest)
{
    struct Case {
        const char* name;
        bool kick_before; // the kick comes before the nap begins
        bool stop;        // a stop request (stat 2) instead of a kick
    };
    const Case cases[] = {
        {"kick during the nap", false, false},
        {"kick before the nap", true, false},
        {"stop request", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<INT_T> stat{1};
        std::atomic<INT_T> running{1};
        TRANSFER_SENDER_WAKE_S wake;
        const TRANSFER_SENDER_ARG_S arg{0, &stat, &running, &wake};
        if (c.kick_before) {
            transfer_sender_kick(&arg);
        }
        std::atomic<bool> began{false};
        auto nap = std::async(std::launch::async, [&] {
            began = true;
            transfer_sender_nap(&arg, kLongNapMs);
        });
        ASSERT_TRUE(ravu_test::wait_until([&] { return began.load(); }, std::chrono::seconds(60)));
        if (c.stop) {
            stat = 2;
            transfer_sender_wake(&arg);
        } else if (!c.kick_before) {
            // Kick until the nap ends: one kick may come before the nap waits,
            // and is then taken by it.
            EXPECT_TRUE(ravu_test::wait_until(
                [&] {
                    transfer_sender_kick(&arg);
                    return nap.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
                },
                std::chrono::seconds(60)));
        }
        EXPECT_EQ(nap.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        if (nap.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            stat = 2; // let the nap end before the record goes
            transfer_sender_wake(&arg);
        }
        nap.get();
    }
}

} // namespace
