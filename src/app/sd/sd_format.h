// The SD card's format, the recording mode the recorder asks for, and the
// format job the app's format command starts (progress on data point 117).
#pragma once

#include "base/types.h"

// The recorder's wanted mode: 0 when SD recording is off, else 2 when the
// stored record mode is not 0 (continuous), else 1 (event).
INT_T ravu_ipc_sd_get_mode_config(VOID_T);

// Unmounts the card, makes a FAT file system on it, makes the mount folder
// and mounts it again; every step's first output line is logged.
VOID_T ravu_ipc_sd_format(VOID_T);

// Starts the format job detached: progress 0, 10 (recording off, playbacks
// stopped), 30 (recordings deleted), format, 80 (continuous recording), the
// storage report, 100; a second of pause between the steps.
VOID_T IPC_APP_format_sd_card(VOID_T);

// The job's calls into the SD recorder, installed by start-up (the recorder's
// ravu_ipc_ss_pb_stop_all and ravu_ipc_ss_delete_all_files). An entry left
// unset logs "<entry> not wired" and the job goes on.
typedef struct {
    OPERATE_RET (*pb_stop_all)(VOID_T);
    OPERATE_RET (*delete_all)(VOID_T);
} SD_FORMAT_OPS_S;
// Copies the table; NULL unsets both entries.
VOID_T SdFormatSetOps(const SD_FORMAT_OPS_S* ops);

// Whether a format job runs.
BOOL_T SdFormatRunning(VOID_T);
