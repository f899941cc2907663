// The disk monitor: follows the card through the application's hooks, reports
// its state as data point 110, starts the recorder on the first usable card
// and frees space oldest-first.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "media/hooks/media_sd_hooks.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_log_seq.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace
{

// Free KB below which the card counts as short of space, both when the test mkdir fails and for
// the low-space report.
constexpr UINT_T kLowSpaceKb = 20480;
// Deletion continues, one step per round, while free space stays below this.
constexpr UINT_T kFreeTargetKb = 102400;
// A round is one loop pass with its one-second sleep; capacity is checked every tenth round, or in
// the next round after a deletion.
constexpr UINT_T kCapacityEveryRounds = 10;
constexpr UINT_T kAbnormalRetestRounds = 10;
constexpr UINT_T kMaxFsErrors = 10;

// Only the free figure is used; if the hook writes nothing, 0 is returned.
UINT_T free_kb()
{
    UINT_T total = 0, used = 0, free = 0;
    ravu_ipc_sd_get_capacity(&total, &used, &free);
    return free;
}

bool dir_exists(const std::string& p)
{
    struct stat st {
    };
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates and removes the test directory on the card.
INT_T test_card(const STREAM_STORAGE_CTL_S& c)
{
    const std::string test = std::string(c.mount_path) + "/.ravu_sd_test";
    if (dir_exists(test) && fio_rmdir(test.c_str()) != 0) {
        return SD_STATUS_ABNORMAL;
    }
    if (fio_mkdir(test.c_str(), 0755) != 0) {
        const int e = errno;
        if (free_kb() < kLowSpaceKb) {
            PR_ERR("sdcard is full ,mkidr test fail");
            return SD_STATUS_LACK_SPACE;
        }
        PR_ERR("mkdir test fail. test_path = %s, errno %d", test.c_str(), e);
        return SD_STATUS_ABNORMAL;
    }
    if (fio_rmdir(test.c_str()) != 0 || dir_exists(test)) {
        return SD_STATUS_ABNORMAL;
    }
    return SD_STATUS_NORMAL;
}

// Uses the main stream's GOP length in seconds: GOP 250 at 25 fps gives 10; GOP 200 gives 8,
// doubled to 16; GOP 50 gives 2, so the result is 10. A zero frame rate also gives 10.
UINT_T slice_duration_of(const IPC_MEDIA_INFO_S& m)
{
    const UINT_T fps = m.video_fps[0];
    const UINT_T d = fps == 0 ? 0 : m.video_gop[0] / fps;
    if (d > 9) {
        return d;
    }
    if (d > 5) {
        return 2 * d;
    }
    return 10;
}

// First usable card: the working buffer, the "DCIM" path and the recorder.
bool start_recorder(STREAM_STORAGE_CTL_S& c)
{
    const IPC_MEDIA_INFO_S& m = c.media_setting;
    c.slice_duration = slice_duration_of(m);
    UINT_T size = m.video_bitrate[0] * 6144 / 8;
    if (m.channel_enable[E_CHANNEL_AUDIO] != FALSE) {
        size += m.audio_sample[E_CHANNEL_AUDIO] * m.audio_databits[E_CHANNEL_AUDIO] * 6 / 8;
    }
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.media_buffer_size = size; // taken when an event opens
        c.media_buffer_position = 0;
    }
    PR_NOTICE("stream storage seize %u bytes memory for media data, slice duration %u", size,
              c.slice_duration);
    const std::string mount(c.mount_path);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        std::snprintf(c.base_path, sizeof(c.base_path), "%s%sDCIM", mount.c_str(),
                      (!mount.empty() && mount.back() == '/') ? "" : "/");
    }
    if (ss_mkdirs(c.base_path) != 0) {
        PR_ERR("the base path NOT exist %s", c.base_path);
        return false;
    }
    // Set before the thread starts and put back to INITING if it cannot start, so a later change
    // of state to NORMAL tries again.
    c.inited = E_STG_INITED;
    const OPERATE_RET rc = c.stream_storage_thread.start("stream_storage", SS_RECORD_STACK, ss_record_thread);
    if (rc != OPRT_OK) {
        PR_ERR("__thread_stream_storage create failed ret[%d]", rc);
        c.inited = E_STG_INITING;
        return false;
    }
    PR_NOTICE("stream storage with SD init success");
    return true;
}

// Per-round memory of the monitor thread alone: the cached test result, the last reported state,
// the round counter, and the low-space and error bookkeeping.
struct Monitor {
    bool retest = true;
    INT_T cached = SD_STATUS_UNKNOWN;
    UINT_T sinceAbnormal = 0;
    INT_T reported = SD_STATUS_UNKNOWN;
    UINT_T round = 0;
    bool checkNow = false;
    bool lowFlag = false;
    UINT_T fsErrors = 0;
};

