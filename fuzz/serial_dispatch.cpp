// links: app
// Arbitrary line bytes through the serial receiver and the controller loop's
// dispatcher, with a timer pass and a tick after each frame. The hook record
// and the loop's actions are counters of this target (the video path is not
// what is fuzzed). Every order built must carry values up to 0xEF, a rebuild
// must be for a known input, and the timers must stay in their ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/controller_loop.h"
#include "app/media/osd_overlay.h"
#include "app/media/video_para.h"
#include "app/serial/serial_frame.h"
#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"
#include "capture/capture_hooks.h"
#include "platform/media/mpi_emu.h"

HI_S32 RAVU_APP_Put_Frame(HI_S32 /*channel*/, MEDIA_FRAME_S* /*frame*/)
{
    return 0;
}

HI_VOID SendBlackScreen(HI_S32 /*channel*/) {}

namespace
{

void Check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

OPERATE_RET CountOrder(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c)
{
    Check(cmd <= SERIAL_VALUE_MAX && a <= SERIAL_VALUE_MAX && b <= SERIAL_VALUE_MAX && c <= SERIAL_VALUE_MAX);
    BYTE_T values[SERIAL_FRAME_VALUES];
    TalkOrderValues(cmd, a, b, c, values);
    BYTE_T frame[SERIAL_FRAME_LEN];
    Check(SerialFrameBuild(values, frame) == OPRT_OK);
    return OPRT_OK;
}

INT_T CountRebuild(UINT_T height, UINT_T width)
{
    bool known = false;
    for (int fmt = 1; fmt <= 4; ++fmt) {
        const VIDEO_FORMAT_S* f = VideoFormatByCode(fmt);
        known = known || (f->width == width && f->height == height);
    }
    Check(known);
    return 0;
}

VOID_T Nothing(VOID_T) {}

OPERATE_RET CheckReport(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value, UINT_T cnt)
{
    Check(dev_id == nullptr && value != nullptr && cnt == 1);
    Check(dp_id >= 239 && dp_id <= 242);
    if (type == PROP_ENUM) {
        const char* text = static_cast<const char*>(value);
        Check((text[0] == '0' || text[0] == '1') && text[1] == '\0');
    } else {
        // Only a door's unlock report says TRUE (the station opened it); every
        // other boolean the serial line reports is a return to locked.
        const BOOL_T v = *static_cast<const BOOL_T*>(value);
        Check(type == PROP_BOOL && (v == FALSE || (v == TRUE && (dp_id == 241 || dp_id == 242))));
    }
    return OPRT_OK;
}

OPERATE_RET NoNotify(INT_T, const CHAR_T*, UINT_T, INT_T)
{
    std::abort(); // only the side thread notifies, and it is not started here
}

VOID_T Reset(INT_T) {}
VOID_T Audio(INT_T on)
{
    Check(on == 0 || on == 1);
}
VOID_T Wifi(BYTE_T) {}

bool TimerInRange(uint16_t v, uint16_t max)
{
    return v == APP_TIMER_IDLE || v <= max;
}

void Init()
{
    mpi_emu_set_call_log(false);
    CONTROLLER_HOOKS_S hooks{};
    hooks.dp_report = CheckReport;
    hooks.notify_door_bell = NoNotify;
    hooks.reset_system = Reset;
    hooks.audio_switch = Audio;
    hooks.wifi_start = Wifi;
    SetControllerHooks(&hooks);
    const CONTROLLER_ACTIONS_S actions = {CountRebuild, Nothing, Nothing, Nothing, CountOrder};
    ControllerSetActions(&actions);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (Init(), true);
    (void)once;
    RAVU_APP_State_Reset();
    APP_STATE_S& s = *RAVU_APP_State();
    uart0_isr(UART_TALK_PORT, SERIAL_FRAME_END);
    BYTE_T frame[SERIAL_FRAME_LEN];
    while (ReadComData(frame, UART_TALK_PORT) == 1) {
    }
    for (size_t i = 0; i < size; ++i) {
        uart0_isr(UART_TALK_PORT, data[i]);
        while (ReadComData(frame, UART_TALK_PORT) == 1) {
            ControllerHandleFrame(frame);
            ControllerTimerPass();
            AppTimerCountDown(s.gUnlockTimer);
            AppTimerCountDown(s.DoorOpenWaitTimer);
            Check(TimerInRange(s.gUnlockTimer.load(), 0xEF * 50));
            Check(TimerInRange(s.DoorOpenWaitTimer.load(), 30));
            Check(s.gAutoSyncDateTimeTimer.load() <= APP_MINUTE_TICKS);
            Check(s.old_fmtVal.load() == APP_FMT_NONE ||
                  (s.old_fmtVal.load() >= 1 && s.old_fmtVal.load() <= 4));
        }
    }
    for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
        ClearUnlockOSD(slot);
    }
    return 0;
}
