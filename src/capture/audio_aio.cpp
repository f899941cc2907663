// Audio input and output devices, the talkback decoder and its bind to the output.
#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"

namespace
{

// SAMPLE_COMM_AUDIO_StartAo enables it after its per-channel loop, whatever the channel count or
// sound mode.
const AO_CHN kAoExtraChn = 2; // enabled beside the mono channel
// Given to the decoder channel as u32BufSize.
const HI_U32 kAdecBufFrames = 30;

// Voice processing of one input channel: type 1 record, 2 talk (the output device
// as echo reference, same channel), 0 none. Returns the failing code, else 0.
HI_S32 SetAiVqe(AUDIO_DEV dev, AI_CHN chn, HI_VOID* cfg, HI_U32 type, AUDIO_DEV aoDev)
{
    // No attribute or type 0 leaves voice processing off and counts as success.
    if (cfg == nullptr || type == 0) {
        return HI_SUCCESS;
    }
    // Any type other than 1 or 2 that comes with an attribute keeps HI_FAILURE and is logged and
    // returned as a failure.
    HI_S32 s32Ret = HI_FAILURE;
    if (type == 1) {
        s32Ret = HI_MPI_AI_SetRecordVqeAttr(dev, chn, static_cast<AI_RECORDVQE_CONFIG_S*>(cfg));
    } else if (type == 2) {
        s32Ret = HI_MPI_AI_SetTalkVqeAttr(dev, chn, aoDev, chn, static_cast<AI_TALKVQE_CONFIG_S*>(cfg));
    }
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: SetAiVqe%d(%d,%d) failed with %#x", __FUNCTION__, type, dev, chn, s32Ret);
        return s32Ret;
    }
    // Enabling comes only after the attribute was set, so a failed set never turns processing on.
    s32Ret = HI_MPI_AI_EnableVqe(dev, chn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x", __FUNCTION__, dev, chn, s32Ret);
    }
    return s32Ret;
}

bool AdecTypeOk(PAYLOAD_TYPE_E t)
{
    // Any other payload type fails before a decoder channel is created.
    return t == PT_ADPCMA || t == PT_G711A || t == PT_G711U || t == PT_G726 || t == PT_LPCM || t == PT_AAC;
}

HI_S32 AdecBind(bool bind, AUDIO_DEV AoDev, AO_CHN AoChn, ADEC_CHN AdChn)
{
    // The decoder side always names device 0; only the output side carries a device number.
    const MPP_CHN_S src = {HI_ID_ADEC, 0, AdChn};
    const MPP_CHN_S dst = {HI_ID_AO, AoDev, AoChn};
    // One source and destination pair serves both directions, so an unbind with the same arguments
    // undoes exactly the matching bind.
    return bind ? HI_MPI_SYS_Bind(&src, &dst) : HI_MPI_SYS_UnBind(&src, &dst);
}

} // namespace

