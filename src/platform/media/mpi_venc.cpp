// Encoders of the emulated media platform. A channel hands out access units of a
// stream file (or one JPEG picture) that the frame timer releases while its chain
// runs; each stream holds one pack.
#include "platform/media/mpi_venc.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/media/emu_state.h"
#include "platform/plat_log.h"

using namespace mpi_emu;

namespace
{

// Puts the encoder module id into the platform error layout, for example UNEXIST (5) gives
// 0xA0000000 | 8 << 16 | 5 = 0xA0080005.
HI_S32 VencErr(int reason)
{
    return HI_MPI_ERR(HI_ID_VENC, reason);
}

// Accepts 0 up to VENC_MAX_CHN_NUM - 1; negative channels are rejected before any array index.
bool VencChnOk(VENC_CHN c)
{
    return c >= 0 && c < VENC_MAX_CHN_NUM;
}

// The stream file is looked up first under the exact picture size and type plus the input width of
// VI device 0, then with input 0 as a catch-all, and last as a device path built from size and
// type, for example 1920x1080 H.264 gives /res/emu/1920x1080.h264.
std::shared_ptr<const StreamFixture> PickSource(Emu& e, const VENC_ATTR_S& a)
{
    const bool jpeg = a.enType == PT_JPEG;
    // With no attributes on VI device 0 the input is 0, so both lookups use the same key.
    const HI_U32 input = e.vi_dev[0].attr_set ? e.vi_dev[0].attr.stSize.u32Width : 0;
    auto it = e.fixture_files.find({jpeg, a.u32PicWidth, a.u32PicHeight, input});
    if (it == e.fixture_files.end()) {
        it = e.fixture_files.find({jpeg, a.u32PicWidth, a.u32PicHeight, 0});
    }
    std::string path;
    if (it != e.fixture_files.end()) {
        path = it->second;
    } else {
        // The longest path is 9 + 10 + 1 + 10 + 1 + 4 = 35 characters, well inside 64.
        char dev[64];
        std::snprintf(dev, sizeof dev, "/res/emu/%ux%u.%s", a.u32PicWidth, a.u32PicHeight,
                      jpeg ? "jpg" : "h264");
        path = plat_device_path(dev);
    }
    auto fx = load_stream_fixture(path, jpeg);
    // A missing file is only logged: the caller keeps a null source and the channel still gets
    // created.
    if (fx == nullptr) {
        PLAT_ERR("mpi emulator: no stream file %s; the channel delivers nothing", path.c_str());
    }
    return fx;
}

// Common checks of a call on an existing channel.
template <class F> HI_S32 ChnCall(const char* name, Args args, VENC_CHN chn, F&& body)
{
    // Checks run in order system, id range, existence, so a bad id on a stopped system reports
    // SYS_NOTREADY; the body gets the channel record and the held lock, which GetStream needs for
    // waiting.
    return Call(name, args, [&](Emu& e, std::unique_lock<std::mutex>& lk) {
        if (!e.sys_up) {
            return VencErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!VencChnOk(chn)) {
            return VencErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!e.venc[chn].created) {
            return VencErr(HI_ERR_REASON_UNEXIST);
        }
        return body(e, e.venc[chn], lk);
    });
}

// Any type other than the three codecs maps to null, which both callers turn into ILLEGAL_PARAM.
VENC_CODEC_MOD_PARAM_S* ModParam(Emu& e, VENC_MODTYPE_E type)
{
    switch (type) {
    case MODTYPE_H264E:
        return &e.mod_h264;
    case MODTYPE_H265E:
        return &e.mod_h265;
    case MODTYPE_JPEGE:
        return &e.mod_jpeg;
    default:
        return nullptr;
    }
}

} // namespace

