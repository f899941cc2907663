// The recorder's public calls: start and stop, write modes, events and the
// settings playback reads.
#include "base/log/log.h"
#include "base/sys/sys_calls.h"
#include "media/ring/ring_buffer.h"
#include "media/skill/ipc_skill.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_log_seq.h"

#include <cstring>
#include <sys/stat.h>

namespace
{

// The one recorder state behind every call here; other files reach it through ss_ctl().
STREAM_STORAGE_CTL_S s_ss;
// Null means ss_sleep_ms falls back to SystemSleep.
std::atomic<SS_SLEEP_CB> s_sleep{nullptr};
// Null means ss_wait_append uses the ring buffer's own wait.
std::atomic<SS_APPEND_WAIT_CB> s_append_wait{nullptr};

// Default reporter: it only logs and returns 0. s_report falls back to it whenever a null reporter
// is set.
OPERATE_RET log_dp_report(UINT_T dpid, INT_T value)
{
    PR_NOTICE("dp %u report %d (no reporter installed)", dpid, value);
    return 0;
}

std::atomic<SS_DP_REPORT_CB> s_report{log_dp_report};

bool ss_inited()
{
    return s_ss.inited.load() == E_STG_INITED;
}

// True only when the recorder is inited and the write mode is EVENT. Each refusal is logged;
// `what` is not used.
bool event_mode_ok(const char* what)
{
    if (!ss_inited()) {
        PR_ERR("the ss mgr not inited");
        return false;
    }
    if (s_ss.write_mode.load() != SS_WRITE_MODE_EVENT) {
        PR_ERR("curr mode:%d not support event.", s_ss.write_mode.load());
        return false;
    }
    (void)what;
    return true;
}

} // namespace

STREAM_STORAGE_CTL_S& ss_ctl(VOID_T)
{
    return s_ss;
}

VOID_T ravu_ipc_ss_set_sleep_hook(SS_SLEEP_CB sleep_ms)
{
    s_sleep = sleep_ms;
}

// Each sleep goes through the hook when one is set, so it can replace real time.
VOID_T ss_sleep_ms(UINT_T ms)
{
    const SS_SLEEP_CB cb = s_sleep.load();
    if (cb != nullptr) {
        cb(ms);
    } else {
        SystemSleep(ms);
    }
}

VOID_T ravu_ipc_ss_set_append_wait_hook(SS_APPEND_WAIT_CB wait)
{
    s_append_wait = wait;
}

// The ring's waiter calls `done(ctx)` to end the wait early. A hook installed with
// ravu_ipc_ss_set_append_wait_hook takes the same arguments.
VOID_T ss_wait_append(UINT_T channelMask, UINT_T mark, UINT_T timeoutMs, BOOL_T (*done)(VOID_T* ctx),
                      VOID_T* ctx)
{
    const SS_APPEND_WAIT_CB cb = s_append_wait.load();
    (cb != nullptr ? cb : ravu_ipc_ring_buffer_wait_append)(channelMask, mark, timeoutMs, done, ctx);
}

// The counter is bumped and notified under wake_lock, so a waiter that read `wakes` before
// sleeping sees the change even if it missed the notify. The ring is woken as well because a
// caught-up recorder sleeps there instead.
VOID_T ss_wake_recorder(VOID_T)
{
    {
        const std::lock_guard<std::mutex> guard(s_ss.wake_lock);
        ++s_ss.wakes;
        s_ss.wake.notify_all();
    }
    // A recorder caught up with the ring waits there for its next append.
    ravu_ipc_ring_buffer_wake_waiters();
}

// Status changes go through here so that a sleeping recorder looks again at once, instead of after
// its 60 s cap.
VOID_T ss_set_status(INT_T status)
{
    s_ss.status = status;
    ss_wake_recorder();
}

INT_T ravu_ipc_ss_get_sd_status(VOID_T)
{
    return s_ss.sd_status.load();
}

