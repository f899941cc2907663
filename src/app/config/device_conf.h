// The device's cloud credentials from "/DeviceInfo/device.conf", section "Ravu",
// keys "UUID" and "AUTHKEY". Missing ones fall back to the settings "uuid" and
// "authkey", whose defaults are the credentials the device was built with.
#pragma once

#include "base/types.h"

#define DEVICE_CONF_PATH "/DeviceInfo/device.conf"
#define DEVICE_CONF_SECTION "Ravu"
#define DEVICE_UUID_SIZE 26
#define DEVICE_AUTHKEY_SIZE 33

// Fills uuid (up to 25 characters) and auth_key (up to 32). The UUID is
// printed; the AUTHKEY never is.
VOID_T ReadDeviceCredentials(CHAR_T uuid[DEVICE_UUID_SIZE], CHAR_T auth_key[DEVICE_AUTHKEY_SIZE]);
