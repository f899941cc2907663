// SD-card recording ("stream storage"): main video (ring channel 0) and audio
// (channel 9) of reader slot 0 written to the card continuously or as events,
// under "DCIM/YYYY/MM/DD/<start>_<length>/NNNN.media"; a disk monitor follows
// the card through the application's hooks (media/hooks/media_sd_hooks.h).
#pragma once

#include "base/types.h"
#include "media/ipc_media_info.h"
#include "media/stream_storage/ss_types.h"

// The hardware AES table of the init call; not used by the recorder.
typedef struct AES_HW_CBC_FUNC AES_HW_CBC_FUNC;

OPERATE_RET ravu_ipc_ss_init(const CHAR_T* base_path, const IPC_MEDIA_INFO_S* media, UINT_T max_event_per_day,
                             AES_HW_CBC_FUNC* aes);
// Returns once both threads have ended, whatever the ring or the card do.
OPERATE_RET ravu_ipc_ss_uninit(VOID_T);
OPERATE_RET ravu_ipc_ss_set_write_mode(STREAM_STORAGE_WRITE_MODE_E mode);
STREAM_STORAGE_WRITE_MODE_E ravu_ipc_ss_get_write_mode(VOID_T);
STORAGE_STATUS_E ravu_ipc_ss_get_status(VOID_T);
// The card state the disk monitor last reported as data point 110
// (E_SD_STATUS: low space reads 2); -1 before its first report.
INT_T ravu_ipc_ss_get_sd_status(VOID_T);
OPERATE_RET ravu_ipc_ss_start_event(VOID_T);
OPERATE_RET ravu_ipc_ss_stop_event(VOID_T);
OPERATE_RET ravu_ipc_ss_start_event_by_type(E_STORAGE_EVENT_TYPE type);
OPERATE_RET ravu_ipc_ss_trigger_event(UINT_T duration);
OPERATE_RET ravu_ipc_ss_set_pre_record_time(UINT_T seconds);
OPERATE_RET ravu_ipc_ss_set_max_event_duration(UINT_T seconds);
DELETE_LEVEL_E ravu_ipc_ss_delete_oldest_event(VOID_T);
OPERATE_RET ravu_ipc_ss_delete_all_files(VOID_T);

// Recorder settings playback reads: "DCIM" path, slice length, longest
// event and the most events a day may hold.
VOID_T ravu_ipc_ss_get_base_path(CHAR_T* out, UINT_T cap);
UINT_T ravu_ipc_ss_get_slice_duration(VOID_T);
UINT_T ravu_ipc_ss_get_max_event_duration(VOID_T);
UINT_T ravu_ipc_ss_get_max_event_per_day(VOID_T);
// Bytes of working buffers held now (none while no event is open).
UINT_T ss_buffer_held(VOID_T);

// Data point 110 (card state) goes out through this pointer. Its default only
// logs and returns 0; the SDK facade points it at ravu_ipc_dp_report.
#define SS_DP_SD_STATUS 110
typedef OPERATE_RET (*SS_DP_REPORT_CB)(UINT_T dpid, INT_T value);
VOID_T ravu_ipc_ss_set_dp_report(SS_DP_REPORT_CB report);

// Sleep seam of the recorder, the disk monitor and playback (NULL: SystemSleep).
typedef VOID_T (*SS_SLEEP_CB)(UINT_T ms);
VOID_T ravu_ipc_ss_set_sleep_hook(SS_SLEEP_CB sleep_ms);
VOID_T ss_sleep_ms(UINT_T ms);
// Wait seam of the recorder caught up with the ring (NULL: the ring's
// ravu_ipc_ring_buffer_wait_append, which it is called like).
typedef VOID_T (*SS_APPEND_WAIT_CB)(UINT_T channelMask, UINT_T mark, UINT_T timeoutMs,
                                    BOOL_T (*done)(VOID_T* ctx), VOID_T* ctx);
VOID_T ravu_ipc_ss_set_append_wait_hook(SS_APPEND_WAIT_CB wait);
VOID_T ss_wait_append(UINT_T channelMask, UINT_T mark, UINT_T timeoutMs, BOOL_T (*done)(VOID_T* ctx),
                      VOID_T* ctx);
// Test seam: the turns the recording thread's loop has taken.
uint64_t ravu_ipc_ss_record_turns(VOID_T);
