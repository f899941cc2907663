// Audio side of the capture layer: audio input with voice processing, the inner
// codec behind "/dev/acodec", the capture thread that hands every PCM frame to
// the application (ring channel 9), and the talkback output (an LPCM decoder
// channel bound to the audio output). Failures are printed like the rest of the
// layer (sample_comm.h).
#pragma once

#include "platform/media/mpi_adec.h"
#include "platform/media/mpi_aio.h"

typedef HI_S32 AENC_CHN;

// Ring-buffer channel the captured audio goes to.
#define SAMPLE_AUDIO_RING_CHN 9

// Starts audio input device aiDev with chnCnt >> enSoundmode channels. vqeType 1
// sets record processing, 2 talk processing with aoDev (same channel number) as
// echo reference, 0 none. The first failing platform code, else 0.
HI_S32 SAMPLE_COMM_AUDIO_StartAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enOutSampleRate, HI_BOOL bResampleEn,
                                 HI_VOID* pstAiVqeAttr, HI_U32 u32AiVqeType, AUDIO_DEV AoDevId);
// The inner codec for the attribute's sample rate. 0 or -1.
HI_S32 SAMPLE_COMM_AUDIO_CfgAcodec(AIO_ATTR_S* pstAioAttr);
// Eight "/dev/acodec" requests; the device is closed on every path that opened it.
// A rate outside the table still runs the remaining steps and gives -1.
HI_S32 SAMPLE_INNER_CODEC_CfgAudio(AUDIO_SAMPLE_RATE_E enSample);

// Starts the capture thread of (AiDev, AiChn). 0, or -1 when the thread of that
// channel is still running or cannot be made.
HI_S32 SAMPLE_COMM_AUDIO_CreatTrdAiAenc(AUDIO_DEV AiDev, AI_CHN AiChn, AENC_CHN AeChn);
// Stops and joins the capture thread when it runs; a thread that ended by itself
// is only reaped. 0.
HI_S32 SAMPLE_COMM_AUDIO_DestoryTrdAi(AUDIO_DEV AiDev, AI_CHN AiChn);
// Whether the capture thread of (AiDev, AiChn) is still capturing.
HI_BOOL SAMPLE_COMM_AUDIO_TrdAiRunning(AUDIO_DEV AiDev, AI_CHN AiChn);
// No encoder or decoder threads are started in this system: nothing to stop. 0.
HI_S32 SAMPLE_COMM_AUDIO_DestoryTrdAencAdec(AENC_CHN AeChn);
// Stops the capture threads of (0, 0) and (0, 1). It joins threads, so it must not
// run inside a signal handler: the handler only records the signal. 0 or -1.
HI_S32 SAMPLE_COMM_AUDIO_DestoryAllTrd(HI_VOID);

// Decoder channel for talkback: PT_LPCM (also 49, 19, 20, 21, 37 accepted). 0 or a code.
HI_S32 SAMPLE_COMM_AUDIO_StartAdec(ADEC_CHN AdChn, PAYLOAD_TYPE_E enType);
HI_S32 SAMPLE_COMM_AUDIO_StopAdec(ADEC_CHN AdChn);
// Output device aoDev with its channels, then channel 2. 0 or -1.
HI_S32 SAMPLE_COMM_AUDIO_StartAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enInSampleRate, HI_BOOL bResampleEn);
// The first failing code, else 0.
HI_S32 SAMPLE_COMM_AUDIO_StopAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, HI_BOOL bResampleEn);
// Bind (unbind) decoder AdChn to output channel (AoDev, AoChn): the platform code.
HI_S32 SAMPLE_COMM_AUDIO_AoBindAdec(AUDIO_DEV AoDev, AO_CHN AoChn, ADEC_CHN AdChn);
HI_S32 SAMPLE_COMM_AUDIO_AoUnbindAdec(AUDIO_DEV AoDev, AO_CHN AoChn, ADEC_CHN AdChn);
