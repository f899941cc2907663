// Overlay slots over the capture layer's regions. A show creates the slot's two
// regions, attaches them hidden to encoder channels 1 and 0, draws the pictures,
// updates the canvases and turns them on; a failed step undoes what the show
// made, so the next refresh can show the slot again.
#include "app/media/osd_overlay.h"

#include <cstdint>
#include <mutex>

#include "app/controller/app_timer.h"
#include "app/media/osd_artwork.h"
#include "capture/capture_hooks.h"
#include "capture/sample_comm.h"
#include "capture/sample_comm_region.h"

namespace
{

// In ARGB1555, 0xFC00 sets the alpha bit and all five red bits. It is the key handed to
// REGION_MST_UpdateCanvas and matches the red background the artwork paints.
const HI_U32 kKeyColour = 0xFC00;       // opaque pure red
const VENC_CHN kStreamVenc[2] = {1, 0}; // 640x360 on encoder 1, 1280x720 on encoder 0

struct SlotSpec {
    HI_S16 firstHandle;
    HI_U16 x[2], y[2];
    OSD_ART_E art[2];
};

// Each slot owns region handles firstHandle and firstHandle+1, so handles 0 to 7 never clash.
// Unlock and Gate share coordinates, which is why ShowLocked lets only one of them run.
const SlotSpec kSlots[OSD_SLOT_NUM] = {
    {0, {20, 40}, {10, 20}, {OSD_ART_UNLOCK_360P, OSD_ART_UNLOCK_720P}},
    {2, {224, 448}, {128, 296}, {OSD_ART_LINEBUSY_360P, OSD_ART_LINEBUSY_720P}},
    {4, {20, 40}, {10, 20}, {OSD_ART_GATE_360P, OSD_ART_GATE_720P}},
    {6, {576, 1150}, {70, 140}, {OSD_ART_TALKING_360P, OSD_ART_TALKING_720P}},
};

// Built once on the first Ctl() call, with every slot hidden, both timers idle and artwork
// pointers that stay valid because the artwork store never changes.
struct OsdCtl {
    std::mutex lock; // every show, hide, timer pass and re-show
    OSDManage gOSDManage[OSD_SLOT_NUM];

