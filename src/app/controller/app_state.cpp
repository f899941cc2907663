/*
 * Holds the application's one state block as a file-level object, brings it to boot values during
 * static initialisation and hands out its address. Reset restores the same values under NetDetlock
 * and clears the upgrade state along with them. Frames_Wanted decides whether capture should keep
 * producing: while live video is enabled, or while any ring channel was read within the last two
 * seconds. Wake_Capture_On_Read registers a ring hook with that same window, so a reader that
 * comes back wakes a resting capture.
 */
#include "app/controller/app_state.h"

#include "capture/capture_hooks.h"
#include "capture/sample_comm.h"
#include "device_core/upgrade_state.h"
#include "media/ring/ring_buffer.h"

namespace
{

APP_STATE_S s_app;

// Callers hold NetDetlock, except the boot object's constructor.
void ResetLocked(APP_STATE_S& s)
{
    s.DoorOpenWaitTimer = APP_TIMER_IDLE;
    s.gUnlockTimer = APP_TIMER_IDLE;
    // Only the minute timer starts out running (6000 ticks of 10 ms are 60 s); the other timers
    // start idle.
    s.gAutoSyncDateTimeTimer = APP_MINUTE_TICKS;
    s.UnlockOSDTimer = APP_TIMER_IDLE;
    s.RefreshOSDTimer = APP_TIMER_IDLE;
    s.gAutoSyncDateTimeIndex = 0;
    s.gCurrentDoor = 0;
    s.LastUnlockDoor = APP_DOOR_NONE;
    s.UnlockTicks = APP_UNLOCK_TICKS;
    s.DoorReportedOpen[0] = 0;
    s.DoorReportedOpen[1] = 0;
    s.OnlineNum = 0;
    s.fmtVal = 0;
    // The first status frame's format code differs from 255, so it counts as a change and is
    // applied.
    s.old_fmtVal = APP_FMT_NONE;
    s.gFlagMonitorTakeup = 0;
    s.gFlagOtherTakeup = 0;
    s.gFlagWifiEnable = 0;
    s.gFlagWifiStatus = 1;
    // Black frames only from boot until a viewer arrives or a door-open wait ends.
    s.VideoEnable = 0;
    s.ConnectType = 0;
    s.LedStatus = 0;
    s.WifiMode = 2; // station
    s.DeviceState.Eth0State = 0;
    s.DeviceState.ConnectNtsState = 0;
    // -1 means no queue is open yet.
    s.DeviceState.SendComDataQueueID = -1;
    s.DeviceState.SendCodingComDataQueueID = -1;
    s.DeviceState.UpdateEncoderQueueID = -1;
    s.DeviceState.WifiSSID[0] = 0;
    s.DeviceState.WifiSSID[1] = 0;
}

// Its constructor gives s_app its boot values without needing any explicit call.
struct Boot {
    Boot() { ResetLocked(s_app); }
};
const Boot s_boot;

} // namespace

APP_STATE_S* RAVU_APP_State(VOID_T)
{
    return &s_app;
}

VOID_T RAVU_APP_State_Reset(VOID_T)
{
    std::lock_guard<std::mutex> lk(s_app.NetDetlock);
    ResetLocked(s_app);
    upgrade_state_clear();
}

HI_U16 RAVU_APP_Get_DoorOpenWaitTimer(HI_VOID)
{
    return s_app.DoorOpenWaitTimer.load();
}

HI_U8 RAVU_APP_Get_VideoEnable(HI_VOID)
{
    return s_app.VideoEnable.load();
}

namespace
{
// Both the wanted-frames check and the reader-back hook use this value, so the two windows always
// agree.
constexpr UINT_T kReaderGoneMs = 2000;
} // namespace

HI_BOOL RAVU_APP_Frames_Wanted(HI_VOID)
{
    // An enabled viewer is enough; the rings are not checked at all.
    if (RAVU_APP_Get_VideoEnable() != 0) {
        return HI_TRUE;
    }
    // A recorder reads without a viewer; a reader that stopped reading for
    // two seconds lets the capture rest until a read wakes it.
    for (const INT_T chn : {E_CHANNEL_VIDEO_MAIN, E_CHANNEL_VIDEO_SUB, E_CHANNEL_AUDIO}) {
        if (ravu_ipc_ring_buffer_read_within(chn, kReaderGoneMs) != FALSE) {
            return HI_TRUE;
        }
    }
    return HI_FALSE;
}

VOID_T RAVU_APP_Wake_Capture_On_Read(VOID_T)
{
    // The hook ignores the channel, so a returning read on any channel wakes the capture.
    ravu_ipc_ring_buffer_set_reader_back_hook([](INT_T) { SAMPLE_COMM_WakeCapture(); }, kReaderGoneMs);
}
