// Whether the cloud link has come up: 0 until the SDK first reports its MQTT
// channel up, then 1 for good. Written by the SDK's status callback, polled by
// the main routine and read by the serial thread and the media hand-off.
#pragma once

#include "base/types.h"

VOID_T SetMqttStatus(INT_T status);
INT_T GetMqttStatus(VOID_T);