uint64_t ravu_ipc_ss_record_turns(VOID_T)
{
    return s_ss.record_turns.load();
}

VOID_T ravu_ipc_ss_set_dp_report(SS_DP_REPORT_CB report)
{
    s_report = report != nullptr ? report : log_dp_report;
}

// The status is logged in sequence and stored before it is reported, so a reporter that reads it
// back gets the new value.
VOID_T ss_report_sd_status(INT_T status)
{
    ss_ls_dec(SS_LS_CARD, status);
    s_ss.sd_status = status;
    s_report.load()(SS_DP_SD_STATUS, status);
}

BOOL_T ss_check_writable(const CHAR_T* path)
{
    if (ss_path_writable(path) != FALSE) {
        return TRUE;
    }
    // Post-increment logs on the 1st, 51st, 101st... failure (counter 0, 50, 100), which keeps a
    // missing card from flooding the log.
    if (s_ss.unwritable_logs++ % 50 == 0) {
        PR_ERR("base_path[%s] un writeable", path);
    }
    return FALSE;
}

// STOP: START or ONGOING become READY_TO_STOP, READY_TO_STOP stays, anything else becomes STOP.
// START: ONGOING becomes RESTART, RESTART stays, READY_TO_STOP is waited out, anything else
// becomes START. Any other request returns -2.
OPERATE_RET ss_set_storage_status(STORAGE_STATUS_E request)
{
    PR_DEBUG("set status to %d, current status: %d", request, s_ss.status.load());
    if (request == E_STORAGE_STOP) {
        std::lock_guard<std::mutex> guard(s_ss.lock);
        const int st = s_ss.status.load();
        if (st == E_STORAGE_START || st == E_STORAGE_ONGOING) {
            ss_set_status(E_STORAGE_READY_TO_STOP);
        } else if (st != E_STORAGE_READY_TO_STOP) {
            ss_set_status(E_STORAGE_STOP);
        }
        return 0;
    }
    if (request != E_STORAGE_START) {
        PR_ERR("invalid status setting, START & STOP only");
        return -2;
    }
    // The lock is dropped before each 20 ms sleep so the recorder can take it and leave
    // READY_TO_STOP.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(s_ss.lock);
            const int st = s_ss.status.load();
            if (st == E_STORAGE_ONGOING) {
                ss_set_status(E_STORAGE_RESTART);
                return 0;
            }
            if (st != E_STORAGE_READY_TO_STOP) {
                if (st != E_STORAGE_RESTART) {
                    ss_set_status(E_STORAGE_START);
                }
                return 0;
            }
        }
        // The recorder closes the event with its next frame; a stopped one never will.
        if (!ss_inited() || s_ss.stop_threads.load()) {
            ss_set_status(E_STORAGE_START);
            return 0;
        }
        PR_DEBUG("during stop process, wait");
        ss_sleep_ms(20);
    }
}

