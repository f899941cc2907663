// Audio input (AI) and audio output (AO) of the media platform: the common
// interface attribute, PCM frames, voice processing and resampling.
#pragma once

#include "platform/media/mpi_types.h"

typedef HI_S32 AUDIO_DEV;
typedef HI_S32 AI_CHN;
typedef HI_S32 AO_CHN;

#define AI_DEV_MAX_NUM 1
#define AO_DEV_MAX_NUM 1
#define AI_MAX_CHN_NUM 2
#define AO_MAX_CHN_NUM 3
#define MAX_AUDIO_FRAME_NUM 50
#define MAX_AUDIO_POINT_NUM 2048

typedef enum {
    AUDIO_SAMPLE_RATE_8000 = 8000,
    AUDIO_SAMPLE_RATE_11025 = 11025,
    AUDIO_SAMPLE_RATE_12000 = 12000,
    AUDIO_SAMPLE_RATE_16000 = 16000,
    AUDIO_SAMPLE_RATE_22050 = 22050,
    AUDIO_SAMPLE_RATE_24000 = 24000,
    AUDIO_SAMPLE_RATE_32000 = 32000,
    AUDIO_SAMPLE_RATE_44100 = 44100,
    AUDIO_SAMPLE_RATE_48000 = 48000,
    AUDIO_SAMPLE_RATE_64000 = 64000,
    AUDIO_SAMPLE_RATE_96000 = 96000,
    AUDIO_SAMPLE_RATE_BUTT = 96001,
} AUDIO_SAMPLE_RATE_E;

typedef enum { AUDIO_BIT_WIDTH_8 = 0, AUDIO_BIT_WIDTH_16 = 1, AUDIO_BIT_WIDTH_24 = 2 } AUDIO_BIT_WIDTH_E;

typedef enum {
    AIO_MODE_I2S_MASTER = 0,
    AIO_MODE_I2S_SLAVE = 1,
    AIO_MODE_PCM_SLAVE_STD = 2,
    AIO_MODE_PCM_SLAVE_NSTD = 3,
    AIO_MODE_PCM_MASTER_STD = 4,
    AIO_MODE_PCM_MASTER_NSTD = 5,
} AIO_MODE_E;

typedef enum { AUDIO_SOUND_MODE_MONO = 0, AUDIO_SOUND_MODE_STEREO = 1 } AUDIO_SOUND_MODE_E;

typedef enum { AIO_I2STYPE_INNERCODEC = 0, AIO_I2STYPE_INNERHDMI = 1, AIO_I2STYPE_EXTERN = 2 } AIO_I2STYPE_E;

typedef struct {
    AUDIO_SAMPLE_RATE_E enSamplerate;
    AUDIO_BIT_WIDTH_E enBitwidth;
    AIO_MODE_E enWorkmode;
    AUDIO_SOUND_MODE_E enSoundmode;
    HI_U32 u32EXFlag;
    HI_U32 u32FrmNum;      // frames buffered by the device
    HI_U32 u32PtNumPerFrm; // samples per frame and channel
    HI_U32 u32ChnCnt;
    HI_U32 u32ClkSel;
    AIO_I2STYPE_E enI2sType;
} AIO_ATTR_S;

typedef struct {
    AUDIO_BIT_WIDTH_E enBitwidth;
    AUDIO_SOUND_MODE_E enSoundmode;
    HI_U8* u64VirAddr[2]; // left (or mono) and right samples
    HI_U64 u64PhyAddr[2];
    HI_U64 u64TimeStamp; // microseconds
    HI_U32 u32Seq;
    HI_U32 u32Len; // bytes at each address
    HI_U32 u32PoolId[2];
} AUDIO_FRAME_S;

// Echo-reference frame handed out with a captured frame.
typedef struct {
    AUDIO_FRAME_S stRefFrame;
    HI_BOOL bValid;
    HI_BOOL bSysBind;
} AEC_FRAME_S;

typedef struct {
    HI_U32 u32UsrFrmDepth; // frames kept for HI_MPI_AI_GetFrame; 0 keeps none
} AI_CHN_PARAM_S;

typedef enum { VQE_WORKSTATE_COMMON = 0, VQE_WORKSTATE_MUSIC = 1, VQE_WORKSTATE_NOISY = 2 } VQE_WORKSTATE_E;

typedef enum { AUDIO_HPF_FREQ_80 = 80, AUDIO_HPF_FREQ_120 = 120, AUDIO_HPF_FREQ_150 = 150 } AUDIO_HPF_FREQ_E;

