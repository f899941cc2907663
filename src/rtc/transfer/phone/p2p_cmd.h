// The command thread's parts, shared by its files: the reply helpers, the
// slot's media buffers, one handler per command family, the command table
// and the session's end. The thread itself (p2p_sessions_proc) and the reply
// routine (p2p_session_pack_resp) are the module's, in transfer_internal.h.
#pragma once

#include "base/types.h"
#include "rtc/transfer/transfer_internal.h"

namespace phone_cmd
{

// The result word of the common reply {channel, result}.
enum : UINT_T {
    RESULT_RECV = 1,
    RESULT_FAILED = 2,
    RESULT_SUCCESS = 3,
};

// The ring channel of live and playback audio.
constexpr INT_T kAudioRingChannel = 9;

// The handling of one command: false when the session must end (a reply
// could be taken only in part).
using Handled = bool;

// The application's event callback with args; -1 when none is set.
INT_T raise(TRANSFER_EVENT_E event, VOID_T* args);
// The index-th little-endian word of a body of len bytes; 0 past its end.
UINT_T word(const BYTE_T* body, UINT_T len, UINT_T index);
// Sent whole, refused, or taken in part; only the last breaks the stream.
Handled reply(INT_T slot, const P2P_CMD_PARSE_T& head, const VOID_T* body, UINT_T len);
// The common reply {channel, result}.
Handled com_reply(INT_T slot, const P2P_CMD_PARSE_T& head, UINT_T channel, UINT_T result);
// The channel and operation words that lead a control command's body.
struct Control {
    UINT_T channel;
    UINT_T op;
};
// The "received" reply a control command (live, playback, speaker) gets
// before it is carried out; c read from the body. False when that reply
// broke the stream.
Handled acknowledge(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len, Control& c);

// The slot's media buffers (p2p_cmd_buffers.cpp).
// Waits until no media path holds a use of the slot's buffers.
VOID_T wait_concurr_idle(INT_T slot);
// The largest frame the ring holds, or the default.
UINT_T frame_size();
SlotBuffer alloc_buffer(UINT_T size);
// The frame and video RTP buffers; false when one could not be had.
bool alloc_video(INT_T slot);
// The audio RTP and AES buffers, the RTP one cleared; false when one is missing.
bool alloc_audio(P2P_SESSION_S& s);
// The slot's ring reader starts afresh on the channel.
VOID_T reset_reader(INT_T channel, INT_T slot);
VOID_T clear_cmd(P2P_SESSION_S& s, UINT_T bits);

// A command family's handler: the head and the body's first len bytes.
using CommandHandler = Handled (*)(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);

// Live view (p2p_cmd_live.cpp): command 6 (video and audio start and stop),
// 8 (the speaker), 9 (clarity); live video and audio stopped before playback.
Handled live_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);
Handled speaker_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);
Handled clarity_set_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);
VOID_T stop_live(INT_T slot);

// SD playback (p2p_cmd_playback.cpp): command 3 (month and day queries) and
// 7 (playback start, pause, resume, stop, audio on and off).
Handled record_query_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);
Handled playback_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);

// SD download (p2p_cmd_download.cpp): command 11.
Handled download_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);

// The command table (p2p_cmd.cpp): one command answered.
Handled handle_command(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len);

// The session's end (p2p_session_end.cpp): the engine session closed, the
// application told, the sender joined, the buffers freed, the slot free.
VOID_T session_end(INT_T slot);

} // namespace phone_cmd
