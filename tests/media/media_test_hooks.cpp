// The layers above the media library as the media tests need them: the RTC
// layer's permit for the MQTT login (the P2P password is settled).
#include "device/device_hooks.h"

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}
