// The upgrade state's owner: what each reported moment leaves, in the order
// a download, an order for a sub-device and the application report them.
#include "device_core/upgrade_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

enum Event { kSubOrdered, kFirstBytes, kEnded, kServicesBack };

struct Row {
    const char* name;
    std::vector<std::pair<Event, UPGRADE_STATE_T>> steps; // the event, then the state it leaves
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

class UpgradeStateOwner : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override { upgrade_state_clear(); }
    void TearDown() override { upgrade_state_clear(); }
};

TEST_P(UpgradeStateOwner, Transitions)
{
    EXPECT_EQ(UPGRADE_NONE, upgrade_state());
    int n = 0;
    for (const auto& [event, want] : GetParam().steps) {
        switch (event) {
        case kSubOrdered:
            upgrade_state_sub_ordered();
            break;
        case kFirstBytes:
            upgrade_state_image_arriving();
            break;
        case kEnded:
            upgrade_state_download_ended();
            break;
        case kServicesBack:
            upgrade_state_clear();
            break;
        }
        EXPECT_EQ(want, upgrade_state()) << "after step " << n;
        ++n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpgradeStateOwner,
    ::testing::Values(
        // Stored: the doors stay refused until the board restarts; a second end changes nothing.
        Row{"stored", {{kFirstBytes, 2}, {kFirstBytes, 2}, {kEnded, 3}, {kEnded, 3}}},
        // Failed after the first bytes, services started again.
        Row{"failed_and_resumed", {{kFirstBytes, 2}, {kServicesBack, 0}, {kEnded, 0}}},
        // Failed after the first bytes, no resume (the device reboots).
        Row{"failed_no_resume", {{kFirstBytes, 2}, {kEnded, 3}}},
        // The host never sent a byte: nothing was ever held.
        Row{"host_never_answered", {{kEnded, 0}}}, Row{"sub_device", {{kSubOrdered, 1}, {kEnded, 0}}},
        Row{"sub_device_refused_before_download",
            {{kSubOrdered, 1}, {kSubOrdered, 1}, {kEnded, 0}, {kEnded, 0}}},
        // An order for a sub-device while our image arrives does not lift the drop.
        Row{"sub_order_during_ours", {{kFirstBytes, 2}, {kSubOrdered, 2}, {kEnded, 3}, {kSubOrdered, 3}}}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

} // namespace