typedef struct {
    HI_BOOL bUsrMode;
    AUDIO_HPF_FREQ_E enHpfFreq;
} AUDIO_HPF_CONFIG_S;

// Sub-configurations of the voice processing; the system leaves them all zero
// (the platform's defaults).
typedef struct {
    HI_BOOL bUsrMode;
    HI_S8 s8CngMode;
    HI_S8 s8NearAllPassEnergy;
    HI_S8 s8NearCleanSupEnergy;
    HI_S16 s16DTHnlSortQTh;
    HI_S16 s16EchoBandLow;
    HI_S16 s16EchoBandHigh;
} AI_AEC_CONFIG_S;

typedef struct {
    HI_BOOL bUsrMode;
    HI_S16 s16NrIntensity;
    HI_S16 s16NoiseDbThr;
    HI_S8 s8SpProSwitch;
} AUDIO_ANR_CONFIG_S;

typedef struct {
    HI_BOOL bUsrMode;
    HI_S8 s8TargetLevel;
    HI_S8 s8NoiseFloor;
    HI_S8 s8MaxGain;
    HI_S8 s8AdjustSpeed;
} AUDIO_AGC_CONFIG_S;

typedef struct {
    HI_S8 s8GaindB[10];
} AUDIO_EQ_CONFIG_S;

// Voice processing of a talk (echo-cancelling) input.
typedef struct {
    HI_U32 u32OpenMask;
    HI_S32 s32WorkSampleRate;
    HI_S32 s32FrameSample;
    VQE_WORKSTATE_E enWorkstate;
    AUDIO_HPF_CONFIG_S stHpfCfg;
    AI_AEC_CONFIG_S stAecCfg;
    AUDIO_ANR_CONFIG_S stAnrCfg;
    AUDIO_AGC_CONFIG_S stAgcCfg;
    AUDIO_EQ_CONFIG_S stEqCfg;
} AI_TALKVQE_CONFIG_S;

// Voice processing of a recording input (no echo reference).
typedef struct {
    HI_U32 u32OpenMask;
    HI_S32 s32WorkSampleRate;
    HI_S32 s32FrameSample;
    VQE_WORKSTATE_E enWorkstate;
    HI_S32 s32InChNum;
    HI_S32 s32OutChNum;
    AUDIO_HPF_CONFIG_S stHpfCfg;
    AUDIO_ANR_CONFIG_S stAnrCfg;
    AUDIO_AGC_CONFIG_S stAgcCfg;
    AUDIO_EQ_CONFIG_S stEqCfg;
} AI_RECORDVQE_CONFIG_S;

HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV AiDevId, const AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV AiDevId);
HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_EnableReSmp(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_SAMPLE_RATE_E enOutSampleRate);
HI_S32 HI_MPI_AI_SetRecordVqeAttr(AUDIO_DEV AiDevId, AI_CHN AiChn, const AI_RECORDVQE_CONFIG_S* pstVqeConfig);
HI_S32 HI_MPI_AI_SetTalkVqeAttr(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_DEV AoDevId, AO_CHN AoChn,
                                const AI_TALKVQE_CONFIG_S* pstVqeConfig);
HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_GetChnParam(AUDIO_DEV AiDevId, AI_CHN AiChn, AI_CHN_PARAM_S* pstChnParam);
HI_S32 HI_MPI_AI_SetChnParam(AUDIO_DEV AiDevId, AI_CHN AiChn, const AI_CHN_PARAM_S* pstChnParam);
HI_S32 HI_MPI_AI_GetFd(AUDIO_DEV AiDevId, AI_CHN AiChn);
// s32MilliSec: -1 blocks, 0 does not wait, otherwise waits at most that long.
// pstAecFrm may be NULL.
HI_S32 HI_MPI_AI_GetFrame(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_FRAME_S* pstFrm, AEC_FRAME_S* pstAecFrm,
                          HI_S32 s32MilliSec);
HI_S32 HI_MPI_AI_ReleaseFrame(AUDIO_DEV AiDevId, AI_CHN AiChn, const AUDIO_FRAME_S* pstFrm,
                              const AEC_FRAME_S* pstAecFrm);

HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV AoDevId, const AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AO_Enable(AUDIO_DEV AoDevId);
// Also disables the device's channels.
HI_S32 HI_MPI_AO_Disable(AUDIO_DEV AoDevId);
HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV AoDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV AoDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_EnableReSmp(AUDIO_DEV AoDevId, AO_CHN AoChn, AUDIO_SAMPLE_RATE_E enInSampleRate);
HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV AoDevId, AO_CHN AoChn);