    OsdCtl()
    {
        for (int i = 0; i < OSD_SLOT_NUM; ++i) {
            OSDManage& s = gOSDManage[i];
            const SlotSpec& spec = kSlots[i];
            s.IsEnable.store(HI_FALSE);
            // Not through the tick lock: the tick thread may wait for this
            // block's construction while holding it.
            s.RefreshTimer.Init(OSD_TIMER_IDLE);
            s.DisplayTimer.Init(OSD_TIMER_IDLE);
            s.RefreshCount = 0;
            for (int k = 0; k < 2; ++k) {
                s.Handle[k] = static_cast<HI_S16>(spec.firstHandle + k);
                s.xPos[k] = spec.x[k];
                s.yPos[k] = spec.y[k];
                s.OSDValue[k] = OSD_GetArtwork(spec.art[k], &s.OSDSize[k]);
            }
        }
    }
};

// A function-local static, so construction runs once even when threads race to the first call.
OsdCtl& Ctl()
{
    static OsdCtl s_osd;
    return s_osd;
}

bool SlotOk(HI_S32 slot)
{
    if (slot < 0 || slot >= OSD_SLOT_NUM) {
        SAMPLE_PRT("no overlay slot %d", slot);
        return false;
    }
    return true;
}

// 0 means expired and 0xFFFF means idle; any other value is still counting down.
bool Running(HI_U16 timer)
{
    return timer != 0 && timer != OSD_TIMER_IDLE;
}

MPP_CHN_S StreamChn(int k)
{
    return {HI_ID_VENC, 0, kStreamVenc[k]};
}

RGN_HANDLE RegionOf(const OSDManage& s, int k)
{
    return static_cast<RGN_HANDLE>(s.Handle[k]);
}

// What a show has made so far, for its undo.
struct ShowProgress {
    bool created[2] = {false, false};
    bool attached[2] = {false, false};
};

// Creates both regions, attaches both, draws both canvases, commits them and then turns them
// visible, returning at the first failed call. The made flags record exactly what exists for
// UndoShow.
HI_S32 ShowRegions(const OSDManage& s, ShowProgress& made)
{
    RGN_ATTR_S stRgnAttr;
    SAMPLE_COMM_REGION_GetOverlayAttr(&stRgnAttr);
    for (int k = 0; k < 2; ++k) {
        const HI_S32 s32Ret = HI_MPI_RGN_Create(RegionOf(s, k), &stRgnAttr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_RGN_Create failed with %#x!", s32Ret);
            return HI_FAILURE;
        }
        made.created[k] = true;
    }
    for (int k = 0; k < 2; ++k) {
        RGN_CHN_ATTR_S stChnAttr;
        SAMPLE_COMM_REGION_GetOverlayChnAttr(s.xPos[k], s.yPos[k], &stChnAttr);
        const MPP_CHN_S chn = StreamChn(k);
        const HI_S32 s32Ret = HI_MPI_RGN_AttachToChn(RegionOf(s, k), &chn, &stChnAttr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_RGN_AttachToChn failed with %#x!", s32Ret);
            return HI_FAILURE;
        }
        made.attached[k] = true;
    }
    for (int k = 0; k < 2; ++k) {
        RGN_CANVAS_INFO_S info;
        const HI_S32 s32Ret = HI_MPI_RGN_GetCanvasInfo(RegionOf(s, k), &info);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_RGN_GetCanvasInfo failed with %#x!", s32Ret);
            return HI_FAILURE;
        }
        BITMAP_S bitmap{};
        // The canvas address arrives as a 64-bit field and goes through uintptr_t to become a
        // pointer.
        bitmap.pData = reinterpret_cast<HI_VOID*>(static_cast<uintptr_t>(info.u64VirtAddr));
        SIZE_S size = info.stSize;
        // A picture the loader refuses leaves its canvas undrawn; the overlay still shows.
        REGION_MST_UpdateCanvas(s.OSDValue[k], &bitmap, HI_TRUE, kKeyColour, &size, info.u32Stride,
                                PIXEL_FORMAT_ARGB_1555, static_cast<int>(s.OSDSize[k]));
    }
    for (int k = 0; k < 2; ++k) {
        const HI_S32 s32Ret = HI_MPI_RGN_UpdateCanvas(RegionOf(s, k));
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_RGN_UpdateCanvas failed with %#x!", s32Ret);
            return HI_FAILURE;
        }
    }
    // Read, modify, write: only bShow changes, so the position set at attach time is kept.
    for (int k = 0; k < 2; ++k) {
        const MPP_CHN_S chn = StreamChn(k);
        RGN_CHN_ATTR_S stChnAttr;
        HI_S32 s32Ret = HI_MPI_RGN_GetDisplayAttr(RegionOf(s, k), &chn, &stChnAttr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_RGN_GetDisplayAttr failed with %#x!", s32Ret);
            return HI_FAILURE;
        }
        stChnAttr.bShow = HI_TRUE;
        s32Ret = HI_MPI_RGN_SetDisplayAttr(RegionOf(s, k), &chn, &stChnAttr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_RGN_SetDisplayAttr failed with %#x!", s32Ret);
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

// Main stream first, then the sub stream, as a hide runs.
void UndoShow(const OSDManage& s, const ShowProgress& made)
{
    // Detaches k=1 (encoder 0) before k=0, then destroys regions only after they are detached.
    for (int k = 1; k >= 0; --k) {
        if (made.attached[k]) {
            MPP_CHN_S chn = StreamChn(k);
            SAMPLE_REGION_DetachFromChn(RegionOf(s, k), &chn);
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (made.created[k]) {
            SAMPLE_COMM_REGION_Destroy(s.Handle[k], OVERLAY_RGN);
        }
    }
}

// IsEnable becomes true only after every step of a show succeeded, so a shown slot has all four
// creates and attaches to undo. The timers are left alone, so a blink can show the slot again.
void HideLocked(OSDManage& s)
{
    if (s.IsEnable.load() == HI_FALSE) {
        return;
    }
    ShowProgress all;
    all.created[0] = all.created[1] = all.attached[0] = all.attached[1] = true;
    UndoShow(s, all);
    s.IsEnable.store(HI_FALSE);
}

// An idle timer is 0xFFFF, which reads as -1 in signed 16 bits, so ticks leave it untouched and
// the pass never sees 0.
void ClearLocked(OSDManage& s)
{
    s.RefreshTimer.store(OSD_TIMER_IDLE);
    s.DisplayTimer.store(OSD_TIMER_IDLE);
    HideLocked(s);
}

HI_S32 ShowLocked(HI_S32 slot, HI_U16 refresh, HI_U16 display)
{
    OSDManage* slots = Ctl().gOSDManage;
    OSDManage& s = slots[slot];
    if (s.IsEnable.load() != HI_FALSE) {
        return HI_SUCCESS;
    }
    // Unlock and Gate share a place. The other one ends whether it is on screen or
    // between two blinks: left running, its next refresh would take the place back.
    if (slot == OSD_SLOT_UNLOCK || slot == OSD_SLOT_GATE) {
        // The index of the partner slot: 0 + 2 - 0 gives 2 for Unlock, and 0 + 2 - 2 gives 0 for
        // Gate.
        OSDManage& other = slots[OSD_SLOT_UNLOCK + OSD_SLOT_GATE - slot];
        if (other.IsEnable.load() != HI_FALSE || Running(other.DisplayTimer.load())) {
            ClearLocked(other);
        }
    }
    ShowProgress made;
    // On failure the timers stay as they were, so a running refresh tries the show again on its
    // next phase.
    if (ShowRegions(s, made) != HI_SUCCESS) {
        UndoShow(s, made);
        return HI_FAILURE;
    }
    s.IsEnable.store(HI_TRUE);
    // A zero argument keeps the current timer, which the re-show and the blink rely on.
    if (refresh != 0) {
        s.RefreshTimer.store(refresh);
    }
    if (display != 0) {
        s.DisplayTimer.store(display);
    }
    return HI_SUCCESS;
}

} // namespace

// The slot is checked before the lock, and this call may be the first to construct the control
// block.
HI_S32 AttachUnlockOSD(HI_S32 slot, HI_U16 refresh, HI_U16 display)
{
    if (!SlotOk(slot)) {
        return HI_FAILURE;
    }
    std::lock_guard<std::mutex> lk(Ctl().lock);
    return ShowLocked(slot, refresh, display);
}

HI_VOID DeatchUnlockOSD(HI_S32 slot)
{
    if (!SlotOk(slot)) {
        return;
    }
    std::lock_guard<std::mutex> lk(Ctl().lock);
    HideLocked(Ctl().gOSDManage[slot]);
}

HI_VOID ClearUnlockOSD(HI_S32 slot)
{
    if (!SlotOk(slot)) {
        return;
    }
    std::lock_guard<std::mutex> lk(Ctl().lock);
    ClearLocked(Ctl().gOSDManage[slot]);
}

// Takes no lock: the timers are atomics, and only OSD_TimerPass acts on them once they reach 0.
HI_VOID OSD_TimerTick(HI_VOID)
{
    for (OSDManage& s : Ctl().gOSDManage) {
        AppTimerCountDown(s.DisplayTimer);
        AppTimerCountDown(s.RefreshTimer);
    }
}

bool OSD_TimerTickBy(uint32_t ticks)
{
    bool expired = false;
    for (OSDManage& s : Ctl().gOSDManage) {
        // The call comes before the `||` so a timer that expired earlier does not stop the rest
        // from being counted down.
        expired = AppTimerCountDownBy(s.DisplayTimer, ticks) || expired;
        expired = AppTimerCountDownBy(s.RefreshTimer, ticks) || expired;
    }
    return expired;
}

uint32_t OSD_TimerNextDue(HI_VOID)
{
    uint32_t next = 0;
    for (const OSDManage& s : Ctl().gOSDManage) {
        // AppTimerLeft returning 0 is skipped as not running. For example, display 300 and refresh
        // 12 give 12.
        for (const uint32_t left : {AppTimerLeft(s.DisplayTimer), AppTimerLeft(s.RefreshTimer)}) {
            if (left != 0 && (next == 0 || left < next)) {
                next = left;
            }
        }
    }
    return next;
}

HI_VOID OSD_TimerPass(HI_VOID)
{
    std::lock_guard<std::mutex> lk(Ctl().lock);
    for (HI_S32 slot = 0; slot < OSD_SLOT_NUM; ++slot) {
        OSDManage& s = Ctl().gOSDManage[slot];
        // The display timer is checked first: clearing sets refresh idle, so an expired slot is
        // not shown again in the same pass.
        if (s.DisplayTimer.load() == 0) {
            ClearLocked(s);
        }
        if (s.RefreshTimer.load() == 0) {
            if (s.IsEnable.load() != HI_FALSE) {
                HideLocked(s);
            } else {
                // A failed show leaves the slot hidden, and the refresh reset below makes it try
                // again 25 ticks later.
                ShowLocked(slot, OSD_REFRESH_TICKS, 0);
            }
            s.RefreshTimer.store(OSD_REFRESH_TICKS);
        }
    }
}

HI_VOID RAVU_APP_Video_Reshow_Osd(HI_VOID)
{
    std::lock_guard<std::mutex> lk(Ctl().lock);
    for (HI_S32 slot = 0; slot < OSD_SLOT_NUM; ++slot) {
        // ShowLocked skips a slot still marked shown, so this depends on RAVU_APP_Video_Hide_Osd
        // having run before the rebuild. The arguments 0, 0 keep both timers.
        if (Running(Ctl().gOSDManage[slot].DisplayTimer.load())) {
            ShowLocked(slot, 0, 0);
        }
    }
}

HI_VOID RAVU_APP_Video_Hide_Osd(HI_VOID)
{
    std::lock_guard<std::mutex> lk(Ctl().lock);
    // The timers are kept, so the re-show can find every slot whose display timer still runs.
    for (OSDManage& s : Ctl().gOSDManage) {
        HideLocked(s);
    }
}

// Takes no lock and logs nothing. The record lives for the whole process, but its non-atomic
// fields may change under the lock.
const OSDManage* GetOSDManage(HI_S32 slot)
{
    if (slot < 0 || slot >= OSD_SLOT_NUM) {
        return nullptr;
    }
    return &Ctl().gOSDManage[slot];
}

bool OSD_SlotActive(HI_S32 slot)
{
    const OSDManage* m = GetOSDManage(slot);
    // A slot counts as active whenever refresh is not idle: hidden mid-blink with 12 ticks left,
    // or at 0 waiting for the pass.
    return m != nullptr && (m->IsEnable.load() != HI_FALSE || m->RefreshTimer.load() != OSD_TIMER_IDLE);
}
