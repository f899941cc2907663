// What the device library calls in the layers above it. The RTC layer
// defines these; a test of the device library defines its own.
#pragma once

#include "base/types.h"

// 0 when the device's P2P password is settled and the main MQTT channel may
// log in; any other value means "not yet".
INT_T iot_permit_mqtt_connect_cb(VOID_T);
