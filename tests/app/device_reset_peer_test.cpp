// Factory reset against the door-station simulator: the reset order is on the
// line before the reboot, and the stored data is gone.
#include "app/controller/controller_hooks.h"
#include "app/serial/serial_link.h"
#include "app/system/device_reset.h"
#include "base/log/log.h"
#include "common/log_lines.h"
#include "common/wait_until.h"
#include "controller_fixture.h"
#include "platform/reboot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

namespace
{

std::atomic<int> g_reboots{0};
std::atomic<UINT_T> g_order_sent_at_reboot{0};
std::atomic<int> g_reset_events{0}; // "curr event:5" lines
std::atomic<int> g_reset_events_at_reboot{0};

void catch_reboot()
{
    g_order_sent_at_reboot = TalkOrdersSent(RESET_ORDER);
    g_reset_events_at_reboot = g_reset_events.load();
    ++g_reboots;
}

void count_reset_events(const char* str, FILE*)
{
    std::string text;
    if (ravu_test::log_line_text(str, &text) && text == "curr event:5") {
        ++g_reset_events;
    }
}

class DeviceResetPeer : public ControllerBench
{
protected:
    void SetUp() override
    {
        ControllerBench::SetUp();
        g_reboots = 0;
        plat_reboot_set_catcher(catch_reboot);
    }
    void TearDown() override
    {
        plat_reboot_set_catcher(nullptr);
        ControllerBench::TearDown();
    }
};

TEST_F(DeviceResetPeer, OrderLeavesBeforeTheReboot)
{
    for (const char* f : {"/DeviceInfo/ravu/ravu_user.db_bak", "/DeviceInfo/ravu/ravu_user.db",
                          "/DeviceInfo/RoomInfo.conf"}) {
        root_.Write(f, "data");
    }
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    const UINT_T before = TalkOrdersSent(RESET_ORDER);
    g_reset_events = 0;
    ASSERT_EQ(AddOutputTerm("reset_events", count_reset_events), OPRT_OK);
    IPC_APP_Reset_System_CB(0);
    DelOutputTerm("reset_events");
    EXPECT_EQ(g_reset_events_at_reboot, 1) << "LED event 5 (reset done) before the reboot";
    EXPECT_EQ(g_reboots, 1);
    EXPECT_EQ(g_order_sent_at_reboot, before + 1) << "the reset order was written before the reboot";
    ASSERT_NO_FATAL_FAILURE(Barrier());
    bool seen = false;
    for (const std::string& line : Received()) {
        seen = seen || line.find(" cmd=3 ") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    for (const char* f : {"/DeviceInfo/ravu/ravu_user.db_bak", "/DeviceInfo/ravu/ravu_user.db",
                          "/DeviceInfo/RoomInfo.conf"}) {
        EXPECT_EQ(root_.Read(f), "<missing>") << f;
    }

    IPC_APP_Restart_Process_CB();
    EXPECT_EQ(g_reboots, 2);
}

// The controller's own reset runs on the serial thread, the one that sends
// queued orders: its order 3 must still be on the line before the reboot.
TEST_F(DeviceResetPeer, ControllersResetSendsItsOrderBeforeTheReboot)
{
    CONTROLLER_HOOKS_S hooks{};
    hooks.reset_system = IPC_APP_Reset_System_CB;
    SetControllerHooks(&hooks);
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    const UINT_T before = TalkOrdersSent(RESET_ORDER);
    // Triggers the reset; the simulator takes only an order 3 written after it.
    ASSERT_NO_FATAL_FAILURE(Run({"reset"}));
    ASSERT_TRUE(ravu_test::wait_until([] { return g_reboots.load() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(g_order_sent_at_reboot, before + 1) << "the reset order was written before the reboot";
    ASSERT_NO_FATAL_FAILURE(Run({"expect 3 5000"}));
}

} // namespace