// Returns -2 on bad arguments and -1 if not UNINIT or the monitor thread fails. Success leaves
// inited at INITING, not INITED, so ss_inited() stays false until something sets INITED. Defaults
// are 2 s of pre-record and 600 s per event.
OPERATE_RET ravu_ipc_ss_init(const CHAR_T* base_path, const IPC_MEDIA_INFO_S* media, UINT_T max_event_per_day,
                             AES_HW_CBC_FUNC* aes)
{
    (void)aes; // the recorder stores frames in clear
    if (base_path == nullptr || base_path[0] == '\0' || media == nullptr) {
        PR_ERR("the base path is null");
        return -2;
    }
    // Only the main channel's codec is checked; values above 98 are refused.
    if (media->video_codec[0] > 98) {
        PR_ERR("video codec invalid %d", media->video_codec[0]);
        return -2;
    }
    if (s_ss.inited.load() != E_STG_UNINIT) {
        PR_ERR("stream storage is inited already %d", s_ss.inited.load());
        return -1;
    }
    ss_log_seq_init();
    PR_NOTICE("Init stream_storage.base_path:%s v:%d a:%d, max event per day %u", base_path,
              media->video_codec[0], media->audio_codec[E_CHANNEL_AUDIO], max_event_per_day);
    // A longer path is cut to fit mount_path.
    std::snprintf(s_ss.mount_path, sizeof(s_ss.mount_path), "%s", base_path);
    s_ss.media_setting = *media;
    s_ss.max_event_per_day = max_event_per_day;
    s_ss.pre_record_second = 2;
    s_ss.max_event_duration = 600;
    s_ss.write_mode = SS_WRITE_MODE_NONE;
    s_ss.event_type = SS_EVENT_TYPE_NONE; // a type set before an uninit is not the new recorder's
    // STOP is set through ss_set_status before threads start, so any waiter is woken with the new
    // state.
    ss_set_status(E_STORAGE_STOP);
    s_ss.stop_threads = false;
    s_ss.day_switched = false;
    s_ss.sd_status = -1;
    s_ss.inited = E_STG_INITING;
    ss_ls_dec(SS_LS_INIT, static_cast<INT_T>(max_event_per_day));
    ss_delete_reset_marks();
    const OPERATE_RET rc =
        s_ss.disk_monitor_thread.start("disk_monitor", SS_MONITOR_STACK, ss_disk_monitor_thread);
    if (rc != OPRT_OK) {
        PR_ERR("__thread_disk_monitor create failed ret[%d]", rc);
        // The log sequence opened above is freed again so a later init starts clean.
        s_ss.inited = E_STG_UNINIT;
        ss_log_seq_free();
        return -1;
    }
    const INT_T one = 1;
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_LOCALSTG, &one);
    PR_NOTICE("stream storage task init success");
    return 0;
}

// Order matters: inited and stop_threads change first so running() turns false, then both wake
// paths and the ring stop end any wait. The threads are joined before ring state and buffers are
// cleared, so no thread still uses them.
OPERATE_RET ravu_ipc_ss_uninit(VOID_T)
{
    if (s_ss.inited.load() == E_STG_UNINIT) {
        return 0;
    }
    s_ss.write_mode = SS_WRITE_MODE_NONE;
    s_ss.inited = E_STG_UNINIT;
    s_ss.stop_threads = true;
    ss_wake_recorder();
    // Ends a recorder thread waiting in the ring.
    ravu_ipc_ring_buffer_stop_user(E_CHANNEL_VIDEO_MAIN, E_USER_STREAM_STORAGE);
    ravu_ipc_ring_buffer_stop_user(E_CHANNEL_AUDIO, E_USER_STREAM_STORAGE);
    if (s_ss.disk_monitor_thread.joinable()) {
        s_ss.disk_monitor_thread.join();
    }
    if (s_ss.stream_storage_thread.joinable()) {
        s_ss.stream_storage_thread.join();
    }
    ravu_ipc_ring_buffer_clean_user_state(E_CHANNEL_VIDEO_MAIN, E_USER_STREAM_STORAGE);
    ravu_ipc_ring_buffer_clean_user_state(E_CHANNEL_AUDIO, E_USER_STREAM_STORAGE);
    std::lock_guard<std::mutex> guard(s_ss.lock);
    s_ss.media_buffer.clear();
    s_ss.media_buffer.shrink_to_fit();
    s_ss.media_buffer_position = 0;
    s_ss.event_dir[0] = '\0';
    s_ss.media_file[0] = '\0';
    s_ss.base_path[0] = '\0';
    ss_set_status(E_STORAGE_STOP);
    ss_log_seq_free();
    return 0;
}

// Bytes held: the writer's buffer capacity plus the recorder's frame copy, which that thread
// resets to 0 while stopped.
UINT_T ss_buffer_held(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_ss.lock);
    return static_cast<UINT_T>(s_ss.media_buffer.capacity()) + s_ss.copy_held.load();
}

