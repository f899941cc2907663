/*
 * Starts the transfer module at most once until TransferStartReset. Under its own lock it checks
 * the started flag and takes the init entry from the link record. It then fills the start record
 * with the application's audio, event and online callbacks and the media description. It marks the
 * module started only when init returns OPRT_OK. A second concurrent call waits on the lock and
 * then sees the flag.
 */
#include <mutex>

#include "app/media/media_handoff.h"
#include "app/media/transfer_events.h"
#include "app/media/transfer_link.h"
#include "base/log/log.h"

namespace
{

struct StartCtl {
    std::mutex lock;
    bool enabled = false;
};
StartCtl s_start;

// The online callback handed to the module does nothing.
VOID_T OnOnline(VOID_T) {}

} // namespace

OPERATE_RET RAVU_APP_Enable_P2PTransfer(UINT_T max_users)
{
    std::lock_guard<std::mutex> guard(s_start.lock);
    if (s_start.enabled) {
        return OPRT_OK;
    }
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (l.transfer_init == nullptr) {
        TransferLinkNotWired("transfer start");
        return OPRT_COM_ERROR;
    }
    RAVU_IPC_TRANSFER_VAR_S var{};
    var.online_cb = OnOnline;
    var.on_rev_audio_cb = __RAVU_APP_rev_audio_cb;
    var.rev_audio_codec = RAVU_CODEC_AUDIO_G711U;
    // Received talk audio is declared as G.711 u-law at 8000 Hz and 16 bits.
    var.audio_sample = 8000;
    var.audio_databits = 16;
    var.audio_channel = 0;
    var.on_event_cb = __RAVU_APP_p2p_event_cb;
    var.live_quality = TRANS_DEFAULT_STANDARD;
    var.max_client_num = max_users;
    // The media description is copied by value into the start record as it stands at this call.
    var.AVInfo = *IPC_APP_Get_Media_Info();
    var.defLiveMode = TRANS_DEFAULT_STANDARD;
    const OPERATE_RET rc = l.transfer_init(&var);
    if (rc != OPRT_OK) {
        // Marked started only once it is: a failed start is tried again later.
        PR_ERR("transfer start failed %d", rc);
        return rc;
    }
    s_start.enabled = true;
    return OPRT_OK;
}

VOID_T TransferStartReset(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_start.lock);
    s_start.enabled = false;
}
