// Calls the SD playback and download make into the live-session layer above
// the media services. The P2P transfer module defines them; tests define
// their own.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h" // PLAYBACK_TIME_S
#include "media/stream_storage/ss_types.h"

// The playback fragment of client `client` has ended: 0, or -2 for a bad
// client, a null fragment or a session that is not playing back.
INT_T ravu_ipc_playback_send_fragment_end(UINT_T client, PLAYBACK_TIME_S* fgmt);
// One stored frame of a download: 0 when taken; any other value abandons it.
INT_T ravu_ipc_4_app_download_data(UINT_T client, STORAGE_FRAME_HEAD_S* head, BYTE_T* data);
// 100: the download is complete. 0, -1 not started, -2 bad client.
INT_T ravu_ipc_4_app_download_status(UINT_T client, UINT_T percent);
