// Audio decoders of the emulated media platform. A frame is decoded when it is
// sent; it waits in the channel's buffer until an output channel bound to the
// decoder plays, then goes to that channel's recording.
#include "platform/media/mpi_adec.h"

#include "platform/media/emu_state.h"
#include "platform/media/g711.h"

using namespace mpi_emu;

namespace
{

HI_S32 AdecErr(int reason)
{
    return HI_MPI_ERR(HI_ID_ADEC, reason);
}

bool AdecChnOk(ADEC_CHN c)
{
    return c >= 0 && c < ADEC_MAX_CHN_NUM;
}

// A call on an existing channel, after the checks of its pointers and the system.
template <class F> HI_S32 ChnCall(const char* name, Args args, ADEC_CHN chn, bool ptrs_ok, F&& body)
{
    // Checks run in this order: pointers, system, channel id, then whether the channel exists.
    return ReadyCall(name, args, HI_ID_ADEC, ptrs_ok, [&](Emu& e, std::unique_lock<std::mutex>& lk) {
        if (!AdecChnOk(chn)) {
            return AdecErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!e.audio.adec[chn].created) {
            return AdecErr(HI_ERR_REASON_UNEXIST);
        }
        return body(e, lk);
    });
}

// Decodes one frame to 16-bit little-endian samples.
std::vector<HI_U8> Decode(PAYLOAD_TYPE_E type, const HI_U8* in, HI_U32 len)
{
    // LPCM is copied as it is; SendStream has already required an even length.
    if (type == PT_LPCM) {
        return std::vector<HI_U8>(in, in + len);
    }
    // Each G.711 byte becomes one 16-bit sample, low byte first. For example, 160 coded bytes give
    // 320 output bytes, and a sample of -1 is stored as FF FF.
    std::vector<HI_U8> out(static_cast<size_t>(len) * 2);
    for (HI_U32 i = 0; i < len; ++i) {
        const int16_t s = type == PT_G711A ? g711_alaw_to_linear(in[i]) : g711_ulaw_to_linear(in[i]);
        const auto u = static_cast<uint16_t>(s);
        out[2 * i] = static_cast<HI_U8>(u & 0xFF);
        out[2 * i + 1] = static_cast<HI_U8>(u >> 8);
    }
    return out;
}

} // namespace

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN chn, const ADEC_CHN_ATTR_S* attr)
{
    return ReadyCall(
        "HI_MPI_ADEC_CreateChn",
        {chn, attr ? attr->enType : -1, attr ? (long long)attr->u32BufSize : -1, attr ? attr->enMode : -1},
        HI_ID_ADEC, attr != nullptr && attr->pValue != nullptr, [&](Emu& e, auto&) {
            if (!AdecChnOk(chn)) {
                return AdecErr(HI_ERR_REASON_INVALID_ID);
            }
            if (e.audio.adec[chn].created) {
                return AdecErr(HI_ERR_REASON_EXIST);
            }
            if (attr->enType != PT_LPCM && attr->enType != PT_G711A && attr->enType != PT_G711U) {
                return AdecErr(HI_ERR_REASON_NOT_SUPPORT); // no other decoder is emulated
            }
            // The buffer size counts whole frames, from 2 up to MAX_AUDIO_FRAME_NUM.
            if (attr->u32BufSize < 2 || attr->u32BufSize > MAX_AUDIO_FRAME_NUM ||
                (attr->enMode != ADEC_MODE_PACK && attr->enMode != ADEC_MODE_STREAM)) {
                return AdecErr(HI_ERR_REASON_ILLEGAL_PARAM);
            }
            MpiEmuAdecChn& c = e.audio.adec[chn];
            // Resetting the whole channel clears counters left from an earlier life of the same
            // id. pValue is dropped so that the stored attribute keeps no caller pointer.
            c = MpiEmuAdecChn{};
            c.created = true;
            c.attr = *attr;
            c.attr.pValue = nullptr;
            e.adec_waiting[chn].clear();
            return HI_SUCCESS;
        });
}

HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN chn)
{
    return ChnCall("HI_MPI_ADEC_DestroyChn", {chn}, chn, true, [&](Emu& e, auto&) {
        e.audio.adec[chn] = MpiEmuAdecChn{};
        e.adec_waiting[chn].clear(); // not yet played: lost, as on the device
        // Bumping the generation makes a sender blocked on this channel see gone() once woken, and
        // it returns UNEXIST.
        ++e.adec_generation[chn];
        e.audio_cv.notify_all();
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN chn, const AUDIO_STREAM_S* stream, HI_BOOL bBlock)
{
    return ChnCall("HI_MPI_ADEC_SendStream", {chn, stream ? (long long)stream->u32Len : -1, bBlock}, chn,
                   stream != nullptr && stream->pStream != nullptr,
                   [&](Emu& e, std::unique_lock<std::mutex>& lk) {
                       const PAYLOAD_TYPE_E type = e.audio.adec[chn].attr.enType;
                       if (stream->u32Len == 0 || (type == PT_LPCM && stream->u32Len % 2 != 0)) {
                           return AdecErr(HI_ERR_REASON_ILLEGAL_PARAM); // PCM comes in whole 16-bit samples
                       }
                       std::vector<HI_U8> pcm = Decode(type, stream->pStream, stream->u32Len);
                       // Playing first lets an output that can take frames now free room before
                       // the space check.
                       PlayWaitingAudio(e);
                       // These snapshots let a waiter tell whether the audio objects or this
                       // channel were destroyed, or the system went down, while the lock was
                       // released.
                       const unsigned long gen = e.audio_generation;
                       const unsigned long chn_gen = e.adec_generation[chn];
                       auto gone = [&] {
                           return e.audio_generation != gen || e.adec_generation[chn] != chn_gen || !e.sys_up;
                       };
                       auto room = [&] {
                           // room() is also true once the channel is gone, so the wait ends and
                           // the check below reports it.
                           return e.adec_waiting[chn].size() < e.audio.adec[chn].attr.u32BufSize || gone();
                       };
                       if (!room()) {
                           if (!bBlock) {
                               return AdecErr(HI_ERR_REASON_BUF_FULL);
                           }
                           // The wait releases the lock, so playback and destroy calls can run and
                           // notify audio_cv.
                           e.audio_cv.wait(lk, room);
                           if (gone()) {
                               return AdecErr(HI_ERR_REASON_UNEXIST); // went away while waiting
                           }
                       }
                       e.adec_waiting[chn].push_back(std::move(pcm));
                       MpiEmuAdecChn& c = e.audio.adec[chn];
                       ++c.frames_sent;
                       c.frames_waiting = e.adec_waiting[chn].size();
                       // A bound output that is playing takes the new frame at once, rather than
                       // at the next call.
                       PlayWaitingAudio(e);
                       return HI_SUCCESS;
                   });
}
