#include "app/media/transfer_events.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "app/controller/app_state.h"
#include "app/controller/app_timer.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/intercom_report.h"
#include "app/controller/order_queue.h"
#include "app/media/osd_overlay.h"
#include "app/media/transfer_link.h"
#include "app/media/transfer_playback.h"
#include "base/log/log.h"
#include "capture/sample_comm.h"

namespace
{

// 1.25 s of black frames before a live viewer's picture (10 ms ticks).
constexpr uint16_t kViewerHoldTicks = 125;

struct TransferCtl {
    // Events come on the module's threads; one at a time, so the count and
    // the leave rule never interleave.
    std::mutex lock;
    int clarity = TRANSFER_VIDEO_CLARITY_STANDARD;
};
TransferCtl s_transfer;

bool MonitorHasLine()
{
    return AppState().gFlagMonitorTakeup.load() != 0;
}

// Already blinking: a show between two blinks would redraw both regions and
// restart the blink for a state that did not change.
void ShowTalking()
{
    if (!OSD_SlotActive(OSD_SLOT_TALKING)) {
        AttachUnlockOSD(OSD_SLOT_TALKING, OSD_REFRESH_TICKS, OSD_TIMER_IDLE);
    }
}

void ViewerStart(bool hold)
{
    const int8_t n = static_cast<int8_t>(AppState().OnlineNum.load() + 1);
    AppState().OnlineNum = n;
    if (!hold) {
        PR_RAW_NOTICE("online num %d", n);
    }
    if (n >= 2 && AppState().gFlagOtherTakeup.load() != 0) {
        ShowTalking();
    }
    AppState().DoorOpenWaitTimer = hold ? kViewerHoldTicks : static_cast<uint16_t>(APP_TIMER_IDLE);
    SendOrderToQueue(kOrderMonitor, AppState().gCurrentDoor.load(), 0, 0);
    AppState().VideoEnable = 1;
    SAMPLE_COMM_WakeCapture();
    if (!hold) {
        // The streamer's first frames must not be P-frames decoded against black.
        SAMPLE_COMM_VENC_RequestIDRAll();
    }
}

// A stop never takes the count below 0: a stray stop would otherwise block
// every later hang-up.
void ViewerStop(bool streaming)
{
    PR_RAW_NOTICE("takeoff");
    int8_t n = AppState().OnlineNum.load();
    n = static_cast<int8_t>(n > 0 ? n - 1 : 0);
    AppState().OnlineNum = n;
    if (streaming) {
        PR_RAW_NOTICE("online num %d", n);
    }
    if (n == 1) {
        AppState().gFlagOtherTakeup = 0;
        if (!MonitorHasLine()) {
            ClearUnlockOSD(OSD_SLOT_TALKING);
        }
    } else if (n == 0) {
        AppState().DoorOpenWaitTimer = APP_TIMER_IDLE;
        SendOrderToQueue(kOrderHangUp, AppState().gCurrentDoor.load(), 0, 0);
        if (!MonitorHasLine()) {
            ClearUnlockOSD(OSD_SLOT_TALKING);
        }
        AppState().gCurrentDoor = 0;
        AppState().VideoEnable = 0;
        CtrlHookAudioSwitch(1);
        ResponedDoorbell(0, 1);
        ResponedDoorbell(1, 1);
    }
}

void SpeakerStart()
{
    RAVU_APP_Enable_Speaker_CB(TRUE);
    SendOrderToQueue(kOrderTalk, AppState().gCurrentDoor.load(), 0, 0);
    if (MonitorHasLine() || AppState().OnlineNum.load() >= 2) {
        ShowTalking();
    }
    if (!MonitorHasLine()) {
        CtrlHookAudioSwitch(0);
    }
    AppState().gFlagOtherTakeup = 1;
}

void SpeakerStop()
{
    RAVU_APP_Enable_Speaker_CB(FALSE);
    AppState().gFlagOtherTakeup = 0;
    if (!MonitorHasLine()) {
        ClearUnlockOSD(OSD_SLOT_TALKING);
        ResponedDoorbell(0, 1);
        ResponedDoorbell(1, 1);
    }
}

// The module's list of connected clients: read, its count printed for some
// events, released.
void ClientList(bool print)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (l.get_client_conn_info == nullptr || l.free_client_conn_info == nullptr) {
        TransferLinkNotWired("client list");
        return;
    }
    UINT_T count = 0;
    CLIENT_CONNECT_INFO_S* info = nullptr;
    if (l.get_client_conn_info(&count, &info) != OPRT_OK) {
        count = 0;
    }
    if (print) {
        PR_RAW_NOTICE("online num %d", count);
    }
    if (info != nullptr) {
        l.free_client_conn_info(info);
    }
}

