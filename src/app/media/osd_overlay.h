// The intercom overlays: four slots (Unlock, Line busy, Gate, Talking), each a
// picture drawn on both encoded streams through two regions, shown, hidden,
// blinking on a refresh timer and ending with a display timer.
//
// Timers count 10 ms ticks: 0xFFFF idle, 0 expired; they are atomics, so a value
// set from any thread is never lost to a tick. One lock serialises every show,
// hide, timer pass and re-show.
#pragma once

#include <atomic>

#include "app/controller/app_timer.h"
#include "platform/media/mpi_types.h"

#define OSD_SLOT_NUM 4
#define OSD_TIMER_IDLE 0xFFFF
// Ticks of one blink phase (250 ms shown, 250 ms hidden).
#define OSD_REFRESH_TICKS 25

typedef enum {
    OSD_SLOT_UNLOCK = 0,
    OSD_SLOT_LINEBUSY = 1,
    OSD_SLOT_GATE = 2,
    OSD_SLOT_TALKING = 3,
} OSD_SLOT_E;

// Index 0 of each pair is the 640x360 stream (encoder channel 1), index 1 the
// 1280x720 stream (encoder channel 0).
typedef struct {
    std::atomic<HI_BOOL> IsEnable; // shown
    HI_S16 Handle[2];
    HI_U16 xPos[2];
    HI_U16 yPos[2];
    AppTimer RefreshTimer;
    AppTimer DisplayTimer;
    HI_U32 OSDSize[2];
    const HI_U8* OSDValue[2];
    HI_U8 RefreshCount; // not used
} OSDManage;

// Shows a slot; a non-zero refresh or display replaces that timer. A shown slot
// is left alone. Showing Gate ends Unlock (timers idle) and the other way round.
// 0, or -1 after a failed region call, which leaves no region of the slot behind.
HI_S32 AttachUnlockOSD(HI_S32 slot, HI_U16 refresh, HI_U16 display);
// Hides a shown slot and destroys its regions; the timers stay as they are.
HI_VOID DeatchUnlockOSD(HI_S32 slot);
// Hides the slot and sets both its timers idle.
HI_VOID ClearUnlockOSD(HI_S32 slot);

// The 10 ms tick: each slot's display and refresh timer less one while above 0
// read as signed 16 bits.
HI_VOID OSD_TimerTick(HI_VOID);
// `ticks` of them at once; true when a timer reached 0.
bool OSD_TimerTickBy(uint32_t ticks);
// Ticks until the earliest running slot timer is due, 0 when none runs.
uint32_t OSD_TimerNextDue(HI_VOID);
// One pass of the controller loop over the slots, 0 to 3: an expired display
// timer hides the slot with idle timers; an expired refresh timer flips it
// between hidden and shown and starts again at 25 ticks.
HI_VOID OSD_TimerPass(HI_VOID);
// After a video rebuild: shows again every slot whose display timer runs
// (neither 0 nor idle), timers unchanged.
HI_VOID RAVU_APP_Video_Reshow_Osd(HI_VOID);

// Whether the slot is on: shown, or hidden between two blinks.
bool OSD_SlotActive(HI_S32 slot);

// The slot's record (read only), or NULL.
const OSDManage* GetOSDManage(HI_S32 slot);
