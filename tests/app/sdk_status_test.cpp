// The SDK's status callback: 12 before 7 tells the controller the cloud link
// is lost and does not release start-up; 7 (even twice) does; others nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/controller/app_state.h"
#include "app/controller/cloud_status.h"
#include "app/controller/order_queue.h"
#include "app/media/sdk_status.h"
#include "device_root.h"

namespace
{

class SdkStatus : public ::testing::Test
{
protected:
    // Resets the shared state and MQTT status, opens the order queue and drops messages left from
    // earlier runs, so each take sees only this test's orders.
    void SetUp() override
    {
        RAVU_APP_State_Reset();
        SetMqttStatus(0);
        ASSERT_EQ(OrderQueueOpen(), OPRT_OK);
        OrderQueueDropStale();
    }
    // Removes the queue and resets the state again so later tests start from the same state.
    void TearDown() override
    {
        OrderQueueRemove();
        SetMqttStatus(0);
        RAVU_APP_State_Reset();
    }
    DeviceRoot root_;
};

TEST_F(SdkStatus, LostBeforeOnlineKeepsStartUpWaitingThenOnlineReleasesIt)
{
    std::atomic<int> released{-1};
    // Stands for start-up: released stays -1 while the wait is pending, then becomes 1 when the
    // wait returns true.
    std::thread startup([&] { released = IPC_APP_Wait_Cloud_Online(0) ? 1 : 0; });

    // The queued order is expected to carry this door value in its second byte.
    RAVU_APP_State()->gCurrentDoor = 1;
    for (int i = 0; i < 2; ++i) { // the facade registers the callback twice
        __IPC_APP_Get_Net_Status_cb(SDK_STATUS_CLOUD_LOST);
        ORDER_MSG_S msg{};
        ASSERT_EQ(OrderQueueTake(&msg), OPRT_OK);
        EXPECT_EQ(msg.mtext[0], 22);
        EXPECT_EQ(msg.mtext[1], 1);
    }
    EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), 7);
    // Code 11 leaves the LED, the MQTT status and the waiting start-up as they were.
    __IPC_APP_Get_Net_Status_cb(11);
    EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), 7);
    EXPECT_EQ(GetMqttStatus(), 0);
    EXPECT_EQ(released.load(), -1);

    // Online is raised twice and the second raise must not undo the first: the LED goes to 2, the
    // MQTT status to 1 and the start-up wait returns.
    __IPC_APP_Get_Net_Status_cb(SDK_STATUS_CLOUD_ONLINE);
    __IPC_APP_Get_Net_Status_cb(SDK_STATUS_CLOUD_ONLINE);
    EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), 2);
    EXPECT_EQ(GetMqttStatus(), 1);
    startup.join();
    EXPECT_EQ(released.load(), 1);
    ORDER_MSG_S msg{};
    EXPECT_NE(OrderQueueTake(&msg), OPRT_OK) << "7 and 11 queue nothing";
}

TEST_F(SdkStatus, LedEvents)
{
    struct Case {
        IPC_APP_NOTIFY_EVENT_E event;
        int led;
    };
    // No event below gives 9, so the first check sees a real write.
    RAVU_APP_State()->LedStatus = 9;
    for (const Case& c :
         {Case{IPC_BOOTUP_FINISH, 0}, Case{IPC_START_WIFI_CFG, 3}, Case{IPC_REV_WIFI_CFG, 3},
          Case{IPC_MQTT_ONLINE, 2}, Case{IPC_CONNECTING_WIFI, 3}, Case{IPC_RESET_SUCCESS, 3}}) {
        IPC_APP_Notify_LED_Sound_Status_CB(c.event);
        EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), c.led) << c.event;
    }
}

} // namespace
