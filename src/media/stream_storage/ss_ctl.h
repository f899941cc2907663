// The recorder's one control block, shared by its files (the API, the writer,
// the disk monitor and the delete walk). Not for other modules.
#pragma once

#include "media/ipc_media_info.h"
#include "media/media_types.h"
#include "media/stream_storage/ss_layout.h"
#include "media/stream_storage/ss_thread.h"
#include "media/stream_storage/ss_types.h"
#include "media/stream_storage/stream_storage.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

struct STREAM_STORAGE_CTL_S {
    std::atomic<int> inited{E_STG_UNINIT};
    std::atomic<int> status{E_STORAGE_STOP};
    SsThread stream_storage_thread;
    SsThread disk_monitor_thread;
    CHAR_T mount_path[SS_PATH_LEN] = {};
    CHAR_T base_path[SS_PATH_LEN] = {};
    std::atomic<int> write_mode{SS_WRITE_MODE_NONE};
    UINT_T max_event_per_day = 0;
    CHAR_T media_file[SS_PATH_LEN] = {};
    CHAR_T event_dir[SS_PATH_LEN] = {};
    // Held only while an event is open (under `lock`): an idle recorder, or
    // one with recording switched off, keeps none of its megabyte.
    UINT_T media_buffer_size = 0;
    std::vector<BYTE_T> media_buffer;
    UINT_T media_buffer_position = 0;
    std::atomic<UINT_T> copy_held{0}; // the recording thread's frame copy
    TIME_T slice_time = 0;
    TIME_T event_time = 0;
    UINT64_T event_time_ms = 0;
    UINT_T slice_duration = 10;
    std::atomic<UINT_T> event_duration{0};
    std::atomic<UINT_T> max_event_duration{600};
    std::atomic<UINT_T> pre_record_second{2};
    IPC_MEDIA_INFO_S media_setting{};
    std::atomic<int> event_type{SS_EVENT_TYPE_NONE};

    // Serialises state requests of the API with the writer's transitions.
    std::mutex lock;
    std::atomic<bool> stop_threads{false};
    bool day_switched = false;
    UINT_T slice_number = 0;
    bool slice_broken = false; // a write-out could not be undone: new slice at the next I-frame
    std::atomic<UINT_T> unwritable_logs{0};
    // The recording thread sleeps on this while stopped: a status change or
    // the threads' stop ends the sleep.
    std::mutex wake_lock;
    std::condition_variable wake;
    uint64_t wakes = 0; // under wake_lock: one more at every wake
    std::atomic<uint64_t> record_turns{0};
    std::atomic<INT_T> sd_status{-1}; // the card state last reported (E_SD_STATUS); -1 none yet
};

STREAM_STORAGE_CTL_S& ss_ctl(VOID_T);

// Writer (ss_writer.cpp), called by the recording thread only.
OPERATE_RET ss_put_frame(UINT_T type, const BYTE_T* data, UINT_T size, UINT64_T pts, UINT64_T timestamp);
// Closes the open event, if any (uninit, write mode NONE).
VOID_T ss_close_event(TIME_T t);
// Every change of `status` goes through here: it wakes a stopped recorder.
VOID_T ss_set_status(INT_T status);
// Wakes the recording thread to look at the status and the stop flag again.
VOID_T ss_wake_recorder(VOID_T);
// State requests: START or STOP (file-local in spirit; shared by API and writer).
OPERATE_RET ss_set_storage_status(STORAGE_STATUS_E request);
// Recording thread body (ss_record_thread.cpp) and disk monitor (ss_disk_monitor.cpp).
VOID_T ss_record_thread(VOID_T);
VOID_T ss_disk_monitor_thread(VOID_T);
// One oldest-first delete step (ss_delete.cpp).
DELETE_LEVEL_E ss_delete_step(VOID_T);
VOID_T ss_delete_reset_marks(VOID_T);
// Removes an event directory and everything in it; TRUE when it is gone.
BOOL_T ss_remove_event_dir(const CHAR_T* event_dir);
// Closes every event a power cut left open under the base path, from what
// reached the card (ss_repair.cpp); the recorder's own open event and any
// event a playback holds are left alone. Takes the lock for each event it
// repairs, not for the walk.
VOID_T ss_repair_open_events(STREAM_STORAGE_CTL_S& c);
// Reports data point 110 through the report pointer.
VOID_T ss_report_sd_status(INT_T status);
// TRUE when `path` is writable; logs every fiftieth failure.
BOOL_T ss_check_writable(const CHAR_T* path);
// Playback registry (ss_playback.cpp): TRUE while a playback holds that event open.
BOOL_T ss_pb_event_open(const CHAR_T* event_name);
