// Playback of SD-card recordings to a P2P client: the SD reader pushes frames
// for a client index (the slot index of the playback-start event) and reports
// fragment ends; the application ends the playback.
#pragma once

#include "base/types.h"
#include "media/hooks/media_session_hooks.h"
#include "media/hooks/transfer_types.h"

// -1 not started or slot free; -2 bad index or NULL frame; -6 not playing
// back; else the frame routine's result.
INT_T ravu_ipc_playback_send_video_frame(INT_T client, TRANSFER_VIDEO_FRAME_S* frame);
// As the video call; 0 and nothing sent while playback audio is muted; -1
// for a codec other than G.711, PCM or AAC.
INT_T ravu_ipc_playback_send_audio_frame(INT_T client, TRANSFER_AUDIO_FRAME_S* frame);
// Ends the client's playback: the slot logged in (not streaming), the finish reply {client, 3}. 0 or -2.
INT_T ravu_ipc_playback_send_finish(INT_T client);
