// Regions of the emulated media platform: overlay regions, their attachments to
// encoder channels and their canvases. Nothing is burnt into the video; the shown
// canvas is dumped to a file instead.
#include "platform/media/mpi_rgn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/media/emu_state.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_rgn.h"
#include "platform/plat_log.h"

using namespace mpi_emu;

namespace
{

// Wraps a failure reason in the error code tagged with the region module.
HI_S32 RgnErr(int reason)
{
    return HI_MPI_ERR(HI_ID_RGN, reason);
}

// Limits checked by Create and by the attach checks: each canvas side may be at most 8192 pixels,
// each alpha at most 128, and the QP at most 51.
const HI_U32 kMaxCanvasSide = 8192;
const HI_U32 kMaxAlpha = 128;
const HI_S32 kMaxQp = 51;

// A return of 0 marks a pixel format that has no emulated canvas; Create rejects it.
HI_U32 BytesPerPixel(PIXEL_FORMAT_E f)
{
    switch (f) {
    case PIXEL_FORMAT_ARGB_1555:
    case PIXEL_FORMAT_ARGB_4444:
        return 2;
    case PIXEL_FORMAT_ARGB_8888:
        return 4;
    default:
        return 0;
    }
}

bool OverlayChnAttrOk(const RGN_CHN_ATTR_S& a)
{
    const OVERLAY_CHN_ATTR_S& o = a.unChnAttr.stOverlayChn;
    // An absolute QP must lie in 0..51, a relative one in -51..51. So -10 passes as relative but
    // fails as absolute. The position must be non-negative, and the layer at most
    // RGN_OVERLAY_MAX_LAYER.
    const HI_S32 qp_min = o.stQpInfo.bAbsQp ? 0 : -kMaxQp;
    return a.enType == OVERLAY_RGN && o.stPoint.s32X >= 0 && o.stPoint.s32Y >= 0 &&
           o.u32FgAlpha <= kMaxAlpha && o.u32BgAlpha <= kMaxAlpha && o.u32Layer <= RGN_OVERLAY_MAX_LAYER &&
           o.stQpInfo.s32Qp >= qp_min && o.stQpInfo.s32Qp <= kMaxQp;
}

// Common checks of a call on an existing region.
template <class F> HI_S32 RgnCall(const char* name, Args args, RGN_HANDLE h, F&& body)
{
    return Call(name, args, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return RgnErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        // The handle's range is checked before the lookup. A handle in range that was never
        // created, or was destroyed, reports UNEXIST.
        if (h >= RGN_HANDLE_MAX) {
            return RgnErr(HI_ERR_REASON_INVALID_ID);
        }
        auto it = e.regions.find(h);
        if (it == e.regions.end()) {
            return RgnErr(HI_ERR_REASON_UNEXIST);
        }
        return body(e, it->second);
    });
}

// Common checks of a call on a region's attachment to chn.
template <class F>
HI_S32 AttachCall(const char* name, RGN_HANDLE h, const MPP_CHN_S* chn, const RGN_CHN_ATTR_S* attr, F&& body)
{
    // attr may be null (Detach and GetDisplayAttr pass null); its log fields then read -1.
    const OVERLAY_CHN_ATTR_S* o = attr ? &attr->unChnAttr.stOverlayChn : nullptr;
    return RgnCall(name,
                   {h, chn ? chn->enModId : -1, chn ? chn->s32DevId : -1, chn ? chn->s32ChnId : -1,
                    attr ? attr->bShow : -1, o ? o->stPoint.s32X : -1, o ? o->stPoint.s32Y : -1,
                    o ? (long long)o->u32FgAlpha : -1, o ? (long long)o->u32BgAlpha : -1,
                    o ? (long long)o->u32Layer : -1},
                   h, [&](Emu& e, Region& r) {
                       // The null check on chn runs only after the region checks, so a null chn on
                       // a missing region reports UNEXIST.
                       if (chn == nullptr) {
                           return RgnErr(HI_ERR_REASON_NULL_PTR);
                       }
                       auto& list = r.pub.attached;
                       auto it = list.begin();
                       // A linear search by SameChn. The iterator is list.end() when the channel
                       // is not attached, and each body decides whether that is an error.
                       while (it != list.end() && !SameChn(it->chn, *chn)) {
                           ++it;
                       }
                       return body(e, r, list, it);
                   });
}

