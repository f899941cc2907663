// What the transfer events call in the services beside the application: the
// P2P transfer module (start, client list, playback hand-over) and SD-card
// playback and download. One record, registered with one call; start-up fills
// it with the modules' own functions (TransferLinkOfModules). An entry left
// unset logs "<entry> not wired" when called and fails.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"
#include "media/stream_storage/ss_playback.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

typedef struct {
    // Transfer module.
    OPERATE_RET (*transfer_init)(const RAVU_IPC_TRANSFER_VAR_S* var);
    OPERATE_RET (*get_client_conn_info)(UINT_T* count, CLIENT_CONNECT_INFO_S** info);
    VOID_T (*free_client_conn_info)(CLIENT_CONNECT_INFO_S* info);
    INT_T (*playback_send_video_frame)(INT_T client, TRANSFER_VIDEO_FRAME_S* frame);
    INT_T (*playback_send_audio_frame)(INT_T client, TRANSFER_AUDIO_FRAME_S* frame);
    INT_T (*playback_send_finish)(INT_T client);
    // SD-card playback and download.
    OPERATE_RET (*pb_query_by_month)(USHORT_T year, USHORT_T month, UINT_T* bitmap);
    OPERATE_RET(*pb_query_by_day)
    (UINT_T pb_idx, USHORT_T year, USHORT_T month, UCHAR_T day, SS_QUERY_DAY_TS_ARR_S** out);
    OPERATE_RET (*pb_query_free_ts_arr)(SS_QUERY_DAY_TS_ARR_S* arr);
    OPERATE_RET(*pb_start)
    (UINT_T pb_idx, SS_PB_EVENT_CB event_cb, SS_PB_GET_MEDIA_CB video_cb, SS_PB_GET_MEDIA_CB audio_cb);
    OPERATE_RET (*pb_seek)(UINT_T pb_idx, SS_FILE_TIME_TS_S* file, UINT_T play_time);
    OPERATE_RET (*pb_set_status)(UINT_T pb_idx, SS_PB_STATUS_E status);
    OPERATE_RET (*pb_stop)(UINT_T pb_idx);
    OPERATE_RET (*download_pre)(UINT_T pb_idx, SS_FILE_TIME_TS_S* sect);
    OPERATE_RET (*download_set_status)(UINT_T pb_idx, SS_DOWNLOAD_STATUS_E status);
} TRANSFER_LINK_S;

// Copies the record; NULL unsets every entry.
VOID_T SetTransferLink(const TRANSFER_LINK_S* link);
// A copy of the record in use.
TRANSFER_LINK_S TransferLinkCurrent(VOID_T);
// Logs "<entry> not wired" for an unset entry that was needed.
VOID_T TransferLinkNotWired(const CHAR_T* entry);

// The record of the transfer module and the SD-card service themselves (the
// device program links both).
const TRANSFER_LINK_S* TransferLinkOfModules(VOID_T);
