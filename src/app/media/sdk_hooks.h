// The calls the camera SDK's media services make into the application that
// this side owns: the snapshot source and the doorbell-status word.
// (Declared for the SDK in media/hooks/media_app_hooks.h; the SD-card hooks there
// belong to the application's device services.)
#pragma once

#include "base/types.h"

// The snapshot shipped with the image, relative to the working folder.
#define APP_SNAPSHOT_PATH "./resource/media/demo_snapshot.jpg"
// Callers pass at least this much room; a file this long or longer gives none.
#define APP_SNAPSHOT_MAX 102400

VOID_T ravu_ipc_get_snapshot_cb(BYTE_T* buf, UINT_T* size);
VOID_T ravu_ipc_cancel_doorbell_event(CHAR_T* action);

// The doorbell word's code: "accept..." 0, "stop" 1, "heartbeat" 2, other 0.
INT_T DoorbellWordCode(const CHAR_T* action);
