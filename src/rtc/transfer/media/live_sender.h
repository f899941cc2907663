// The live sender and the media framing shared with playback: frames packed
// by the RTP packers, each packet behind the media head, written whole on
// channel 1 (video) or 2 (audio) while at most 131072 bytes wait queued.
// Every routine takes an index below maxClientCount; the caller holds a use
// of the slot's buffers (p2pBuffStat).
#pragma once

#include "base/types.h"
#include "media/media_types.h"
#include "rtc/transfer/transfer_seams.h"

enum : INT_T {
    P2P_QUEUE_LIMIT = 0x20000,
    P2P_PCM_MAX = 1330,         // 36-byte head + 12-byte RTP header + 1330 = the 1378-byte buffer
    P2P_AAC_PAYLOAD_MAX = 1326, // 36 + 12 + 4 (AU header) + 1326
    P2P_SESSION_GONE = -13,
};

// One Annex-B frame. 0; -2 bad input; -1 packer failure; or the first failed send.
INT_T __p2p_pack_h264_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T index);
INT_T __p2p_pack_h265_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T index);
// One G.711 or PCM frame (codec 129, 133, 134). -2 bad input or too long; -1 packer; else the send.
INT_T __p2p_pack_g711_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T codec, INT_T index);
// A buffer of ADTS frames: the last send's result, 0 when nothing was sent.
INT_T __p2p_pack_aac_rtp_and_send(const BYTE_T* data, UINT_T len, INT_T index);
// The slot's media head (video from keyFrame and vChannel, or audio); 0 or -2.
INT_T __p2p_ext_protocol_pack(INT_T index, BOOL_T is_audio, BYTE_T* head, UINT_T* head_len);
// Writes the slot's filled output buffer of channel 1 or 2. 0 sent or not
// wanted (no video running); -2 bad input; -1 queue check or engine failure;
// -13 the channel took part of the record (the session is gone).
INT_T __p2p_send_rtp_data(INT_T index, INT_T channel);

// The sender thread of a slot ("p2p_video"): the transfer module's default.
VOID_T __p2p_video_send_proc(TRANSFER_SENDER_ARG_S* arg);

// A video frame of the ring (node) or a caller's buffer (data), with the
// slot's head fields set; H.265 when h265. The frame routines' results.
INT_T p2p_send_video_frame(INT_T index, BOOL_T h265, const BYTE_T* data, UINT_T len,
                           const Ring_Buffer_Node_S* node);

// The push path (unused by the application): the frame goes to every slot
// streaming (P2P_SESSION_STREAMING) with live video (H.264 whatever its codec) or live audio
// (AAC, G.711, PCM). -1 not started; -2 NULL frame; else the last send's
// result. Each frame is packed and written under the slot's send lock.
INT_T ravu_ipc_live_send_video_frame(TRANSFER_VIDEO_FRAME_S* frame);
INT_T ravu_ipc_live_send_audio_frame(TRANSFER_AUDIO_FRAME_S* frame);
