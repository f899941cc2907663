// The traffic shares of the three transports, row by row, plus probes.
#include "rtc/session/rtc_p2p_session.h"

#include <gtest/gtest.h>

namespace
{

// One case for rtc_session_shares: the states passed in for ice, udp and tcp, and the three shares
// the call is expected to return for them.
struct ShareRow {
    int ice, udp, tcp;
    rtc_shares_t want;
};

TEST(SessionShares, FollowTheFirstMatchingRow)
{
    // Each state runs from -1 to 2. As one worked row, ice 1, udp 1 and tcp 2 expect ice 100, udp
    // 10 and tcp 100, while all three at 0 or all at -1 expect no share at all.
    const ShareRow rows[] = {
        {2, 2, 2, {100, 0, 0}},  {2, -1, -1, {100, 0, 0}}, {1, 2, 1, {100, 100, 0}},
        {0, 2, 1, {0, 100, 0}},  {-1, 2, -1, {0, 100, 0}}, {1, 1, 2, {100, 10, 100}},
        {-1, 0, 2, {0, 0, 100}}, {0, 1, 2, {0, 10, 100}},  {1, 1, 1, {100, 10, 10}},
        {1, -1, 0, {100, 0, 0}}, {0, 1, 1, {0, 100, 10}},  {-1, 1, -1, {0, 100, 0}},
        {0, 0, 1, {0, 0, 100}},  {0, 0, 0, {0, 0, 0}},     {-1, -1, -1, {0, 0, 0}},
    };
    for (const ShareRow& r : rows) {
        const rtc_shares_t got = rtc_session_shares(r.ice, r.udp, r.tcp);
        // Streaming the three inputs names the failing row, since every row is checked in one
        // test.
        EXPECT_EQ(got.ice, r.want.ice) << r.ice << " " << r.udp << " " << r.tcp;
        EXPECT_EQ(got.udp, r.want.udp) << r.ice << " " << r.udp << " " << r.tcp;
        EXPECT_EQ(got.tcp, r.want.tcp) << r.ice << " " << r.udp << " " << r.tcp;
    }
}

} // namespace