void RemoveDump(RGN_HANDLE h)
{
    // The result of remove is not checked, so a region that never had an update, and so never had
    // a dump, is destroyed quietly.
    std::remove(plat_device_path(mpi_emu_rgn_dump_file(h)).c_str());
}

// Writes the shown canvas without its row padding.
void WriteDump(RGN_HANDLE h, const Region& r)
{
    plat_mkdirs(MPI_EMU_CALL_DIR);
    const std::string path = mpi_emu_rgn_dump_file(h);
    FILE* f = plat_fopen(path.c_str(), "wb");
    if (f == nullptr) {
        PLAT_ERR("mpi emulator: cannot write canvas dump %s", path.c_str());
        return;
    }
    const OVERLAY_ATTR_S& o = r.pub.attr.unAttr.stOverlay;
    // Only width × bytes-per-pixel bytes of each row are written, read from the row's stride
    // offset. A 300-pixel ARGB1555 canvas with stride 608 writes 600 bytes a row.
    const size_t row = static_cast<size_t>(o.stSize.u32Width) * BytesPerPixel(o.enPixelFmt);
    const HI_U8* canvas = r.canvases[static_cast<size_t>(r.pub.shown)].data();
    for (HI_U32 y = 0; y < o.stSize.u32Height; ++y) {
        // A short write logs and stops; the partial dump is still closed and left in place.
        if (std::fwrite(canvas + static_cast<size_t>(y) * r.pub.stride, 1, row, f) != row) {
            PLAT_ERR("mpi emulator: canvas dump: %s", std::strerror(errno));
            break;
        }
    }
    std::fclose(f);
}

// Spare canvases kept: enough for the overlay pairs that blink at once.
const size_t kMaxSpareCanvases = 8;

// A blank canvas of `bytes`, on spare storage when there is some.
std::vector<HI_U8> TakeCanvas(Emu& e, size_t bytes)
{
    std::vector<HI_U8> canvas;
    // Storage is reused from destroyed regions when there is some. assign zeroes every byte,
    // whatever size the reused vector had, so a reused canvas never shows old pixels.
    if (!e.spare_canvases.empty()) {
        canvas = std::move(e.spare_canvases.back());
        e.spare_canvases.pop_back();
    }
    canvas.assign(bytes, 0);
    return canvas;
}

void KeepCanvases(Emu& e, Region& r)
{
    for (auto& canvas : r.canvases) {
        // Only canvases that were drawn into (non-empty) are kept, up to eight across all regions;
        // the rest are freed along with the region.
        if (!canvas.empty() && e.spare_canvases.size() < kMaxSpareCanvases) {
            e.spare_canvases.push_back(std::move(canvas));
        }
    }
}

} // namespace

namespace mpi_emu
{

void DestroyRegions(Emu& e)
{
    // Every region's dump file is removed and the spare pool is emptied as well.
    for (const auto& r : e.regions) {
        RemoveDump(r.first);
    }
    e.regions.clear();
    e.spare_canvases.clear();
}

} // namespace mpi_emu

