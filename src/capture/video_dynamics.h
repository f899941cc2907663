// The running video format: input size and rate, and which processing channels
// feed the two H.264 encoders. Written by the video set-up, read by the video
// input (its attributes take the input size) and the snapshot.
#pragma once

#include "capture/sample_comm.h"

typedef struct {
    HI_U16 Width;
    HI_U16 Height;
    VPSS_CHN VpssChn[2];      // main, sub
    PIC_SIZE_E EncodeSize[2]; // main, sub
} VideoEncoderInfo;

typedef struct {
    PIC_SIZE_E PicSize;
    SIZE_S stSize;
    FRAME_RATE_CTRL_S stFrameRate;
    VideoEncoderInfo stEncoderInfo;
    HI_U8 StreamNo;
} VideoDynamicsInfo;

extern VideoDynamicsInfo gVideoDynamicsInfo;