// The exchange returns the old mode. Leaving for NONE stops recording. ALL starts it when newly
// chosen, or again after UNWRITEABLE as a retry. Changing to EVENT leaves the status as it is.
OPERATE_RET ravu_ipc_ss_set_write_mode(STREAM_STORAGE_WRITE_MODE_E mode)
{
    if (!ss_inited()) {
        PR_ERR("storage not inited");
        return -1;
    }
    if (mode < SS_WRITE_MODE_NONE || mode >= SS_WRITE_MODE_MAX) {
        PR_ERR("unsupported write mode %d", mode);
        return -2;
    }
    const int old = s_ss.write_mode.exchange(mode);
    PR_NOTICE("write_mode set %d -> %d", old, mode);
    if (mode == SS_WRITE_MODE_NONE && old != mode) {
        ss_set_storage_status(E_STORAGE_STOP);
    } else if (mode == SS_WRITE_MODE_ALL && (old != mode || s_ss.status.load() == E_STORAGE_UNWRITEABLE)) {
        ss_set_storage_status(E_STORAGE_START);
    }
    return 0;
}

STREAM_STORAGE_WRITE_MODE_E ravu_ipc_ss_get_write_mode(VOID_T)
{
    return static_cast<STREAM_STORAGE_WRITE_MODE_E>(s_ss.write_mode.load());
}

STORAGE_STATUS_E ravu_ipc_ss_get_status(VOID_T)
{
    return static_cast<STORAGE_STATUS_E>(s_ss.status.load());
}

// Starts only from STOP or UNWRITEABLE, with the current maximum as its duration.
OPERATE_RET ravu_ipc_ss_start_event(VOID_T)
{
    if (!event_mode_ok("start")) {
        return -1;
    }
    PR_NOTICE("start new event");
    std::lock_guard<std::mutex> guard(s_ss.lock);
    const int st = s_ss.status.load();
    if (st == E_STORAGE_STOP || st == E_STORAGE_UNWRITEABLE) {
        s_ss.event_duration = s_ss.max_event_duration.load();
        ss_set_status(E_STORAGE_START);
        return 0;
    }
    PR_ERR("current event is not stopped,unable to start new one");
    return -1;
}

// Only zeroes the remaining duration; the status is not changed here.
OPERATE_RET ravu_ipc_ss_stop_event(VOID_T)
{
    PR_NOTICE("stop event");
    if (!event_mode_ok("stop")) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_ss.lock);
    const int st = s_ss.status.load();
    if (st == E_STORAGE_START || st == E_STORAGE_ONGOING || st == E_STORAGE_RESTART) {
        s_ss.event_duration = 0;
        return 0;
    }
    PR_ERR("No event on going now");
    return -1;
}

// Accepted in any mode but NONE. The type is stored even when the call fails. In ALL mode a
// running recording is forced to RESTART, yet the call still returns -1.
OPERATE_RET ravu_ipc_ss_start_event_by_type(E_STORAGE_EVENT_TYPE type)
{
    PR_NOTICE("start new event type[%d]", type);
    if (!ss_inited()) {
        PR_ERR("the ss mgr not inited");
        return -1;
    }
    const int mode = s_ss.write_mode.load();
    if (mode == SS_WRITE_MODE_NONE) {
        PR_ERR("curr mode:%d not support event.", mode);
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_ss.lock);
    s_ss.event_type = type;
    const int st = s_ss.status.load();
    if (st == E_STORAGE_STOP || st == E_STORAGE_UNWRITEABLE) {
        s_ss.event_duration = 600;
        ss_set_status(E_STORAGE_START);
        return 0;
    }
    if (mode == SS_WRITE_MODE_ALL) {
        PR_NOTICE("cur all time mode,force split new file type[%d]", type);
        ss_set_status(E_STORAGE_RESTART);
        return -1;
    }
    PR_ERR("current event is not stopped,unable to start new one");
    return -1;
}

