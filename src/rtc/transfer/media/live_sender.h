// The live sender and the media framing shared with playback: frames packed
// by the RTP packers, each packet behind the media head, written whole on
// channel 1 (video) or 2 (audio) while at most 131072 bytes wait queued.
// Every routine takes an index below maxClientCount; the caller holds a use
// of the slot's buffers (p2pBuffStat).
#pragma once

#include "base/types.h"
#include "media/media_types.h"
#include "rtc/transfer/media/media_slot.h"
#include "rtc/transfer/transfer_seams.h"

#include <array>

enum : INT_T {
    P2P_QUEUE_LIMIT = 0x20000,
    P2P_PCM_MAX = 1330,         // 36-byte head + 12-byte RTP header + 1330 = the 1378-byte buffer
    P2P_AAC_PAYLOAD_MAX = 1326, // 36 + 12 + 4 (AU header) + 1326
    P2P_SESSION_GONE = -13,
    P2P_NO_ROOM = -20,    // the engine loop's write: the queue lacks room, the next pass goes on
    P2P_FRAME_LATE = -21, // a frame sent in place: the ring reused its bytes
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

// The largest frame sent: the ring's bound, or P2P_DEFAULT_FRAME_SIZE when it names none.
UINT_T p2p_max_frame(VOID_T);
// The records of one audio frame of the codec (129, 133, 134 one; AAC one per ADTS frame).
UINT_T p2p_audio_records(const BYTE_T* data, UINT_T len, INT_T codec);

// The engine loop's write of a ring frame of len bytes from where the cursor
// stands (a new frame: a cursor not begun): in place in the ring when node is
// given (all its records packed, the node checked, then all written, or none
// while the queue lacks room for all), else from the caller's copy, as far as
// the queue takes. 0 once its last record is written; P2P_NO_ROOM or -1 with
// the cursor at the record to write next; P2P_FRAME_LATE when the ring reused
// the frame before any record was written; else as p2p_send_video_frame.
INT_T p2p_send_live_video(INT_T index, BOOL_T h265, const BYTE_T* frame, UINT_T len,
                          const Ring_Buffer_Node_S* node, P2P_FRAME_CURSOR_S* cursor);

// The engine loop's pass over the phone slots: the live video and audio the
// ring got since the last pass. The count of slots streaming live (the loop
// keeps its media rhythm while there are any).
INT_T p2p_live_pass(VOID_T);
// Each live video channel's newest I-frame, noted at a live start: the
// slot's reader then starts at a newer one, on whichever stream it reads.
std::array<UINT_T, P2P_LIVE_VIDEO_CHANNELS> p2p_live_start_marks(VOID_T);
// Before a slot's next session: the pass forgets where it stood in the ring
// and in a frame (waits for a pass running).
VOID_T p2p_live_pass_forget(INT_T slot);

// A caller's video frame, with the slot's head fields set; H.265 when h265.
// The frame routines' results.
INT_T p2p_send_video_frame(INT_T index, BOOL_T h265, const BYTE_T* data, UINT_T len);

// The push path (unused by the application): the frame goes to every slot
// streaming (P2P_SESSION_STREAMING) with live video (H.264 whatever its codec) or live audio
// (AAC, G.711, PCM). -1 not started; -2 NULL frame; else the last send's
// result. Each frame is packed and written under the slot's send lock.
INT_T ravu_ipc_live_send_video_frame(TRANSFER_VIDEO_FRAME_S* frame);
INT_T ravu_ipc_live_send_audio_frame(TRANSFER_AUDIO_FRAME_S* frame);
