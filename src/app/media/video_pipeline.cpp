/*
 * Starts and stops the capture layer's video path, taking the source rate from the format table by
 * input size. CtrVENC does nothing.
 */
#include "app/media/video_pipeline.h"

#include "app/media/video_para.h"
#include "capture/video_path.h"

INT_T Video_Init(UINT_T width, UINT_T height, VOID_T* /*vi_config*/)
{
    return SAMPLE_COMM_VIDEO_Start(width, height, VideoSourceRate(width, height)) == HI_SUCCESS ? 0 : -1;
}

VOID_T Video_UnInit(VOID_T)
{
    SAMPLE_COMM_VIDEO_Stop();
}

VOID_T CtrVENC(INT_T /*on*/) {}