// The duration is checked against the maximum before the mode check. A running event adds to its
// total, which is not capped here: 300 then 400 gives 700. Unlike start_event, UNWRITEABLE is
// refused.
OPERATE_RET ravu_ipc_ss_trigger_event(UINT_T duration)
{
    if (duration > s_ss.max_event_duration.load()) {
        PR_ERR("max event duration %u(%u)", duration, s_ss.max_event_duration.load());
        return -2;
    }
    if (!event_mode_ok("trigger")) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_ss.lock);
    const int st = s_ss.status.load();
    if (st == E_STORAGE_STOP) {
        s_ss.event_duration = duration;
        ss_set_status(E_STORAGE_START);
        return 0;
    }
    if (st == E_STORAGE_START || st == E_STORAGE_ONGOING || st == E_STORAGE_RESTART) {
        s_ss.event_duration += duration;
        return 0;
    }
    PR_ERR("curr status:%d not valid for new event.", st);
    return -1;
}

// Accepted from 0 to 9 s, also while INITING. The recorder anchors fps × seconds frames back, e.g.
// 15 fps × 2 s = 30 frames.
OPERATE_RET ravu_ipc_ss_set_pre_record_time(UINT_T seconds)
{
    if (s_ss.inited.load() == E_STG_UNINIT) {
        PR_ERR("storage not inited");
        return -1;
    }
    if (seconds > 9) {
        PR_ERR("pre record frame num too big, %d max", 9);
        return -1;
    }
    s_ss.pre_record_second = seconds;
    return 0;
}

// No init check: it can be set before ravu_ipc_ss_init, which then resets it to 600.
OPERATE_RET ravu_ipc_ss_set_max_event_duration(UINT_T seconds)
{
    if (seconds > 600) {
        PR_ERR("max event duration should NOT > %d", 600);
        return -1;
    }
    s_ss.max_event_duration = seconds;
    return 0;
}

// Deletes one step's worth and returns its level; INVALID when not inited or the base path is
// unwritable.
DELETE_LEVEL_E ravu_ipc_ss_delete_oldest_event(VOID_T)
{
    if (!ss_inited()) {
        PR_ERR("storage not inited");
        return E_DELETE_INVALID;
    }
    if (ss_check_writable(s_ss.base_path) == FALSE) {
        PR_ERR("path not writable");
        return E_DELETE_INVALID;
    }
    return ss_delete_step();
}

// Recording stops via the NONE mode, with 500 ms around the loop for the threads to settle.
// Deleting repeats until nothing is left or it fails. The saved mode is restored afterward, and
// restoring ALL starts recording again.
OPERATE_RET ravu_ipc_ss_delete_all_files(VOID_T)
{
    if (!ss_inited()) {
        PR_ERR("stream storage not inited");
        return -1;
    }
    const int mode = s_ss.write_mode.load();
    ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
    ss_sleep_ms(500);
    for (;;) {
        const DELETE_LEVEL_E r = ravu_ipc_ss_delete_oldest_event();
        if (r == E_DELETE_NONE || r == E_DELETE_INVALID) {
            break;
        }
    }
    ss_sleep_ms(500);
    ravu_ipc_ss_set_write_mode(static_cast<STREAM_STORAGE_WRITE_MODE_E>(mode));
    return 0;
}

// Read under the lock; the copy is cut at cap.
VOID_T ravu_ipc_ss_get_base_path(CHAR_T* out, UINT_T cap)
{
    std::lock_guard<std::mutex> guard(s_ss.lock);
    std::snprintf(out, cap, "%s", s_ss.base_path);
}

UINT_T ravu_ipc_ss_get_slice_duration(VOID_T)
{
    return s_ss.slice_duration;
}

UINT_T ravu_ipc_ss_get_max_event_duration(VOID_T)
{
    return s_ss.max_event_duration.load();
}

UINT_T ravu_ipc_ss_get_max_event_per_day(VOID_T)
{
    return s_ss.max_event_per_day;
}
