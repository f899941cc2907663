// The capture layer over the media platform: system and pools, BT656 video input,
// the processing group, H.264 encoders with their stream thread, JPEG snapshots.
// Functions log their failures as error lines (SAMPLE_PRT).
#pragma once

#include "base/log/log.h"

#include "platform/media/mpi_sys.h"
#include "platform/media/mpi_venc.h"
#include "platform/media/mpi_vi.h"
#include "platform/media/mpi_vpss.h"

#define SAMPLE_PRT(fmt, ...) PR_ERR(fmt, ##__VA_ARGS__)

typedef enum {
    PIC_CIF = 0,
    PIC_360P,
    PIC_VGA,
    PIC_640x360,
    PIC_D1_PAL,
    PIC_D1_NTSC,
    PIC_720P,
    PIC_1080P,
    PIC_2304x1296,
    PIC_2592x1520,
    PIC_2592x1536,
    PIC_2592x1944,
    PIC_2688x1520,
    PIC_2688x1536,
    PIC_2688x1944,
    PIC_2716x1524,
    PIC_3840x2160,
    PIC_4096x2160,
    PIC_3000x3000,
    PIC_4000x3000,
    PIC_7680x4320,
    PIC_3840x8640,
    PIC_720H_P, // 480x288, the SD processing size
    PIC_BUTT,
} PIC_SIZE_E;

// ---- system and pools ----
HI_S32 SAMPLE_COMM_SYS_Init(VB_CONFIG_S* pstVbConfig);
// Stops the stream thread, then the system and every pool.
HI_VOID SAMPLE_COMM_SYS_Exit(HI_VOID);
HI_S32 SAMPLE_COMM_SYS_GetPicSize(PIC_SIZE_E enPicSize, SIZE_S* pstSize);
// Bytes of one pool block for a w x h YUV 4:2:0 picture: align8(w) * align2(h) * 3 / 2.
HI_U64 COMMON_GetPicBufferConfig(HI_U32 u32Width, HI_U32 u32Height);
// The video pools: 128 declared, three filled (720p, 480x288, 360p), 3 blocks each.
HI_VOID SAMPLE_COMM_SYS_GetVideoVbConfig(VB_CONFIG_S* pstVbConfig);
HI_S32 SAMPLE_COMM_VPSS_Bind_VENC(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VENC_CHN VencChn);
HI_S32 SAMPLE_COMM_VPSS_UnBind_VENC(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VENC_CHN VencChn);
// Wall clock in microseconds: the pts and timestamp of every frame handed on.
HI_U64 SAMPLE_COMM_SYS_WallClockUs(HI_VOID);

// ---- video input ----
#define BT656_2M_30FPS_8BIT 23

typedef struct {
    HI_S32 enSnsType;
    HI_S32 s32SnsId;
    HI_S32 s32BusId;
    HI_S32 MipiDev;
} SAMPLE_SENSOR_INFO_S;

typedef struct {
    VI_DEV ViDev;
    WDR_MODE_E enWDRMode;
} SAMPLE_DEV_INFO_S;

typedef struct {
    VI_PIPE aPipe[2];
    VI_VPSS_MODE_E enMastPipeMode;
    HI_BOOL bMultiPipe;
    HI_BOOL bVcNumCfged;
    HI_BOOL bIspBypass;
    PIXEL_FORMAT_E enPixFmt;
    HI_U32 u32VCNum[2];
} SAMPLE_PIPE_INFO_S;

typedef struct {
    VI_CHN ViChn;
    PIXEL_FORMAT_E enPixFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
} SAMPLE_CHN_INFO_S;

typedef struct {
    HI_BOOL bSnap;
    HI_BOOL bDoublePipe;
    VI_PIPE VideoPipe;
    VI_PIPE SnapPipe;
    VI_VPSS_MODE_E enVideoPipeMode;
    VI_VPSS_MODE_E enSnapPipeMode;
} SAMPLE_SNAP_INFO_S;

typedef struct {
    SAMPLE_SENSOR_INFO_S stSnsInfo;
    SAMPLE_DEV_INFO_S stDevInfo;
    SAMPLE_PIPE_INFO_S stPipeInfo;
    SAMPLE_CHN_INFO_S stChnInfo;
    SAMPLE_SNAP_INFO_S stSnapInfo;
} SAMPLE_VI_INFO_S;

