// The playback managers shared by the playback and download files. Not for
// other modules.
#pragma once

#include "media/stream_storage/ss_layout.h"
#include "media/stream_storage/ss_playback.h"
#include "media/stream_storage/ss_thread.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

struct PB_THREAD_MGR {
    std::atomic<bool> valid{false};
    SS_PB_EVENT_CB event_cb = nullptr;
    SS_PB_GET_MEDIA_CB video_cb = nullptr;
    SS_PB_GET_MEDIA_CB audio_cb = nullptr;
    UINT_T video_codec = 2;
    SsThread video_thread;
    std::atomic<int> video_stat{0}; // 1 run, 2 stop asked
    SS_FILE_TIME_TS_S file_info{};
    std::atomic<int> mute_status{0};
    bool pause_status = false;
    FILE* pCurPbFile = nullptr;
    long curFileLen = 0;
    CHAR_T curFilePath[SS_PATH_LEN] = {};
    CHAR_T curEventDir[SS_EVENT_NAME_LEN + 1] = {};
    INT_T curPbTimeValue = 0;
    INT_T curFileTimeSize = 0;
    std::vector<BYTE_T> pSendBuff;
    std::mutex pb_mutex;
    UINT_T curPbStopTime = 0;
    long curPbFileSeek = 0;

    std::atomic<int> curDlState{0};
    SsThread download_thread;
    std::atomic<bool> download_task_stat{false};
    std::vector<BYTE_T> dlBuff;
    CHAR_T dlFilePath[SS_PATH_LEN] = {};
    CHAR_T dlEventDir[SS_PATH_LEN] = {};
    INT_T dlEventSize = 0;
};

PB_THREAD_MGR& ss_pb_mgr(UINT_T idx);
// Frame limit of playback and download: the ring's largest frame.
UINT_T ss_pb_frame_limit(VOID_T);
// Day directory of the local day of t under the recorder's base path.
VOID_T ss_pb_day_dir(TIME_T t, CHAR_T* out, UINT_T cap);
// Publishes the event a playback holds open ("" for none) to the delete walk.
VOID_T ss_pb_registry_set(UINT_T idx, const CHAR_T* event_name);
// Ends the index's download thread and clears its fields.
VOID_T ss_dl_cancel(UINT_T idx);
UINT_T ss_pb_last_stop(UINT_T idx);
// The pacing clock (ms; the hook's, else the monotonic clock).
UINT64_T ss_pb_now_ms(VOID_T);
