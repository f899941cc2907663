// The hand-off between capture, the ring buffer and the talkback output: the
// media description, the ring channels, frames in (black ones while live video
// is held back) and the phone's talkback played out.
#pragma once

#include "base/media_frame.h"
#include "base/types.h"
#include "media/hooks/transfer_types.h"
#include "media/ipc_media_info.h"

// The stored black frames, one IDR each at its channel's picture size.
#define BLACK_FRAME_720P "/res/black_720P.h264"
#define BLACK_FRAME_360P "/res/black_360P.h264"
// Largest black frame taken; a longer file is refused whole, never cut.
#define BLACK_FRAME_MAX (16 * 1024)
// Talkback: at most 640 u-law bytes a frame, so at most 1280 bytes of PCM.
#define TALKBACK_ULAW_MAX 640

VOID_T IPC_APP_Set_Media_Info(VOID_T);
const IPC_MEDIA_INFO_S* IPC_APP_Get_Media_Info(VOID_T);
// 0, or -3 when a channel cannot be created (the later ones are not).
INT_T RAVU_APP_Init_Ring_Buffer(VOID_T);

// Forgets the cached black frames (tests, and a new device root).
VOID_T BlackFrameCacheReset(VOID_T);

VOID_T __RAVU_APP_rev_audio_cb(TRANSFER_AUDIO_FRAME_S* p_audio_frame, UINT_T frame_no);
VOID_T RAVU_APP_Rev_Audio_CB(const TRANSFER_AUDIO_FRAME_S* p_audio_frame, UINT_T sample_rate, UINT_T bits,
                             UINT_T channels);
