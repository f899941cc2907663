// The whole video path over the capture layer: video input, processing-group
// layout by input width, the two H.264 encoders and the JPEG channel with their
// binds, and the stream thread. A snapshot and a start, stop or rebuild of the
// path never run at once: they share one lock.
#pragma once

#include "capture/video_dynamics.h"

// Processing-group layout for the input in gVideoDynamicsInfo: SD for 720 or 960
// wide, HD for 1280 or 1920; records VpssChn and EncodeSize. 0 or -1.
HI_S32 SAMPLE_COMM_VIDEO_SetVpssLayout(HI_VOID);
// Encoders 0 and 1, JPEG channel 2, the three binds and the stream thread. 0 or -1.
HI_S32 SAMPLE_COMM_VIDEO_StartVenc(HI_VOID);

// Starts the path for an input of width x height at srcFrameRate. -1 when the
// video input does not start; a failed later step is printed and leaves the
// steps before it running.
HI_S32 SAMPLE_COMM_VIDEO_Start(HI_U32 u32Width, HI_U32 u32Height, HI_S32 s32SrcFrameRate);
// Stream thread, overlays, binds, encoders, processing group, video input.
HI_VOID SAMPLE_COMM_VIDEO_Stop(HI_VOID);
// Ends the restarts after stream faults (Start begins them; Stop and the
// system exit end them): a second without frames, a failed select or release
// ends the stream thread, and the path is rebuilt for the same input after
// 1 s, then 2, 4 ... at most 30 s while rebuilt paths give no frame.
HI_VOID SAMPLE_COMM_VIDEO_StopRestarts(HI_VOID);
// The wait before the next rebuild after a wait of wait_s whose rebuilt path
// gave no frame: twice as long, at most 30 s.
HI_U32 SAMPLE_COMM_VIDEO_NextRestartWait(HI_U32 wait_s);
// Stop and start for a new input format, under one hold of the lock.
HI_S32 SAMPLE_COMM_VIDEO_Rebuild(HI_U32 u32Width, HI_U32 u32Height, HI_S32 s32SrcFrameRate);
// One JPEG picture of the main stream into "/dev/demo_snapshot.jpg". 0 or -1.
HI_S32 SAMPLE_COMM_VIDEO_Snapshot(HI_VOID);
