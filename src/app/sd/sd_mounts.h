// Reading the mount table for the SD card: which device is mounted on the
// recording folder, and whether it is usable (vfat, mounted read-write).
#pragma once

#include "base/types.h"

#include <string>
#include <string_view>

#define SD_MOUNT_PATH "/mnt/sdcard"

typedef enum {
    SD_MOUNT_NONE = 0, // no card device mounted on SD_MOUNT_PATH
    SD_MOUNT_OK = 1,   // vfat, read-write
    SD_MOUNT_BAD = 2,  // mounted, but not vfat or read-only
} SD_MOUNT_E;

// Looks through the whole mount table (one "device mount type options ..."
// line per mount) for a "/dev/mmcblk..." device on exactly SD_MOUNT_PATH.
// *device (when given) receives that device's name when one is found.
SD_MOUNT_E sd_mounts_find(std::string_view mounts, std::string* device);
