/*
 * Exercises the system tick, sleep and random helpers. SysTick tests park the platform tick near
 * 2^31 and 2^32 with plat_tick_set_now and reset the offset afterwards. SysRandom tests fill
 * buffers one element longer than requested, so an untouched sentinel at the end shows nothing was
 * written past the length, then check the range and spread of the values.
 */
#include "base/sys/sys_calls.h"
#include "base/sys/sys_random.h"
#include "common/wait_until.h"
#include "platform/mono_clock.h"

#include <array>
#include <gtest/gtest.h>
#include <set>
#include <vector>

class SysTick : public ::testing::Test
{
protected:
    // Without this reset a tick parked near the wrap would carry into later tests.
    void TearDown() override { plat_tick_set_offset(0); }
};

TEST_F(SysTick, PassesTwoToTheThirtyOneWithoutTurningNegative)
{
    plat_tick_set_now(0x7FFFFFFFu);
    const SYS_TICK_T t = GetSystemTickCount();
    // A tick widened through a signed 32-bit value would become a huge 64-bit number here, and the
    // upper bound catches that.
    EXPECT_GE(t, 0x7FFFFFFFull);
    EXPECT_LE(t, 0xFFFFFFFFull);
}

TEST_F(SysTick, WrapsToZeroAfterTwoToTheThirtyTwo)
{
    plat_tick_set_now(0xFFFFFFFFu - 30);
    const SYS_TICK_T before = GetSystemTickCount();
    EXPECT_GE(before, 0xFFFFFFFFull - 30);
    // Starting 30 ms below 2^32, the tick must come back under 1000 once it wraps.
    ASSERT_TRUE(ravu_test::wait_until([] { return GetSystemTickCount() < 1000; }));
    // A zero high half shows the count wraps modulo 2^32 instead of growing past it.
    EXPECT_EQ(GetSystemTickCount() >> 32, 0u);
}

TEST(SysCalls, SleepCoversSecondsAndRemainder)
{
    const uint64_t start = plat_monotonic_ms();
    SystemSleep(1500);
    EXPECT_GE(plat_monotonic_ms() - start, 1500u);
}

// A byte below its bound; range 0 is the special case "below 255".
class SysRandomRange : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(SysRandomRange, EveryByteStaysBelowTheBoundAndEveryValueOccurs)
{
    const unsigned range = GetParam();
    // Range 0 gives the same expected bound as range 255, so values run from 0 to 254.
    const unsigned bound = range == 0 ? 255 : range;
    std::vector<BYTE_T> buf(64 * 1024 + 1, 0xEE);
    ASSERT_EQ(
        ravu_get_random_data(buf.data(), static_cast<INT_T>(buf.size() - 1), static_cast<BYTE_T>(range)),
        OPRT_OK);
    std::set<unsigned> seen;
    for (size_t i = 0; i + 1 < buf.size(); ++i) {
        ASSERT_LT(buf[i], bound);
        seen.insert(buf[i]);
    }
    // With bound 254, each value is expected about 258 times (65536 / 254).
    EXPECT_EQ(seen.size(), bound); // 64 Ki draws cover up to 255 values
    EXPECT_EQ(buf.back(), 0xEE);   // nothing written past size
}

INSTANTIATE_TEST_SUITE_P(Ranges, SysRandomRange, ::testing::Values(0u, 1u, 16u, 254u));

TEST(SysRandom, StringIsUniformLowercaseHexWithoutTerminator)
{
    constexpr size_t kLen = 16 * 4096 + 1; // odd: the last character uses half a byte
    std::vector<CHAR_T> buf(kLen + 1, '#');
    ASSERT_EQ(ravu_get_random_string(buf.data(), static_cast<INT_T>(kLen)), OPRT_OK);
    std::array<size_t, 16> counts{};
    for (size_t i = 0; i < kLen; ++i) {
        const char c = buf[i];
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << "at " << i;
        ++counts[static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10)];
    }
    for (size_t n : counts) { // expected 4096 each; 25 % is far beyond chance
        EXPECT_GT(n, 3072u);
        EXPECT_LT(n, 5120u);
    }
    EXPECT_EQ(buf[kLen], '#');
}

TEST(SysRandom, EmptyRequestsSucceedAndNullBuffersAreRefused)
{
    EXPECT_EQ(ravu_get_random_data(nullptr, 0, 16), OPRT_OK);
    // A negative length counts as an empty request, so the null buffer is accepted.
    EXPECT_EQ(ravu_get_random_string(nullptr, -1), OPRT_OK);
    EXPECT_EQ(ravu_get_random_data(nullptr, 4, 16), OPRT_INVALID_PARM);
    EXPECT_EQ(ravu_get_random_string(nullptr, 4), OPRT_INVALID_PARM);
}

TEST(SysRandom, RandomWordIsFourBytesBelow255)
{
    std::set<UINT_T> seen;
    for (int i = 0; i < 1000; ++i) {
        const UINT_T v = ravu_random();
        for (int b = 0; b < 4; ++b) {
            // No byte of the word may be 0xFF, so each byte lies below 255.
            ASSERT_NE((v >> (8 * b)) & 0xFF, 0xFFu);
        }
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 990u);
}