HI_S32 HI_MPI_VENC_GetModParam(VENC_PARAM_MOD_S* p)
{
    return ReadyCall("HI_MPI_VENC_GetModParam", {p ? p->enVencModType : -1}, HI_ID_VENC, p != nullptr,
                     [&](Emu& e, auto&) {
                         VENC_CODEC_MOD_PARAM_S* m = ModParam(e, p->enVencModType);
                         if (m == nullptr) {
                             return VencErr(HI_ERR_REASON_ILLEGAL_PARAM);
                         }
                         // All three records share one type, so the chosen record is copied into
                         // stH264eModParam whichever codec was asked for.
                         p->stH264eModParam = *m;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VENC_SetModParam(const VENC_PARAM_MOD_S* p)
{
    return ReadyCall("HI_MPI_VENC_SetModParam",
                     {p ? p->enVencModType : -1, p ? (long long)p->stH264eModParam.u32OneStreamBuffer : -1},
                     HI_ID_VENC, p != nullptr, [&](Emu& e, auto&) {
                         VENC_CODEC_MOD_PARAM_S* m = ModParam(e, p->enVencModType);
                         if (m == nullptr) {
                             return VencErr(HI_ERR_REASON_ILLEGAL_PARAM);
                         }
                         // Every slot is scanned; a single created channel blocks the change.
                         for (const VencChn& c : e.venc) {
                             if (c.created) {
                                 return VencErr(HI_ERR_REASON_NOT_PERM); // only before any channel exists
                             }
                         }
                         *m = p->stH264eModParam;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S* attr)
{
    const VENC_ATTR_S* a = attr ? &attr->stVencAttr : nullptr;
    return ReadyCall(
        "HI_MPI_VENC_CreateChn",
        {chn, a ? a->enType : -1, a ? (long long)a->u32PicWidth : -1, a ? (long long)a->u32PicHeight : -1,
         a ? (long long)a->u32BufSize : -1, attr ? attr->stRcAttr.enRcMode : -1,
         attr && attr->stRcAttr.enRcMode == VENC_RC_MODE_H264CBR
             ? (long long)attr->stRcAttr.stH264Cbr.u32BitRate
             : 0,
         attr && attr->stRcAttr.enRcMode == VENC_RC_MODE_H264CBR ? (long long)attr->stRcAttr.stH264Cbr.u32Gop
                                                                 : 0},
        HI_ID_VENC, attr != nullptr, [&](Emu& e, auto&) {
            if (!VencChnOk(chn)) {
                return VencErr(HI_ERR_REASON_INVALID_ID);
            }
            if (e.venc[chn].created) {
                return VencErr(HI_ERR_REASON_EXIST);
            }
            // Only H.264 and JPEG are accepted, with a nonzero size within the maximum and a
            // nonzero buffer; the log shows bitrate and GOP only for H.264 CBR and 0 otherwise.
            if ((a->enType != PT_H264 && a->enType != PT_JPEG) || a->u32PicWidth == 0 ||
                a->u32PicHeight == 0 || a->u32PicWidth > a->u32MaxPicWidth ||
                a->u32PicHeight > a->u32MaxPicHeight || a->u32BufSize == 0) {
                return VencErr(HI_ERR_REASON_ILLEGAL_PARAM);
            }
            VencChn& v = e.venc[chn];
            // ForgetChannel runs on the slot before it is filled, as in DestroyChn, so a reused
            // slot starts the same way as a fresh one.
            ForgetChannel(v);
            v.delivered = 0;
            v.created = true;
            v.attr = *attr;
            // The only rate-control default set here is 2 re-encode times; GetRcParam returns it
            // until SetRcParam replaces the whole record.
            v.rc.stParamH264Cbr.s32MaxReEncodeTimes = 2;
            // May be null when no stream file loads; GetStreamBufInfo then reports a null user
            // address.
            v.src = PickSource(e, *a);
            // The returned descriptor is dropped here; HI_MPI_VENC_GetFd calls VencFd again to
            // hand it out.
            VencFd(e, chn);
            StartPacer(e);
            return HI_SUCCESS;
        });
}

HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN chn)
{
    return ChnCall("HI_MPI_VENC_DestroyChn", {chn}, chn, [&](Emu& e, VencChn& v, auto&) {
        // A receiving channel cannot be destroyed: HI_MPI_VENC_StopRecvFrame has to come first.
        if (v.receiving) {
            return VencErr(HI_ERR_REASON_NOT_PERM);
        }
        DropChannelStreams(e, chn);
        ForgetChannel(v);
        // Bumping the generation and waking all waiters makes a GetStream blocked on this channel
        // return UNEXIST instead of waiting on.
        ++e.generation;
        e.stream_cv.notify_all();
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN chn, VENC_CHN_ATTR_S* attr)
{
    return ChnCall("HI_MPI_VENC_GetChnAttr", {chn}, chn, [&](Emu&, VencChn& v, auto&) {
        if (attr == nullptr) {
            return VencErr(HI_ERR_REASON_NULL_PTR);
        }
        *attr = v.attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetRcParam(VENC_CHN chn, VENC_RC_PARAM_S* rc)
{
    return ChnCall("HI_MPI_VENC_GetRcParam", {chn}, chn, [&](Emu&, VencChn& v, auto&) {
        if (rc == nullptr) {
            return VencErr(HI_ERR_REASON_NULL_PTR);
        }
        *rc = v.rc;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_SetRcParam(VENC_CHN chn, const VENC_RC_PARAM_S* rc)
{
    return ChnCall("HI_MPI_VENC_SetRcParam", {chn, rc ? rc->stParamH264Cbr.s32MaxReEncodeTimes : -1}, chn,
                   [&](Emu&, VencChn& v, auto&) {
                       if (rc == nullptr) {
                           return VencErr(HI_ERR_REASON_NULL_PTR);
                       }
                       v.rc = *rc;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_VENC_StartRecvFrame(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S* p)
{
    return ChnCall("HI_MPI_VENC_StartRecvFrame", {chn, p ? p->s32RecvPicNum : -2}, chn,
                   [&](Emu&, VencChn& v, auto&) {
                       if (p == nullptr) {
                           return VencErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // -1 is the only negative allowed and is reported as 0 left by QueryStatus;
                       // 5, for example, sets 5 pictures left, while 0 and -2 are rejected.
                       if (p->s32RecvPicNum == 0 || p->s32RecvPicNum < -1) {
                           return VencErr(HI_ERR_REASON_ILLEGAL_PARAM);
                       }
                       v.receiving = true;
                       v.recv_left = p->s32RecvPicNum;
                       return HI_SUCCESS; // unpaced, a frame is ready at once: the call's catch-up cuts it
                   });
}

HI_S32 HI_MPI_VENC_StopRecvFrame(VENC_CHN chn)
{
    return ChnCall("HI_MPI_VENC_StopRecvFrame", {chn}, chn, [](Emu&, VencChn& v, auto&) {
        v.receiving = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetFd(VENC_CHN chn)
{
    // On success the descriptor is returned, else the error code; error codes have bit 31 set and
    // so are negative, which keeps them apart from any descriptor of 0 or more.
    HI_S32 fd = -1;
    HI_S32 ret = ChnCall("HI_MPI_VENC_GetFd", {chn}, chn, [&](Emu& e, VencChn&, auto&) {
        fd = VencFd(e, chn);
        return fd >= 0 ? HI_SUCCESS : VencErr(HI_ERR_REASON_NOMEM);
    });
    return ret == HI_SUCCESS ? fd : ret;
}

HI_S32 HI_MPI_VENC_GetStreamBufInfo(VENC_CHN chn, VENC_STREAM_BUF_INFO_S* info)
{
    return ChnCall("HI_MPI_VENC_GetStreamBufInfo", {chn}, chn, [&](Emu&, VencChn& v, auto&) {
        if (info == nullptr) {
            return VencErr(HI_ERR_REASON_NULL_PTR);
        }
        *info = {};
        // The physical address is made up per channel, 16 MiB apart: channel 2 gives 0x82000000;
        // only the first of the buffer entries is filled.
        info->u64PhyAddr[0] = 0x80000000ull + (HI_U64)chn * 0x01000000ull;
        info->pUserAddr[0] = v.src ? const_cast<HI_U8*>(v.src->bytes.data()) : nullptr;
        info->u64BufSize[0] = v.attr.stVencAttr.u32BufSize;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_QueryStatus(VENC_CHN chn, VENC_CHN_STATUS_S* st)
{
    return ChnCall("HI_MPI_VENC_QueryStatus", {chn}, chn, [&](Emu&, VencChn& v, auto&) {
        if (st == nullptr) {
            return VencErr(HI_ERR_REASON_NULL_PTR);
        }
        *st = {};
        // A queued frame is one pack, so the pack count is 0 or 1 and the byte count is that of
        // the front frame only.
        st->u32CurPacks = v.queue.empty() ? 0 : 1;
        st->u32LeftStreamFrames = (HI_U32)v.queue.size();
        st->u32LeftStreamBytes = v.queue.empty() ? 0 : (HI_U32)v.queue.front().len;
        st->u32LeftRecvPics = v.recv_left < 0 ? 0 : (HI_U32)v.recv_left;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S* stream, HI_S32 ms)
{
    return ChnCall("HI_MPI_VENC_GetStream", {chn, ms}, chn, [&](Emu& e, VencChn& v, auto& lk) {
        if (stream == nullptr || stream->pstPack == nullptr) {
            return VencErr(HI_ERR_REASON_NULL_PTR);
        }
        if (stream->u32PackCount == 0) {
            return VencErr(HI_ERR_REASON_ILLEGAL_PARAM);
        }
        // Only one stream may be out at a time; HI_MPI_VENC_ReleaseStream clears held.
        if (v.held) {
            return VencErr(HI_ERR_REASON_NOT_PERM); // the last stream is not released yet
        }
        // The generation is read before waiting so that a destroy during the wait, which bumps it,
        // ends the wait and is told apart from a timeout.
        const unsigned long gen = e.generation;
        auto ready = [&] { return !e.venc[chn].queue.empty() || e.generation != gen || !e.sys_up; };
        WaitForFrame(e, e.stream_cv, lk, ms, ready, [&] { return VencNextDue(e, chn); });
        if (e.generation != gen || !e.sys_up) {
            return VencErr(HI_ERR_REASON_UNEXIST); // destroyed while waiting
        }
        // The wait ended without a frame, so the timeout ran out.
        if (v.queue.empty()) {
            return VencErr(HI_ERR_REASON_BUF_EMPTY);
        }
        // The frame is copied before pop_front, since popping destroys the queued element.
        const Frame f = v.queue.front();
        v.queue.pop_front();
        VENC_PACK_S& pack = stream->pstPack[0];
        pack = {};
        // With an offset, that many zero bytes precede the frame in staging so that pu8Addr +
        // u32Offset is the frame start: offset 4 and a 100-byte frame give a 104-byte buffer and
        // u32Len 104; staging can be reused only after release, because held blocks the next
        // GetStream.
        if (v.offset == 0) {
            pack.pu8Addr = const_cast<HI_U8*>(f.data);
        } else {
            v.staging.assign(v.offset, 0);
            v.staging.insert(v.staging.end(), f.data, f.data + f.len);
            pack.pu8Addr = v.staging.data();
        }
        pack.u32Offset = v.offset;
        pack.u32Len = (HI_U32)f.len + v.offset;
        pack.u64PTS = f.stamp_us;
        pack.bFrameEnd = HI_TRUE;
        if (v.attr.stVencAttr.enType == PT_JPEG) {
            pack.DataType.enJPEGEType = JPEGE_PACK_PIC;
        } else {
            pack.DataType.enH264EType = f.idr ? H264E_NALU_IDRSLICE : H264E_NALU_PSLICE;
        }
        // The caller's pack count is overwritten with the one pack actually filled.
        stream->u32PackCount = 1;
        stream->u32Seq = v.seq++;
        v.held = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S* stream)
{
    return ChnCall("HI_MPI_VENC_ReleaseStream", {chn}, chn, [&](Emu&, VencChn& v, auto&) {
        if (stream == nullptr) {
            return VencErr(HI_ERR_REASON_NULL_PTR);
        }
        // Releasing without a held stream fails; the stream's contents are not compared with what
        // was handed out.
        if (!v.held) {
            return VencErr(HI_ERR_REASON_NOT_PERM);
        }
        v.held = false; // unpaced, the next frame is cut by the call's catch-up
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN chn, HI_BOOL bInstant)
{
    return ChnCall("HI_MPI_VENC_RequestIDR", {chn, bInstant}, chn, [](Emu&, VencChn& v, auto&) {
        // Only H.264 channels take the request; bInstant is logged but does not change what is
        // stored.
        if (v.attr.stVencAttr.enType != PT_H264) {
            return VencErr(HI_ERR_REASON_NOT_PERM);
        }
        v.idr_requested = true;
        return HI_SUCCESS;
    });
}
