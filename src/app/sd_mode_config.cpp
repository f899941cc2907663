// The SD recorder's question which recording the user chose: 0 none (SD
// recording off), 1 event recording (stored mode 0), 2 continuous.
#include "app/camera_settings.h"
#include "media/media_app_hooks.h"

// Weak: the device services may hold their own definition.
__attribute__((weak)) INT_T ravu_ipc_sd_get_mode_config(VOID_T)
{
    if (IPC_APP_get_sd_record_onoff() == FALSE) {
        return 0;
    }
    return IPC_APP_get_sd_record_mode() != 0 ? 2 : 1;
}