// The hook's status passes through unless it is NORMAL; then the card test decides. The test
// reruns after a removal, while space is short or the state is unknown, and every tenth round
// while the card is abnormal.
INT_T card_state(Monitor& m, const STREAM_STORAGE_CTL_S& c)
{
    const INT_T hs = ravu_ipc_sd_get_status();
    if (hs == SD_STATUS_NOT_EXIST) {
        m.retest = true;
    }
    if (hs != SD_STATUS_NORMAL) {
        return hs;
    }
    const bool again = m.retest || m.cached == SD_STATUS_LACK_SPACE ||
                       (m.cached == SD_STATUS_ABNORMAL && ++m.sinceAbnormal >= kAbnormalRetestRounds) ||
                       m.cached == SD_STATUS_UNKNOWN;
    if (again) {
        m.cached = test_card(c);
        m.retest = false;
        m.sinceAbnormal = 0;
    }
    PR_TRACE("sd card status %d", m.cached);
    return m.cached;
}

// Runs only when the state changes. Any non-NORMAL state stops writing once the recorder is
// initialised. NORMAL starts the recorder the first time, repairs open events, then applies the
// configured write mode.
VOID_T apply_state(Monitor& m, STREAM_STORAGE_CTL_S& c, INT_T state)
{
    PR_NOTICE("report sd status %d -> %d", m.reported, state);
    m.reported = state;
    ss_report_sd_status(state);
    if (state != SD_STATUS_NORMAL) {
        if (c.inited.load() == E_STG_INITED) {
            ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
        }
        return;
    }
    if (c.inited.load() == E_STG_INITING && !start_recorder(c)) {
        return;
    }
    // Before any new event: events a power cut left open are closed from
    // what reached the card.
    ss_repair_open_events(c);
    const INT_T mode = ravu_ipc_sd_get_mode_config();
    if (mode == SS_WRITE_MODE_EVENT || mode == SS_WRITE_MODE_ALL) {
        ss_mkdirs(c.base_path);
        ravu_ipc_ss_set_write_mode(static_cast<STREAM_STORAGE_WRITE_MODE_E>(mode));
    } else {
        ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
    }
}

VOID_T manage_space(Monitor& m, STREAM_STORAGE_CTL_S& c)
{
    // While full recording is on but the recorder cannot write, the mode is set again every round.
    if (c.write_mode.load() == SS_WRITE_MODE_ALL && c.status.load() == E_STORAGE_UNWRITEABLE) {
        ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL);
    }
    if (!m.checkNow && m.round % kCapacityEveryRounds != 0) {
        return;
    }
    m.checkNow = false;
    const UINT_T free = free_kb();
    // Low space is reported once, and that check deletes nothing. At 15000 KB free, ABNORMAL is
    // reported; ten rounds later, one step is deleted per round until 102400 KB is free or a step
    // removes nothing.
    if (free < kLowSpaceKb && !m.lowFlag) {
        PR_ERR("sd card free %u KB <= %u KB, report abnormal state.", free, kLowSpaceKb);
        ss_report_sd_status(SD_STATUS_ABNORMAL);
        m.lowFlag = true;
        return;
    }
    if (free > kLowSpaceKb && m.lowFlag) {
        PR_NOTICE("sd card return back to normal capacity state.");
        ss_report_sd_status(SD_STATUS_NORMAL);
        m.lowFlag = false;
    }
    if (free >= kFreeTargetKb) {
        return;
    }
    const DELETE_LEVEL_E r = ravu_ipc_ss_delete_oldest_event();
    if (r == E_DELETE_EVENT || r == E_DELETE_YEAR || r == E_DELETE_MONTH || r == E_DELETE_DAY) {
        m.checkNow = true;
    } else if (r == E_DELETE_FS_ERROR) {
        ss_ls_error_dec(SS_LS_DELETE_ERR, r);
        ravu_ipc_sd_remount();
        if (c.write_mode.load() == SS_WRITE_MODE_ALL) {
            ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL);
        }
        if (++m.fsErrors > kMaxFsErrors) {
            ss_report_sd_status(SD_STATUS_ABNORMAL);
            m.fsErrors = 0;
        }
    }
}

} // namespace

VOID_T ss_disk_monitor_thread(VOID_T)
{
    STREAM_STORAGE_CTL_S& c = ss_ctl();
    PR_NOTICE("SD task begin___");
    Monitor m;
    // Ends on uninit or the stop flag; space is managed only after the recorder is initialised and
    // while the reported state is NORMAL or LACK_SPACE.
    while (c.inited.load() != E_STG_UNINIT && !c.stop_threads.load()) {
        const INT_T state = card_state(m, c);
        if (state != m.reported) {
            apply_state(m, c, state);
        }
        if (c.inited.load() == E_STG_INITED &&
            (m.reported == SD_STATUS_NORMAL || m.reported == SD_STATUS_LACK_SPACE)) {
            manage_space(m, c);
        }
        ++m.round;
        ss_sleep_ms(1000);
    }
    PR_NOTICE("SD task end___");
}
