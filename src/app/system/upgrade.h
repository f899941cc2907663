// Firmware upgrade as the SDK announces it: the controller link and the media
// pipeline are stopped, the image is streamed to its file and made durable,
// and only then is the marker created that makes the system flash it.
#pragma once

#include "base/types.h"
#include "device/jobs/gw_upgrade.h"

// The image file and the marker (device paths).
#define UPGRADE_FILE_PATH "/dev/KT770_rootfs.bin"
#define UPGRADE_MARKER_PATH "/UpgradeStart"
// The media modules reloaded once the pipeline is down.
#define UPGRADE_MODULE_RELOAD "/mppko/load3516ev200"

// The SDK's upgrade callback: the image file opened and the download
// started. Only with the first block (the host answered with the offered
// size) are the LEDs set off and LedStatus 4, HisiUninit run, the caches
// dropped, and from then on the door commands refused (the upgrade state); until
// then the doors stay usable however long the host takes. Blocks are written
// as they come; on success the image is synced, progress 100 is reported and
// the marker created, and the hold stays until the board restarts the device.
// A failure removes the image; when the services were stopped it starts them
// again through the installed resume (LedStatus as before, the hold lifted);
// without one, or when it fails, the device reboots. 0, or -1 when the
// download could not start or an upgrade is already under way or stored
// (that offer changes nothing).
INT_T IPC_APP_Upgrade_Inform_cb(const FW_UG_S* fw);

// At start: an image left without its marker (a power cut or a kill during
// its download) is removed; with the marker the board flashes it.
VOID_T UpgradeRemovePartialImage(VOID_T);

// Starts again what HisiUninit stopped (the media platform and its pools,
// audio, the video path for the last input, the serial thread): 0 when all
// run. Start-up installs it; NULL: a failed upgrade reboots.
typedef INT_T (*UPGRADE_RESUME_FN)(VOID_T);
VOID_T UpgradeSetResume(UPGRADE_RESUME_FN fn);

// The upgrades that failed since the process started, by how each ended;
// each also logs one "upgrade failed: " line.
typedef struct {
    UINT_T nothing_stopped; // before the host's first bytes: the services were never stopped
    UINT_T resumed;         // the services started again
    UINT_T rebooted;        // they could not be started again: the device reboots
} UPGRADE_FAILURES_S;
VOID_T UpgradeGetFailures(UPGRADE_FAILURES_S* out);

// Stops the serial thread, the video pipeline and talkback output, exits the
// media platform and reloads its modules. 0, or -1 when the decoder could
// not be unbound from the output (the teardown stops there).
INT_T HisiUninit(VOID_T);

// The SDK calls the upgrade makes, installed by start-up (the SDK's
// ravu_ipc_upgrade_sdk and ravu_ipc_upgrade_progress_report; tests their
// stand-ins). A download without a start entry fails as a failed download
// does; without a progress entry nothing is reported.
typedef struct {
    OPERATE_RET(*start)
    (const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb, UPGRADE_NOTIFY_CB notify_cb, VOID_T* pri_data);
    OPERATE_RET (*progress)(UINT_T percent);
} UPGRADE_SDK_OPS_S;
// Copies the table; NULL unsets both entries.
VOID_T UpgradeSetSdkOps(const UPGRADE_SDK_OPS_S* ops);

// The SDK's offer memory (ravu_ipc_upgrade_offer_stored: called once the
// image is durable, before the marker, so a restart that still runs this
// version does not take the same offer again; ravu_ipc_upgrade_image_dir: the
// image's folder, given before each download, whose room it checks). Unset
// entries are skipped. Copies the table; NULL unsets both.
typedef struct {
    OPERATE_RET (*offer_stored)(const FW_UG_S* fw);
    VOID_T (*image_dir)(const CHAR_T* dir);
} UPGRADE_MEMORY_OPS_S;
VOID_T UpgradeSetMemoryOps(const UPGRADE_MEMORY_OPS_S* ops);