HI_S32 SAMPLE_COMM_AUDIO_StartAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enOutSampleRate, HI_BOOL bResampleEn,
                                 HI_VOID* pstAiVqeAttr, HI_U32 u32AiVqeType, AUDIO_DEV AoDevId)
{
    if (pstAioAttr == nullptr) {
        SAMPLE_PRT("%s: null attribute", __FUNCTION__);
        return HI_FAILURE;
    }
    // Order is needed: public attributes before the device is enabled, the device before its
    // channels, and each channel before its resampler and voice processing.
    HI_S32 s32Ret = HI_MPI_AI_SetPubAttr(AiDevId, pstAioAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AI_SetPubAttr(%d) failed with %#x", __FUNCTION__, AiDevId, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_AI_Enable(AiDevId);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AI_Enable(%d) failed with %#x", __FUNCTION__, AiDevId, s32Ret);
        return s32Ret;
    }
    // The count is shifted right by enSoundmode: with value 1 and 2 channels asked, only channel 0
    // is enabled; with 0 the count stands.
    const HI_S32 chnCnt = s32AiChnCnt >> pstAioAttr->enSoundmode;
    for (AI_CHN chn = 0; chn < chnCnt; ++chn) {
        s32Ret = HI_MPI_AI_EnableChn(AiDevId, chn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("%s: HI_MPI_AI_EnableChn(%d,%d) failed with %#x", __FUNCTION__, AiDevId, chn, s32Ret);
            // On a failure the device and channels already enabled stay enabled; the caller gets
            // only the platform code.
            return s32Ret;
        }
        if (bResampleEn == HI_TRUE) {
            // Each channel is resampled to enOutSampleRate before voice processing is set on it.
            s32Ret = HI_MPI_AI_EnableReSmp(AiDevId, chn, enOutSampleRate);
            if (s32Ret != HI_SUCCESS) {
                SAMPLE_PRT("%s: HI_MPI_AI_EnableReSmp(%d,%d) failed with %#x", __FUNCTION__, AiDevId, chn,
                           s32Ret);
                return s32Ret;
            }
        }
        s32Ret = SetAiVqe(AiDevId, chn, pstAiVqeAttr, u32AiVqeType, AoDevId);
        if (s32Ret != HI_SUCCESS) {
            return s32Ret;
        }
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_AUDIO_StartAdec(ADEC_CHN AdChn, PAYLOAD_TYPE_E enType)
{
    if (!AdecTypeOk(enType)) {
        SAMPLE_PRT("%s: invalid aenc payload type:%d", __FUNCTION__, enType);
        return HI_FAILURE;
    }
    // The decoder reads its type's attribute record during the create only.
    ADEC_ATTR_LPCM_S stAdecLpcm{};
    ADEC_ATTR_G711_S stAdecG711{};
    ADEC_CHN_ATTR_S stAdecAttr{};
    stAdecAttr.enType = enType;
    stAdecAttr.u32BufSize = kAdecBufFrames;
    stAdecAttr.enMode = ADEC_MODE_PACK;
    // G.711 types get the G.711 record; every other accepted type, AAC and ADPCM included, gets
    // the zeroed LPCM record.
    stAdecAttr.pValue = (enType == PT_G711A || enType == PT_G711U) ? static_cast<HI_VOID*>(&stAdecG711)
                                                                   : static_cast<HI_VOID*>(&stAdecLpcm);
    const HI_S32 s32Ret = HI_MPI_ADEC_CreateChn(AdChn, &stAdecAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_ADEC_CreateChn(%d) failed with %#x!", __FUNCTION__, AdChn, s32Ret);
    }
    return s32Ret;
}

HI_S32 SAMPLE_COMM_AUDIO_StopAdec(ADEC_CHN AdChn)
{
    const HI_S32 s32Ret = HI_MPI_ADEC_DestroyChn(AdChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_ADEC_DestroyChn(%d) failed with %#x!", __FUNCTION__, AdChn, s32Ret);
    }
    return s32Ret;
}

HI_S32 SAMPLE_COMM_AUDIO_StartAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enInSampleRate, HI_BOOL bResampleEn)
{
    if (pstAioAttr == nullptr) {
        SAMPLE_PRT("%s: null attribute", __FUNCTION__);
        return HI_FAILURE;
    }
    // Unlike the input start, failures here return HI_FAILURE; the platform's own code is only
    // logged.
    HI_S32 s32Ret = HI_MPI_AO_SetPubAttr(AoDevId, pstAioAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AO_SetPubAttr(%d) failed with %#x!", __FUNCTION__, AoDevId, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_AO_Enable(AoDevId);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AO_Enable(%d) failed with %#x!", __FUNCTION__, AoDevId, s32Ret);
        return HI_FAILURE;
    }
    // Same shift as for input: 2 channels with enSoundmode 1 enable channel 0 only.
    const HI_S32 chnCnt = s32AoChnCnt >> pstAioAttr->enSoundmode;
    for (AO_CHN chn = 0; chn < chnCnt; ++chn) {
        s32Ret = HI_MPI_AO_EnableChn(AoDevId, chn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("%s: HI_MPI_AO_EnableChn(%d) failed with %#x!", __FUNCTION__, chn, s32Ret);
            return HI_FAILURE;
        }
        if (bResampleEn == HI_TRUE) {
            // The result of this disable is ignored, so a channel without resampling on does not
            // stop the start.
            HI_MPI_AO_DisableReSmp(AoDevId, chn);
            s32Ret = HI_MPI_AO_EnableReSmp(AoDevId, chn, enInSampleRate);
            if (s32Ret != HI_SUCCESS) {
                SAMPLE_PRT("%s: HI_MPI_AO_EnableReSmp(%d,%d) failed with %#x!", __FUNCTION__, AoDevId, chn,
                           s32Ret);
                return HI_FAILURE;
            }
        }
    }
    // Enabled after the loop in every case, so it needs the device enabled above.
    s32Ret = HI_MPI_AO_EnableChn(AoDevId, kAoExtraChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AO_EnableChn(%d) failed with %#x!", __FUNCTION__, kAoExtraChn, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_AUDIO_StopAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, HI_BOOL bResampleEn)
{
    HI_S32 s32Ret;
    // The count is used as given, without the sound-mode shift of the start paths.
    for (AO_CHN chn = 0; chn < s32AoChnCnt; ++chn) {
        if (bResampleEn == HI_TRUE) {
            // Each channel's resampler goes off before the channel itself; the first failure stops
            // the teardown and leaves the device enabled.
            s32Ret = HI_MPI_AO_DisableReSmp(AoDevId, chn);
            if (s32Ret != HI_SUCCESS) {
                SAMPLE_PRT("%s: HI_MPI_AO_DisableReSmp failed with %#x!", __FUNCTION__, s32Ret);
                return s32Ret;
            }
        }
        s32Ret = HI_MPI_AO_DisableChn(AoDevId, chn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("%s: HI_MPI_AO_DisableChn failed with %#x!", __FUNCTION__, s32Ret);
            return s32Ret;
        }
    }
    // The device goes last, after all its channels, and its failure code is returned.
    s32Ret = HI_MPI_AO_Disable(AoDevId);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AO_Disable failed with %#x!", __FUNCTION__, s32Ret);
    }
    return s32Ret;
}

HI_S32 SAMPLE_COMM_AUDIO_AoBindAdec(AUDIO_DEV AoDev, AO_CHN AoChn, ADEC_CHN AdChn)
{
    // Decoded frames of AdChn then reach AoChn of AoDev without passing through this code.
    return AdecBind(true, AoDev, AoChn, AdChn);
}

HI_S32 SAMPLE_COMM_AUDIO_AoUnbindAdec(AUDIO_DEV AoDev, AO_CHN AoChn, ADEC_CHN AdChn)
{
    // Pass the same three values as the bind, since the unbind names the same pair.
    return AdecBind(false, AoDev, AoChn, AdChn);
}