typedef struct {
    SAMPLE_VI_INFO_S astViInfo[1];
    HI_S32 as32WorkingViId[1];
    HI_S32 s32WorkingViNum;
} SAMPLE_VI_CONFIG_S;

HI_VOID SAMPLE_COMM_VI_GetSensorInfo(SAMPLE_VI_CONFIG_S* pstViConfig);
HI_S32 SAMPLE_COMM_VI_GetSizeBySensor(HI_S32 enMode, PIC_SIZE_E* penSize);
// The one BT656 configuration the system runs (pipe 0 online into VPSS).
HI_VOID SAMPLE_COMM_VI_GetBt656Config(SAMPLE_VI_CONFIG_S* pstViConfig);
HI_S32 SAMPLE_COMM_VI_StartVi(SAMPLE_VI_CONFIG_S* pstViConfig);
HI_S32 SAMPLE_COMM_VI_StopVi(SAMPLE_VI_CONFIG_S* pstViConfig);

// ---- processing group ----
#define VPSS_MAX_PHY_CHN 3
HI_S32 SAMPLE_COMM_VPSS_Start(VPSS_GRP VpssGrp, HI_BOOL* pabChnEnable, VPSS_GRP_ATTR_S* pstVpssGrpAttr,
                              VPSS_CHN_ATTR_S* pastVpssChnAttr);

// ---- encoders ----
typedef enum {
    SAMPLE_RC_CBR = 0,
    SAMPLE_RC_VBR,
    SAMPLE_RC_CVBR,
    SAMPLE_RC_AVBR,
    SAMPLE_RC_QPMAP,
    SAMPLE_RC_FIXQP,
    SAMPLE_RC_QVBR,
} SAMPLE_RC_E;

// One-buffer stream mode for H.264 and H.265 (a frame is always one pack); set
// once before any channel exists.
HI_S32 SAMPLE_COMM_VENC_SetOneStreamBuffer(HI_VOID);
HI_S32 SAMPLE_COMM_VENC_Creat(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, PIC_SIZE_E enSize,
                              SAMPLE_RC_E enRcMode, HI_U32 u32Profile, HI_BOOL bRcnRefShareBuf,
                              VENC_GOP_ATTR_S* pstGopAttr);
HI_S32 SAMPLE_COMM_VENC_Start(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, PIC_SIZE_E enSize,
                              SAMPLE_RC_E enRcMode, HI_U32 u32Profile, HI_BOOL bRcnRefShareBuf,
                              VENC_GOP_ATTR_S* pstGopAttr);
HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN VencChn);
HI_S32 SAMPLE_COMM_VENC_StartGetStream(VENC_CHN* pVeChn, HI_S32 s32Cnt);
// Called from the stream thread when it ends on a fault of its own (a second
// without frames, a failed select, a failed release): why, and whether any
// frame came since it started. Null: none.
typedef void (*VENC_STREAM_FAULT_CB)(const char* why, HI_BOOL had_frames);
HI_VOID SAMPLE_COMM_VENC_SetStreamFaultHook(VENC_STREAM_FAULT_CB cb);
HI_S32 SAMPLE_COMM_VENC_StopGetStream(HI_VOID);
// Video is wanted again: the stream and audio capture threads leave their
// once-a-second idle look and take every frame from now on. Any thread.
HI_VOID SAMPLE_COMM_WakeCapture(HI_VOID);
HI_S32 SAMPLE_COMM_VENC_SaveStreamByChnIndex(HI_S32 index, VENC_STREAM_S* pstStream);
// Asks both H.264 channels for an IDR picture at once.
HI_VOID SAMPLE_COMM_VENC_RequestIDRAll(HI_VOID);

// ---- JPEG snapshot ----
#define SNAP_FILE "/dev/demo_snapshot.jpg"
// JPEG stream buffer: align16(w) * align16(h).
HI_U32 SAMPLE_COMM_VENC_GetJpegBufSize(HI_U32 u32Width, HI_U32 u32Height);
HI_S32 SAMPLE_COMM_VENC_SnapStart(VENC_CHN VencChn, SIZE_S* pstSize, HI_BOOL bSupportDCF);
HI_S32 SAMPLE_COMM_VENC_SnapProcess(VENC_CHN VencChn, HI_U32 SnapCnt, HI_BOOL bSaveJpg, HI_BOOL bSaveThm);
HI_S32 SAMPLE_COMM_VENC_SaveStream(FILE* pFd, VENC_STREAM_S* pstStream);
