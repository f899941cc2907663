/*
 * Turns the transfer module's events into intercom actions, one event at a time under this file's
 * mutex. Live and streaming viewers raise and lower the viewer count in the shared application
 * state: each start queues a monitor order for the current door, and the stop that brings the
 * count to 0 queues a hang-up and resets the door, video and audio switch. Talkback opens or
 * closes the speaker and sets gFlagOtherTakeup, which viewer starts and stops read to decide on
 * the talking overlay. The only state kept here is the clarity last set by the peer.
 */
#include "app/transfer_events.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "app/app_timer.h"
#include "app/controller_hooks.h"
#include "app/intercom_report.h"
#include "app/order_queue.h"
#include "app/osd_overlay.h"
#include "base/log/log.h"
#include "capture/sample_comm.h"

namespace
{

// Order codes passed to SendOrderToQueue for talk, hang-up and monitor, each with the current
// door.
constexpr BYTE_T kOrderTalk = 10;
constexpr BYTE_T kOrderHangUp = 16;
constexpr BYTE_T kOrderMonitor = 18;
// 1.25 s of black frames before a live viewer's picture (10 ms ticks).
constexpr uint16_t kViewerHoldTicks = 125;

// The event lock and the clarity, which TransferEventsReset sets back to standard.
struct TransferCtl {
    // Events come on the module's threads; one at a time, so the count and
    // the leave rule never interleave.
    std::mutex lock;
    // Holds only STANDARD or HIGH, because the set event drops any other value.
    int clarity = TRANSFER_VIDEO_CLARITY_STANDARD;
};
TransferCtl s_transfer;

// Every helper reads and writes the shared application state through this reference.
APP_STATE_S& St()
{
    return *RAVU_APP_State();
}

// While the monitor holds the line, the stop paths leave the talking overlay and the doorbell
// responses alone.
bool MonitorHasLine()
{
    return St().gFlagMonitorTakeup.load() != 0;
}

void ShowTalking()
{
    AttachUnlockOSD(OSD_SLOT_TALKING, OSD_REFRESH_TICKS, OSD_TIMER_IDLE);
}

// hold is true for live video and false for streaming, which gets no black-frame wait and asks for
// key frames instead.
void ViewerStart(bool hold)
{
    // Load, add and store are separate steps; the event lock keeps two of these events from
    // interleaving here.
    const int8_t n = static_cast<int8_t>(St().OnlineNum.load() + 1);
    St().OnlineNum = n;
    PrintLogRaw("online num %d\n", n);
    // A second viewer joining while talkback is open (gFlagOtherTakeup) brings up the talking
    // overlay.
    if (n >= 2 && St().gFlagOtherTakeup.load() != 0) {
        ShowTalking();
    }
    // Live: 125 ticks of 10 ms, so 1.25 s; streaming: APP_TIMER_IDLE, no wait.
    St().DoorOpenWaitTimer = hold ? kViewerHoldTicks : static_cast<uint16_t>(APP_TIMER_IDLE);
    // Queued on every start, not only the first, always for the current door.
    SendOrderToQueue(kOrderMonitor, St().gCurrentDoor.load(), 0, 0);
    St().VideoEnable = 1;
    if (!hold) {
        // The streamer's first frames must not be P-frames decoded against black.
        SAMPLE_COMM_VENC_RequestIDRAll();
    }
}

// A stop never takes the count below 0: a stray stop would otherwise block
// every later hang-up.
void ViewerStop()
{
    PrintLogRaw("takeoff\r");
    int8_t n = St().OnlineNum.load();
    n = static_cast<int8_t>(n > 0 ? n - 1 : 0);
    St().OnlineNum = n;
    PrintLogRaw("online num %d\n", n);
    // Example: two viewers, one stops: the count goes to 1, the talk flag is cleared; the next
    // stop takes it to 0 and runs the hang-up branch.
    if (n == 1) {
        St().gFlagOtherTakeup = 0;
        if (!MonitorHasLine()) {
            ClearUnlockOSD(OSD_SLOT_TALKING);
        }
    } else if (n == 0) {
        St().DoorOpenWaitTimer = APP_TIMER_IDLE;
        SendOrderToQueue(kOrderHangUp, St().gCurrentDoor.load(), 0, 0);
        if (!MonitorHasLine()) {
            ClearUnlockOSD(OSD_SLOT_TALKING);
        }
        // Cleared only after the hang-up order, which must still carry the door being left.
        St().gCurrentDoor = 0;
        St().VideoEnable = 0;
        CtrlHookAudioSwitch(1);
        ResponedDoorbell(0, 1);
        ResponedDoorbell(1, 1);
    }
}

// Queues the talk order for the current door; the audio switch goes to 0 only when the monitor
// does not hold the line.
void SpeakerStart()
{
    RAVU_APP_Enable_Speaker_CB(TRUE);
    SendOrderToQueue(kOrderTalk, St().gCurrentDoor.load(), 0, 0);
    if (MonitorHasLine() || St().OnlineNum.load() >= 2) {
        ShowTalking();
    }
    if (!MonitorHasLine()) {
        CtrlHookAudioSwitch(0);
    }
    // Set last, so a viewer starting later sees talkback open and shows the overlay.
    St().gFlagOtherTakeup = 1;
}

// With the monitor on the line only the speaker and the flag change; otherwise the overlay is
// removed and ResponedDoorbell runs for indices 0 and 1.
void SpeakerStop()
{
    RAVU_APP_Enable_Speaker_CB(FALSE);
    St().gFlagOtherTakeup = 0;
    if (!MonitorHasLine()) {
        ClearUnlockOSD(OSD_SLOT_TALKING);
        ResponedDoorbell(0, 1);
        ResponedDoorbell(1, 1);
    }
}

// Reads the record as C2C_TRANS_CTRL_VIDEO_START; 0 when none was given. Used only for the log
// line.
UINT_T SourceType(const VOID_T* args)
{
    return args != nullptr ? static_cast<const C2C_TRANS_CTRL_VIDEO_START*>(args)->type : 0;
}

} // namespace

