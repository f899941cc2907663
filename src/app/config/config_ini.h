// Reader of the INI files of the device ("/DeviceInfo/device.conf").
#pragma once

#include "base/types.h"

#include <cstddef>

// Finds key in [section] of the file at the device path and copies its value
// (trimmed, cut to value_size - 1 characters) into value. 0 when found, else -1
// (missing file, section or key).
INT_T GetProfileString(const CHAR_T* path, const CHAR_T* section, const CHAR_T* key, CHAR_T* value,
                       size_t value_size);
