// Every call the camera media services make into the application. The
// application defines them; the media tests define a fake application with
// plain knobs (tests/media/sd_test_app.cpp).
#pragma once

#include "base/types.h"

// --- SD card (the disk monitor and the recorder) ---
// Card state as E_SD_STATUS (stream_storage/ss_types.h).
INT_T ravu_ipc_sd_get_status(VOID_T);
// Recording wanted: 0 off, 1 event, 2 continuous.
INT_T ravu_ipc_sd_get_mode_config(VOID_T);
// Remounts the card when it is not NORMAL.
VOID_T ravu_ipc_sd_remount(VOID_T);
// Total, used and free space in KB; all 0 when unknown.
VOID_T ravu_ipc_sd_get_capacity(UINT_T* total, UINT_T* used, UINT_T* free_kb);
// The card's mount path ("/mnt/sdcard" on the device).
CHAR_T* ravu_ipc_get_sd_mount_path(VOID_T);

// --- Snapshot (cloud storage and AI-detection uploads) ---
// One JPEG of the current picture into buf; *size 0 means none. The capacity
// in *size is not consulted: callers pass at least 102400 bytes.
VOID_T ravu_ipc_get_snapshot_cb(BYTE_T* buf, UINT_T* size);

// --- Doorbell (video messages) ---
// The cloud's doorbell-status word ("accept...", "stop", "heartbeat").
VOID_T ravu_ipc_cancel_doorbell_event(CHAR_T* action);
