// Audio decoder (ADEC) of the media platform. A channel bound to an audio output
// channel (HI_MPI_SYS_Bind {HI_ID_ADEC, 0, chn} -> {HI_ID_AO, dev, chn}) plays what
// it decodes there.
#pragma once

#include "platform/media/mpi_types.h"

typedef HI_S32 ADEC_CHN;

#define ADEC_MAX_CHN_NUM 32

typedef enum { ADEC_MODE_PACK = 0, ADEC_MODE_STREAM = 1 } ADEC_MODE_E;

typedef struct {
    HI_U32 resv;
} ADEC_ATTR_G711_S;

typedef struct {
    HI_U32 resv;
} ADEC_ATTR_LPCM_S;

typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32BufSize; // frames
    ADEC_MODE_E enMode;
    HI_VOID* pValue; // ADEC_ATTR_G711_S or ADEC_ATTR_LPCM_S
} ADEC_CHN_ATTR_S;

typedef struct {
    HI_U8* pStream;
    HI_U64 u64PhyAddr;
    HI_U32 u32Len;
    HI_U64 u64TimeStamp;
    HI_U32 u32Seq;
} AUDIO_STREAM_S;

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN AdChn, const ADEC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN AdChn);
// One frame: 16-bit little-endian samples (PT_LPCM) or one G.711 byte a sample.
// bBlock waits while the channel's buffer is full.
HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN AdChn, const AUDIO_STREAM_S* pstStream, HI_BOOL bBlock);