// Only logs the requested state.
VOID_T RAVU_APP_Enable_Speaker_CB(BOOL_T on)
{
    PrintLogRaw("enable speaker %d \r\n", on);
}

// Holds the lock for the whole dispatch and returns 0 for every event, known or not.
INT_T __RAVU_APP_p2p_event_cb(TRANSFER_EVENT_E event, VOID_T* args)
{
    std::lock_guard<std::mutex> guard(s_transfer.lock);
    // Switches on the int value so TRANS_ABILITY_QUERY, a plain 18 rather than a TRANSFER_EVENT_E
    // member, can be a case.
    switch (static_cast<int>(event)) {
    case TRANS_LIVE_VIDEO_START:
        ViewerStart(true);
        break;
    case TRANS_STREAMING_VIDEO_START:
        PrintLogRaw("streaming start type %u", SourceType(args));
        ViewerStart(false);
        break;
    case TRANS_LIVE_VIDEO_STOP:
        ViewerStop();
        break;
    case TRANS_STREAMING_VIDEO_STOP:
        PrintLogRaw("streaming stop type %u", SourceType(args));
        ViewerStop();
        break;
    case TRANS_LIVE_VIDEO_CLARITY_SET:
        if (args != nullptr) {
            // Read as the 32-bit word the peer sent: it may be any number.
            int32_t c = 0;
            std::memcpy(&c, &static_cast<const C2C_TRANS_LIVE_CLARITY_PARAM_S*>(args)->clarity, sizeof(c));
            // Any other number, such as 5, leaves the previous clarity in place.
            if (c == TRANSFER_VIDEO_CLARITY_STANDARD || c == TRANSFER_VIDEO_CLARITY_HIGH) {
                s_transfer.clarity = c;
            }
        }
        break;
    case TRANS_LIVE_VIDEO_CLARITY_QUERY:
        if (args != nullptr) {
            // Writes the stored clarity back into the caller's record.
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
        // The answer is written into the UINT_T that args points at; a NULL args gets nothing.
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

// Restores only the clarity; the counts and flags in the application state are not touched.
VOID_T TransferEventsReset(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_transfer.lock);
    s_transfer.clarity = TRANSFER_VIDEO_CLARITY_STANDARD;
}