// SD-card requests: handed on outside the application's lock, since stopping
// a playback waits for its thread.
bool SdEvent(TRANSFER_EVENT_E event, VOID_T* args, INT_T* rc)
{
    const int e = static_cast<int>(event);
    if (args == nullptr && e >= TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY && e <= TRANS_DOWNLOAD_CANCLE &&
        e != TRANS_SPEAKER_START && e != TRANS_SPEAKER_STOP && e != TRANS_ABILITY_QUERY) {
        PR_ERR("transfer event %d without its record", e);
        *rc = -1;
        return true;
    }
    switch (e) {
    case TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY:
        *rc = TransferPbQueryMonth(static_cast<C2C_TRANS_QUERY_PB_MONTH_REQ*>(args));
        return true;
    case TRANS_PLAYBACK_QUERY_DAY_TS:
        *rc = TransferPbQueryDay(static_cast<C2C_TRANS_QUERY_PB_DAY_RESP*>(args));
        return true;
    case TRANS_PLAYBACK_START_TS:
        *rc = TransferPbStart(static_cast<const C2C_TRANS_CTRL_PB_START*>(args));
        return true;
    case TRANS_PLAYBACK_PAUSE:
    case TRANS_PLAYBACK_RESUME:
    case TRANS_PLAYBACK_MUTE:
    case TRANS_PLAYBACK_UNMUTE:
    case TRANS_PLAYBACK_STOP:
        *rc = TransferPbControl(event, static_cast<const C2C_TRANS_CTRL_PB_CHANNEL*>(args));
        return true;
    case TRANS_DOWNLOAD_START:
        *rc = TransferDlStart(static_cast<const C2C_TRANS_CTRL_DL_START*>(args));
        return true;
    case TRANS_DOWNLOAD_STOP:
    case TRANS_DOWNLOAD_PAUSE:
    case TRANS_DOWNLOAD_RESUME:
    case TRANS_DOWNLOAD_CANCLE:
        *rc = TransferDlControl(event, static_cast<const C2C_TRANS_CTRL_PB_CHANNEL*>(args));
        return true;
    default:
        return false;
    }
}

// The streamer raises its start and stop with its source type alone, one
// 32-bit word: no channel record comes with them.
UINT_T StreamingSource(const VOID_T* args)
{
    UINT_T type = 0;
    if (args != nullptr) {
        std::memcpy(&type, args, sizeof(type));
    }
    return type;
}

} // namespace

VOID_T RAVU_APP_Enable_Speaker_CB(BOOL_T on)
{
    PR_RAW_NOTICE("enable speaker %d", on);
}

INT_T __RAVU_APP_p2p_event_cb(TRANSFER_EVENT_E event, VOID_T* args)
{
    INT_T rc = 0;
    if (SdEvent(event, args, &rc)) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(s_transfer.lock);
    switch (static_cast<int>(event)) {
    case TRANS_LIVE_VIDEO_START:
    case TRANS_LIVE_VIDEO_STOP:
    case TRANS_LIVE_AUDIO_START:
    case TRANS_SPEAKER_START:
        ClientList(true);
        break;
    case TRANS_LIVE_AUDIO_STOP:
    case TRANS_STREAMING_VIDEO_START:
    case TRANS_STREAMING_VIDEO_STOP:
        ClientList(false);
        break;
    default:
        break;
    }
    switch (static_cast<int>(event)) {
    case TRANS_LIVE_VIDEO_START:
        ViewerStart(true);
        break;
    case TRANS_STREAMING_VIDEO_START:
        PR_RAW_NOTICE("streaming start type %u", StreamingSource(args));
        ViewerStart(false);
        break;
    case TRANS_LIVE_VIDEO_STOP:
        ViewerStop(false);
        break;
    case TRANS_STREAMING_VIDEO_STOP:
        PR_RAW_NOTICE("streaming stop type %u", StreamingSource(args));
        ViewerStop(true);
        break;
    case TRANS_LIVE_VIDEO_CLARITY_SET:
        if (args != nullptr) {
            // Read as the 32-bit word the peer sent: it may be any number.
            int32_t c = 0;
            std::memcpy(&c, &static_cast<const C2C_TRANS_LIVE_CLARITY_PARAM_S*>(args)->clarity, sizeof(c));
            if (c == TRANSFER_VIDEO_CLARITY_STANDARD || c == TRANSFER_VIDEO_CLARITY_HIGH) {
                s_transfer.clarity = c;
            }
        }
        break;
    case TRANS_LIVE_VIDEO_CLARITY_QUERY:
        if (args != nullptr) {
            static_cast<C2C_TRANS_LIVE_CLARITY_PARAM_S*>(args)->clarity =
                static_cast<TRANSFER_VIDEO_CLARITY_TYPE_E>(s_transfer.clarity);
        }
        break;
    case TRANS_SPEAKER_START:
        SpeakerStart();
        break;
    case TRANS_SPEAKER_STOP:
        SpeakerStop();
        break;
    case TRANS_ABILITY_QUERY:
        if (args != nullptr) {
            *static_cast<UINT_T*>(args) = APP_ABILITY;
        }
        break;
    default:
        // Audio start and stop only count clients; the rest is not ours.
        break;
    }
    return 0;
}

VOID_T TransferEventsReset(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_transfer.lock);
    s_transfer.clarity = TRANSFER_VIDEO_CLARITY_STANDARD;
}
