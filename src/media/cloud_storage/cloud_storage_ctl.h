// The recorder's one control block, shared by its files. `lock` guards only
// cloud_config: uploads PUT from a copy taken under it, so a slow store never
// holds up the store-order callback on the MQTT task. The words read on
// several threads without a lock are atomics.
#pragma once

#include "device_core/log_seq.h"
#include "media/cloud_storage/cloud_storage_frames.h"
#include "media/cloud_storage/ravu_ipc_cloud_storage.h"
#include "media/stream_storage/ss_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#define CLOUD_STORAGE_STACK (1024 * 1024)
#define CLOUD_STORAGE_KEY_RECORD "md5_encrypt_key"
#define CLOUD_STORAGE_SLICE_RECORD "storage_restriction"

struct CloudStorageCtl {
    std::atomic<bool> inited{false};
    std::mutex lock; // cloud_config
    SsThread thread;
    std::atomic<int> status{ClOUD_STORAGE_STATUS_INIT};
    std::atomic<bool> enable{false};
    CLOUD_CONFIG_S cloud_config{};
    std::atomic<int> type{ClOUD_STORAGE_TYPE_INVALID};
    IPC_MEDIA_INFO_S media_setting{};
    std::atomic<TIME_T> config_update_time{0};
    std::atomic<TIME_T> expire_time{0};
    std::atomic<int> pre_record_time{2};
    // Thread-owned from init on: the slice path, its buffers and the key.
    // The buffers are held only while a group is open: a recorder without an
    // order, or between events, keeps none of its megabyte or two.
    CLOUD_FRAMES_S frames{};
    UINT_T buffer_size = 0; // the slice buffer a group takes
    std::vector<BYTE_T> media_buffer;
    std::vector<BYTE_T> aes_output;
    std::atomic<UINT_T> held{0}; // bytes of the two held now
    bool need_check_encrypt_key = true;
    CHAR_T encrypt_key_md5[36] = {};
    AES_HW_CBC_FUNC* aes_func = nullptr;
    std::mutex event_lock; // events; reports go out while it is held
    CLOUD_EVENT_LIST_S events{};
    std::atomic<LOG_SEQ_S*> log_seq{nullptr};
    std::atomic<UINT_T> appended{0}; // nodes taken into the slice (or dropped P-frames)
    CLOUD_STORAGE_IO_S io{};
    // Ends the thread's pause at once (the default sleep_ms): an order
    // change, a switch on or off, the stop.
    std::mutex wake_lock;
    std::condition_variable wake_cv;
    bool woken = false;
};

CloudStorageCtl& cloud_storage_ctl();
// Ends the thread's pause now, or its next one if it is not pausing.
VOID_T cloud_storage_wake(CloudStorageCtl& c);

// Configuration refresh: 0, OPRT_CLOUD_ORDER_UNUSABLE for an expired or
// unknown order (type INVALID), else the failing call's code.
OPERATE_RET cloud_storage_refresh_config(CloudStorageCtl& c);
// Key check at init: takes the stored key when its record passes.
VOID_T cloud_storage_load_key(CloudStorageCtl& c);
// Stores a new key: the slice path's key, its MD5, the record.
OPERATE_RET cloud_storage_store_key(CloudStorageCtl& c, const BYTE_T key[16]);
// Slice length: the stored record, else the cloud's (stored), else the GOP rule.
UINT_T cloud_storage_choose_slice(CloudStorageCtl& c);

// Group start at t: announces it (a key update stores the key and announces
// again); status START on success.
OPERATE_RET cloud_storage_group_start(CloudStorageCtl& c, INT64_T t);
// Uploads the rest and sends the group stop; -5 keeps the data and START.
OPERATE_RET cloud_storage_group_stop(CloudStorageCtl& c, UINT_T end);
// Sends one event report (kind 2); its result.
OPERATE_RET cloud_storage_send_report(const CHAR_T* json);
// A picture encrypted under the cloud key (*enc released with free).
OPERATE_RET cloud_storage_encrypt_picture(CloudStorageCtl& c, const BYTE_T* pic, UINT_T size, BYTE_T** enc,
                                          UINT_T* encSize);
// PUTs an encrypted picture as "<t>.jpg" ("media/jpeg") from a copy of the
// configuration, then frees it.
OPERATE_RET cloud_storage_put_picture(CloudStorageCtl& c, BYTE_T* enc, UINT_T encSize, UINT_T t);

// The "cloud_storage" log sequence: steps, and errors (reset right after so
// the sequence goes on recording).
enum : BYTE_T {
    CS_LS_INIT = 1,
    CS_LS_DISABLED = 2,
    CS_LS_GROUP_START = 3,
    CS_LS_GROUP_STOP = 4,
    CS_LS_DELAY = 5,
    CS_LS_ORDER = 6,
    CS_LS_START_ERR = 20,
    CS_LS_UPLOAD_ERR = 21,
    CS_LS_CONFIG_ERR = 22,
};
VOID_T cloud_storage_ls(BYTE_T step, INT_T value, bool error);
