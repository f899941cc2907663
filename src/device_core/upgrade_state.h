// The firmware upgrade's state: this module alone writes it, and everyone
// asks it through upgrade_state(). The download, the cloud's orders and the
// application report their moments; the transitions are made here.
#pragma once

#include "base/types.h"

typedef BYTE_T UPGRADE_STATE_T;
enum : UPGRADE_STATE_T {
    UPGRADE_NONE = 0,        // the device works as usual
    UPGRADE_SUB_ORDERED = 1, // a sub-device's image was ordered: the media channel takes nothing
    UPGRADE_DOWNLOADING = 2, // the host's first bytes of our image came: MQTT commands dropped, doors refused
    UPGRADE_SERVICES_DOWN = 3, // our download ended, the services are still stopped: doors refused
};

// A sub-device's upgrade was ordered (kept while nothing else is under way).
VOID_T upgrade_state_sub_ordered(VOID_T);
// The file host sent the first bytes of the device's own image.
VOID_T upgrade_state_image_arriving(VOID_T);
// The download ended, either way: our own one leaves the services stopped
// until they are started again or the board restarts; a sub-device's ends.
VOID_T upgrade_state_download_ended(VOID_T);
// The services run again (or nothing had stopped them): usual work.
VOID_T upgrade_state_clear(VOID_T);

// The one reader.
UPGRADE_STATE_T upgrade_state(VOID_T);