HI_S32 HI_MPI_RGN_Create(RGN_HANDLE h, const RGN_ATTR_S* attr)
{
    const OVERLAY_ATTR_S* o = attr ? &attr->unAttr.stOverlay : nullptr;
    return ReadyCall("HI_MPI_RGN_Create",
                     {h, attr ? attr->enType : -1, o ? o->enPixelFmt : -1, o ? (long long)o->u32BgColor : -1,
                      o ? (long long)o->stSize.u32Width : -1, o ? (long long)o->stSize.u32Height : -1,
                      o ? (long long)o->u32CanvasNum : -1},
                     HI_ID_RGN, attr != nullptr, [&](Emu& e, auto&) {
                         if (h >= RGN_HANDLE_MAX) {
                             return RgnErr(HI_ERR_REASON_INVALID_ID);
                         }
                         if (e.regions.count(h) != 0) {
                             return RgnErr(HI_ERR_REASON_EXIST);
                         }
                         if (attr->enType != OVERLAY_RGN) {
                             return RgnErr(HI_ERR_REASON_NOT_SUPPORT); // only overlays are emulated
                         }
                         // bpp 0 means an unsupported pixel format; it is rejected together with
                         // zero or oversized sides and canvas counts outside
                         // 1..RGN_MAX_CANVAS_NUM.
                         const HI_U32 bpp = BytesPerPixel(o->enPixelFmt);
                         if (bpp == 0 || o->stSize.u32Width == 0 || o->stSize.u32Height == 0 ||
                             o->stSize.u32Width > kMaxCanvasSide || o->stSize.u32Height > kMaxCanvasSide ||
                             o->u32CanvasNum == 0 || o->u32CanvasNum > RGN_MAX_CANVAS_NUM) {
                             return RgnErr(HI_ERR_REASON_ILLEGAL_PARAM);
                         }
                         Region r;
                         r.pub.attr = *attr;
                         const HI_U32 row = o->stSize.u32Width * bpp;
                         // The row is rounded up to a multiple of canvas_align. With 600 bytes and
                         // align 16, (600+15)/16*16 = 608; with align 1 it stays 600.
                         r.pub.stride = (row + e.canvas_align - 1) / e.canvas_align * e.canvas_align;
                         // The canvases start empty; their memory is taken only when GetCanvasInfo
                         // first hands each one out.
                         r.canvases.resize(o->u32CanvasNum);
                         e.regions[h] = std::move(r);
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE h)
{
    return RgnCall("HI_MPI_RGN_Destroy", {h}, h, [&](Emu& e, Region& r) {
        // The dump is removed and the storage is moved to the spare pool before erase, because
        // erase destroys r.
        RemoveDump(h);
        KeepCanvases(e, r);
        e.regions.erase(h);
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE h, const MPP_CHN_S* chn, const RGN_CHN_ATTR_S* attr)
{
    return AttachCall("HI_MPI_RGN_AttachToChn", h, chn, attr, [&](Emu& e, Region&, auto& list, auto it) {
        if (attr == nullptr) {
            return RgnErr(HI_ERR_REASON_NULL_PTR);
        }
        // Checks run in this order: module, channel id, encoder created, already attached (EXIST),
        // and only then attribute validity.
        if (chn->enModId != HI_ID_VENC) {
            return RgnErr(HI_ERR_REASON_NOT_SUPPORT); // only encoder channels carry regions here
        }
        if (chn->s32ChnId < 0 || chn->s32ChnId >= VENC_MAX_CHN_NUM) {
            return RgnErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!e.venc[chn->s32ChnId].created) {
            return RgnErr(HI_ERR_REASON_UNEXIST);
        }
        if (it != list.end()) {
            return RgnErr(HI_ERR_REASON_EXIST);
        }
        if (!OverlayChnAttrOk(*attr)) {
            return RgnErr(HI_ERR_REASON_ILLEGAL_PARAM);
        }
        // Appending keeps MpiEmuRegion::attached in attach order.
        list.push_back({*chn, *attr});
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_RGN_DetachFromChn(RGN_HANDLE h, const MPP_CHN_S* chn)
{
    // Detach matches on the channel alone, so it passes no attributes.
    return AttachCall("HI_MPI_RGN_DetachFromChn", h, chn, nullptr, [&](Emu&, Region&, auto& list, auto it) {
        if (it == list.end()) {
            return RgnErr(HI_ERR_REASON_UNEXIST);
        }
        list.erase(it);
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_RGN_GetDisplayAttr(RGN_HANDLE h, const MPP_CHN_S* chn, RGN_CHN_ATTR_S* attr)
{
    return AttachCall("HI_MPI_RGN_GetDisplayAttr", h, chn, nullptr, [&](Emu&, Region&, auto& list, auto it) {
        if (attr == nullptr) {
            return RgnErr(HI_ERR_REASON_NULL_PTR);
        }
        if (it == list.end()) {
            return RgnErr(HI_ERR_REASON_UNEXIST);
        }
        *attr = it->attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_RGN_SetDisplayAttr(RGN_HANDLE h, const MPP_CHN_S* chn, const RGN_CHN_ATTR_S* attr)
{
    return AttachCall("HI_MPI_RGN_SetDisplayAttr", h, chn, attr, [&](Emu&, Region&, auto& list, auto it) {
        if (attr == nullptr) {
            return RgnErr(HI_ERR_REASON_NULL_PTR);
        }
        if (it == list.end()) {
            return RgnErr(HI_ERR_REASON_UNEXIST);
        }
        if (!OverlayChnAttrOk(*attr)) {
            return RgnErr(HI_ERR_REASON_ILLEGAL_PARAM);
        }
        it->attr = *attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_RGN_GetCanvasInfo(RGN_HANDLE h, RGN_CANVAS_INFO_S* info)
{
    return RgnCall("HI_MPI_RGN_GetCanvasInfo", {h}, h, [&](Emu& e, Region& r) {
        if (info == nullptr) {
            return RgnErr(HI_ERR_REASON_NULL_PTR);
        }
        // A new draw target is the canvas after the shown one, cycling. With 2 canvases, shown -1
        // gives 0, 0 gives 1, and 1 gives 0; with 1 canvas it is always canvas 0. Repeated calls
        // before an update return the same canvas.
        if (r.pub.drawing < 0) {
            r.pub.drawing = (r.pub.shown + 1) % static_cast<int>(r.canvases.size());
        }
        const OVERLAY_ATTR_S& o = r.pub.attr.unAttr.stOverlay;
        auto& drawn = r.canvases[static_cast<size_t>(r.pub.drawing)];
        if (drawn.empty()) {
            // A canvas is allocated on first use, stride × height bytes.
            drawn = TakeCanvas(e, static_cast<size_t>(r.pub.stride) * o.stSize.u32Height);
        }
        HI_U8* canvas = drawn.data();
        *info = {};
        // The physical address is synthetic, per handle and canvas index. The virtual address is
        // the real buffer, which stays in place until the region is destroyed.
        info->u64PhyAddr = 0xA0000000ull + static_cast<HI_U64>(h) * 0x01000000ull +
                           static_cast<HI_U64>(r.pub.drawing) * 0x00200000ull;
        info->u64VirtAddr = static_cast<HI_U64>(reinterpret_cast<uintptr_t>(canvas));
        info->stSize = o.stSize;
        info->u32Stride = r.pub.stride;
        info->enPixelFmt = o.enPixelFmt;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_RGN_UpdateCanvas(RGN_HANDLE h)
{
    return RgnCall("HI_MPI_RGN_UpdateCanvas", {h}, h, [&](Emu&, Region& r) {
        // Each update needs a GetCanvasInfo first; a second update without one fails with
        // NOT_PERM.
        if (r.pub.drawing < 0) {
            return RgnErr(HI_ERR_REASON_NOT_PERM); // no canvas was taken to draw into
        }
        r.pub.shown = r.pub.drawing;
        r.pub.drawing = -1;
        ++r.pub.updates;
        WriteDump(h, r);
        return HI_SUCCESS;
    });
}

bool mpi_emu_region(RGN_HANDLE h, MpiEmuRegion* state, std::vector<HI_U8>* shown_canvas)
{
    // The emulator mutex is locked directly. The state and the canvas bytes are copies, so the
    // caller may keep them after the lock is released.
    std::lock_guard<std::mutex> lk(E().mu);
    auto it = E().regions.find(h);
    if (it == E().regions.end()) {
        return false;
    }
    const Region& r = it->second;
    if (state != nullptr) {
        *state = r.pub;
    }
    if (shown_canvas != nullptr) {
        shown_canvas->clear();
        if (r.pub.shown >= 0) {
            *shown_canvas = r.canvases[static_cast<size_t>(r.pub.shown)];
        }
    }
    return true;
}

void mpi_emu_set_canvas_stride_align(HI_U32 bytes)
{
    std::lock_guard<std::mutex> lk(E().mu);
    // 0 is treated as 1. The stride is computed at Create, so a new alignment affects only regions
    // created afterwards.
    E().canvas_align = bytes == 0 ? 1 : bytes;
}

std::string mpi_emu_rgn_dump_file(RGN_HANDLE h)
{
    char path[64];
    // The path is formatted into a 64-byte buffer from MPI_EMU_RGN_DUMP_FMT and the handle.
    std::snprintf(path, sizeof path, MPI_EMU_RGN_DUMP_FMT, h);
    return path;
}
