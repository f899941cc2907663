// The application's Wi-Fi hardware, answered "nothing there": the device core
// comes in with the cloud calls.
#include "../../fuzz/wifi_hwl_stubs.h"

// The RTC layer's MQTT permit, above the device layer: always granted here.
INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 1;
}
