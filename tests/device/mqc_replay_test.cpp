// The replay table of commands over a link without TLS, on its own.
#include "device/mqc/mqc_replay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

constexpr TIME_T kNow = 1700000000;

class MqcReplay : public ::testing::Test
{
protected:
    bool take(TIME_T t, const std::string& text, TIME_T now = kNow, BOOL_T synced = TRUE)
    {
        return mqc_replay_take(tbl_.get(), t, text.c_str(), now, synced) == TRUE;
    }
    std::unique_ptr<MQC_REPLAY_S> tbl_ = std::make_unique<MQC_REPLAY_S>();
};

TEST_F(MqcReplay, WindowEdgesAndRepeats)
{
    struct Row {
        TIME_T t;
        const char* text;
        bool taken;
    };
    const Row rows[] = {
        {kNow, "a", true},         {kNow, "a", false},       // the same command again
        {kNow, "b", true},                                   // another command of the same second
        {kNow - 1, "a", true},                               // the same text at another time
        {kNow - 600, "c", true},                             // the window's edges
        {kNow + 600, "c", true},   {kNow - 601, "d", false}, // just outside
        {kNow + 601, "d", false},  {0, "e", false},
        {4294967295U, "e", false}, {kNow + 600, "c", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.taken, take(r.t, r.text)) << r.t << " " << r.text;
    }
}

TEST_F(MqcReplay, UnsyncedClockTakesEverythingAndRemembersNothing)
{
    EXPECT_TRUE(take(5, "a", 10, FALSE));
    EXPECT_TRUE(take(5, "a", 10, FALSE));
    EXPECT_TRUE(take(kNow, "a", kNow + 100000, FALSE));
    EXPECT_TRUE(take(kNow, "a")); // synced now: first time it is remembered
    EXPECT_FALSE(take(kNow, "a"));
}

TEST_F(MqcReplay, EntriesLeaveWithTheWindowAndAFullTableNeverForgetsARepeat)
{
    // Commands spread over the window fill the table.
    for (int i = 0; i < MQC_REPLAY_SLOTS; ++i) {
        ASSERT_TRUE(take(kNow - 500 + static_cast<TIME_T>(i), "cmd" + std::to_string(i)));
    }
    // One more: the oldest had to go while still in the window, so a command
    // stamped at or before its time cannot be told from a repeat any more.
    ASSERT_TRUE(take(kNow, "new"));
    EXPECT_FALSE(take(kNow - 500, "cmd0"));
    EXPECT_FALSE(take(kNow - 500, "never seen"));
    EXPECT_TRUE(take(kNow - 499 + MQC_REPLAY_SLOTS, "later"));
    for (int i = 1; i < MQC_REPLAY_SLOTS; ++i) {
        EXPECT_FALSE(take(kNow - 500 + static_cast<TIME_T>(i), "cmd" + std::to_string(i))) << i;
    }

    // Ten minutes on the old entries are out of the window and free again:
    // the table takes a full set of new ones without forgetting any in time.
    const TIME_T later = kNow + 700;
    for (int i = 0; i < MQC_REPLAY_SLOTS - 2; ++i) {
        ASSERT_TRUE(take(later, "next" + std::to_string(i), later)) << i;
    }
    EXPECT_FALSE(take(later, "next0", later));
    EXPECT_FALSE(take(kNow, "new", later)); // its repeat: by now outside the window
}

} // namespace
