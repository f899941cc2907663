// Basic types, common records and result codes of the chip's media platform, as
// this project declares them for its own use. On the host every call is served by
// the emulator in this folder; a device build links the chip's libraries instead.
#pragma once

#include <cstdint>

typedef int32_t HI_S32;
typedef uint32_t HI_U32;
typedef int8_t HI_S8;
typedef int16_t HI_S16;
typedef uint16_t HI_U16;
typedef uint8_t HI_U8;
typedef int64_t HI_S64;
typedef uint64_t HI_U64;
typedef char HI_CHAR;
typedef float HI_FLOAT;
typedef void HI_VOID;

typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

#define HI_SUCCESS 0
#define HI_FAILURE (-1)

// Platform error codes: bit 31 set, the module id in bits 16..23, the reason below.
#define HI_MPI_ERR(mod, reason) ((HI_S32)(0xA0000000u | ((HI_U32)(mod) << 16) | (HI_U32)(reason)))
enum {
    HI_ERR_REASON_INVALID_ID = 2,
    HI_ERR_REASON_ILLEGAL_PARAM = 3,
    HI_ERR_REASON_EXIST = 4,
    HI_ERR_REASON_UNEXIST = 5,
    HI_ERR_REASON_NULL_PTR = 6,
    HI_ERR_REASON_NOT_CONFIG = 7,
    HI_ERR_REASON_NOT_SUPPORT = 8,
    HI_ERR_REASON_NOT_PERM = 9,
    HI_ERR_REASON_NOMEM = 12,
    HI_ERR_REASON_BUF_EMPTY = 14,
    HI_ERR_REASON_BUF_FULL = 15,
    HI_ERR_REASON_SYS_NOTREADY = 16,
    HI_ERR_REASON_BUSY = 18,
    HI_ERR_REASON_TIMEOUT = 20,
};

typedef enum {
    HI_ID_RGN = 3,
    HI_ID_VPSS = 7,
    HI_ID_VENC = 8,
    HI_ID_VB = 12,
    HI_ID_SYS = 13,
    HI_ID_VI = 16,
    HI_ID_AI = 21,
    HI_ID_AO = 22,
    HI_ID_ADEC = 24,
} MOD_ID_E;

typedef struct {
    MOD_ID_E enModId;
    HI_S32 s32DevId;
    HI_S32 s32ChnId;
} MPP_CHN_S;

typedef struct {
    HI_U32 u32Width;
    HI_U32 u32Height;
} SIZE_S;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
} POINT_S;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

typedef struct {
    HI_S32 s32SrcFrameRate;
    HI_S32 s32DstFrameRate;
} FRAME_RATE_CTRL_S;

typedef enum {
    PIXEL_FORMAT_ARGB_1555 = 8,
    PIXEL_FORMAT_ARGB_4444 = 9,
    PIXEL_FORMAT_ARGB_8888 = 11,
    PIXEL_FORMAT_YVU_SEMIPLANAR_422 = 25,
    PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 26,
} PIXEL_FORMAT_E;

typedef enum { DYNAMIC_RANGE_SDR8 = 0 } DYNAMIC_RANGE_E;
typedef enum { VIDEO_FORMAT_LINEAR = 0 } VIDEO_FORMAT_E;
typedef enum { COMPRESS_MODE_NONE = 0, COMPRESS_MODE_SEG = 1 } COMPRESS_MODE_E;
typedef enum { DATA_BITWIDTH_8 = 0 } DATA_BITWIDTH_E;
typedef enum { WDR_MODE_NONE = 0 } WDR_MODE_E;

typedef enum {
    PT_G711A = 19,
    PT_G711U = 20,
    PT_G726 = 21,
    PT_LPCM = 23,
    PT_JPEG = 26,
    PT_AAC = 37,
    PT_ADPCMA = 49,
    PT_H264 = 96,
    PT_H265 = 265,
} PAYLOAD_TYPE_E;
