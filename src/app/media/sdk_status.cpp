/*
 * Turns SDK boot and network events into the shared application state. LED events set LedStatus.
 * The cloud-online status also raises the MQTT flag that start-up polls. The cloud-lost status
 * sets the offline LED and queues an order for the current door. IPC_APP_Wait_Cloud_Online only
 * reads that flag, so it returns once __IPC_APP_Get_Net_Status_cb has seen the online code.
 */
#include "app/media/sdk_status.h"

#include <chrono>
#include <thread>

#include "app/controller/app_state.h"
#include "app/controller/cloud_status.h"
#include "app/controller/order_queue.h"
#include "base/log/log.h"

namespace
{

constexpr BYTE_T kLedOffline = 7;

} // namespace

VOID_T IPC_APP_Notify_LED_Sound_Status_CB(IPC_APP_NOTIFY_EVENT_E event)
{
    PR_RAW_NOTICE("curr event:%d", static_cast<INT_T>(event));
    APP_STATE_S* st = RAVU_APP_State();
    switch (event) {
    case IPC_BOOTUP_FINISH:
        st->LedStatus = 0;
        break;
    case IPC_START_WIFI_CFG:
    case IPC_CONNECTING_WIFI:
    case IPC_RESET_SUCCESS:
        st->LedStatus = 3;
        break;
    case IPC_MQTT_ONLINE:
        st->LedStatus = 2;
        break;
    // IPC_REV_WIFI_CFG and any other event leave LedStatus as it was.
    default:
        break;
    }
}

VOID_T __IPC_APP_Get_Net_Status_cb(BYTE_T status)
{
    if (status == SDK_STATUS_CLOUD_ONLINE) {
        IPC_APP_Notify_LED_Sound_Status_CB(IPC_MQTT_ONLINE);
        SetMqttStatus(1);
    } else if (status == SDK_STATUS_CLOUD_LOST) {
        // This path leaves the MQTT flag as it was.
        RAVU_APP_State()->LedStatus = kLedOffline;
        SendOrderToQueue(kOrderCloudLost, RAVU_APP_State()->gCurrentDoor.load(), 0, 0);
    }
}

BOOL_T IPC_APP_Wait_Cloud_Online(UINT_T max_polls)
{
    // With max_polls 0 the bound never ends the loop. With max_polls 3 the flag is checked at 0, 1
    // and 2 s, then once more after the third sleep before returning.
    for (UINT_T n = 0; max_polls == 0 || n < max_polls; ++n) {
        if (GetMqttStatus() != 0) {
            return TRUE;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return GetMqttStatus() != 0 ? TRUE : FALSE;
}
