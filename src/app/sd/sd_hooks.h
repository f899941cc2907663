// The SD-card hooks the recorder calls (media_app_hooks.h): status, remount,
// capacity and mount path, over the mount table and the card's device node.
#pragma once

#include "base/types.h"

#include <string>

#define SD_DEVICE_NODE "/dev/mmcblk0"
#define SD_PARTITION_NODE "/dev/mmcblk0p1"

// Card states (E_SD_STATUS).
#define SD_STATUS_UNKNOWN 0
#define SD_STATUS_NORMAL 1
#define SD_STATUS_ABNORMAL 2
#define SD_STATUS_NOT_EXIST 5

// The card device the last status found (remount and format use it).
std::string SdDeviceName(VOID_T);

// The pauses of remount and the format job (tests make them instant); NULL
// restores the real sleep.
VOID_T SdSetSleep(VOID_T (*sleep_ms)(UINT_T ms));
// Pauses ms through that seam.
VOID_T SdSleepMs(UINT_T ms);
