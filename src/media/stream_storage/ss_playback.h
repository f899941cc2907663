// Playback and download of the card's recordings for phone sessions: month
// and day queries, up to 10 playbacks (one per index, also the session's
// client index), seek, pause, mute, and download of a whole event.
#pragma once

#include "base/media_frame.h"
#include "base/types.h"

#define SS_PB_MAX_NUM 10

typedef struct {
    UINT_T type; // event type from the event's ".info"
    UINT_T start_timestamp;
    UINT_T end_timestamp;
} SS_FILE_TIME_TS_S;

typedef struct {
    UINT_T file_count;
    SS_FILE_TIME_TS_S file_arr[0];
} SS_QUERY_DAY_TS_ARR_S;

typedef enum { SS_PB_FINISH = 0, SS_PB_NEWFILE = 1 } SS_PB_EVENT_E;
typedef enum { SS_PB_MUTE = 0, SS_PB_UN_MUTE = 1, SS_PB_PAUSE = 2, SS_PB_RESUME = 3 } SS_PB_STATUS_E;
typedef enum {
    SS_DL_IDLE = 0,
    SS_DL_START = 1,
    SS_DL_STOP = 2,
    SS_DL_PAUSE = 3,
    SS_DL_RESUME = 4,
    SS_DL_CANCLE = 5,
} SS_DOWNLOAD_STATUS_E;

// args is NULL; SS_PB_NEWFILE is never raised.
typedef VOID_T (*SS_PB_EVENT_CB)(UINT_T pb_idx, SS_PB_EVENT_E event, VOID_T* args);
// Played frames carry the stored time stamp (ms) and pts unchanged.
typedef VOID_T (*SS_PB_GET_MEDIA_CB)(UINT_T pb_idx, MEDIA_FRAME_S* frame);

OPERATE_RET ravu_ipc_pb_query_by_month(USHORT_T year, USHORT_T month, UINT_T* bitmap);
OPERATE_RET ravu_ipc_pb_query_by_day(UINT_T pb_idx, USHORT_T year, USHORT_T month, UCHAR_T day,
                                     SS_QUERY_DAY_TS_ARR_S** out);
OPERATE_RET ravu_ipc_pb_query_free_ts_arr(SS_QUERY_DAY_TS_ARR_S* arr);
OPERATE_RET ravu_ipc_ss_pb_start(UINT_T pb_idx, SS_PB_EVENT_CB event_cb, SS_PB_GET_MEDIA_CB video_cb,
                                 SS_PB_GET_MEDIA_CB audio_cb);
OPERATE_RET ravu_ipc_ss_pb_seek(UINT_T pb_idx, SS_FILE_TIME_TS_S* file, UINT_T play_time);
OPERATE_RET ravu_ipc_ss_pb_set_status(UINT_T pb_idx, SS_PB_STATUS_E status);
OPERATE_RET ravu_ipc_ss_pb_stop(UINT_T pb_idx);
OPERATE_RET ravu_ipc_ss_pb_stop_all(VOID_T);
OPERATE_RET ravu_ipc_ss_donwload_pre(UINT_T pb_idx, SS_FILE_TIME_TS_S* sect);
OPERATE_RET ravu_ipc_ss_download_set_status(UINT_T pb_idx, SS_DOWNLOAD_STATUS_E status);

// Clock of the pacing rule, in ms (NULL: the monotonic clock).
typedef UINT64_T (*SS_PB_CLOCK_CB)(VOID_T);
VOID_T ravu_ipc_ss_pb_set_clock_hook(SS_PB_CLOCK_CB now_ms);
