// Download of an event: every record of every slice handed to the session in
// order, up to the end of the range asked for, then the finished status.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "media/hooks/media_session_hooks.h"
#include "media/stream_storage/ss_playback_internal.h"
#include "media/stream_storage/ss_slice_reader.h"
#include "media/stream_storage/stream_storage.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace
{

constexpr UINT_T kFrameGapMs = 5;
constexpr UINT_T kPausePollMs = 50;

VOID_T clear_fields(PB_THREAD_MGR& m)
{
    m.dlBuff.clear();
    m.dlBuff.shrink_to_fit();
    m.dlFilePath[0] = '\0';
    m.dlEventDir[0] = '\0';
    m.dlEventSize = 0;
    m.curDlSect = {};
    m.curDlState = SS_DL_IDLE;
}

// The 5-ms wait after a record counts from when that record was due, so the
// reads, the hand-over and a late wake-up do not add up over an event; a
// session that was slower than that gets no burst to catch up.
VOID_T wait_gap(UINT64_T* due)
{
    *due += kFrameGapMs;
    const UINT64_T now = ss_pb_now_ms();
    if (*due < now) {
        *due = now;
    }
    const UINT64_T wait = std::min<UINT64_T>(*due - now, kFrameGapMs);
    if (wait > 0) {
        ss_sleep_ms(static_cast<UINT_T>(wait));
    }
}

enum class SliceEnd { NEXT, RANGE_DONE, STOPPED };

// The end second of the range is the phone's last: an event is named to end
// at the second of the frame that closed it, so the frames of that second
// are its own. A frame of a later second is past the range (end 0: none).
bool past_range(const PB_THREAD_MGR& m, const STORAGE_FRAME_HEAD_S& head)
{
    const UINT_T end = m.curDlSect.end_timestamp;
    return end != 0 && head.timestamp >= (static_cast<UINT64_T>(end) + 1) * 1000;
}

// One slice: STOPPED when the session refused a frame or the task was
// stopped, RANGE_DONE at the first frame past the range.
SliceEnd send_slice(UINT_T idx, PB_THREAD_MGR& m, FILE* f, UINT64_T* due)
{
    const long len = fio_size(f);
    fio_seek(f, 0, SEEK_SET);
    for (;;) {
        while (m.curDlState.load() == SS_DL_PAUSE && m.download_task_stat.load()) {
            PR_TRACE("index[%u] cur pause", idx);
            ss_sleep_ms(kPausePollMs);
        }
        if (!m.download_task_stat.load()) {
            return SliceEnd::STOPPED;
        }
        STORAGE_FRAME_HEAD_S head{};
        if (ss_read_head(f, len, &head) != SS_REC_OK) {
            return SliceEnd::NEXT;
        }
        if (past_range(m, head)) {
            PR_DEBUG("index[%u] range end %u reached", idx, m.curDlSect.end_timestamp);
            return SliceEnd::RANGE_DONE;
        }
        const SS_REC_E r = ss_read_data(f, &head, m.dlBuff.data(), static_cast<UINT_T>(m.dlBuff.size()));
        if (r == SS_REC_TOO_BIG) {
            PR_ERR("frame size too big[%u]", head.size);
            return SliceEnd::NEXT;
        }
        if (r != SS_REC_OK) {
            return SliceEnd::NEXT;
        }
        if (ravu_ipc_4_app_download_data(idx, &head, m.dlBuff.data()) != 0) {
            PR_ERR("download data failed, exit task");
            m.download_task_stat = false;
            return SliceEnd::STOPPED;
        }
        wait_gap(due);
    }
}

VOID_T dl_thread(UINT_T idx)
{
    PB_THREAD_MGR& m = ss_pb_mgr(idx);
    PR_DEBUG("__begin");
    PR_DEBUG("max media name[%04d]", m.dlEventSize);
    SliceEnd how = SliceEnd::NEXT;
    UINT64_T due = ss_pb_now_ms();
    for (INT_T i = 0; i < m.dlEventSize && how == SliceEnd::NEXT; ++i) {
        CHAR_T path[SS_PATH_LEN * 2 + 32];
        std::snprintf(path, sizeof(path), "%s/%s/%04d.media", m.dlFilePath, m.dlEventDir, i);
        FILE* f = fio_open(path, "rb", nullptr);
        if (f == nullptr) {
            continue;
        }
        PR_DEBUG("open new file");
        how = send_slice(idx, m, f, &due);
        fio_close(f);
    }
    if (how != SliceEnd::STOPPED && m.download_task_stat.load()) {
        PR_DEBUG("i[%d] pMgr->dlEventSize[%d]", m.dlEventSize, m.dlEventSize);
        PR_NOTICE("send stop to app");
        ravu_ipc_4_app_download_status(idx, 100);
    }
    m.download_task_stat = false;
    // The index is free for the next download without a cancel.
    clear_fields(m);
}

} // namespace

VOID_T ss_dl_cancel(UINT_T idx)
{
    PB_THREAD_MGR& m = ss_pb_mgr(idx);
    m.download_task_stat = false;
    if (m.download_thread.joinable()) {
        m.download_thread.join();
    }
    clear_fields(m);
}

OPERATE_RET ravu_ipc_ss_donwload_pre(UINT_T pb_idx, SS_FILE_TIME_TS_S* sect)
{
    if (sect == nullptr) {
        PR_ERR("input error");
        return -1;
    }
    if (pb_idx >= SS_PB_MAX_NUM) {
        return -2;
    }
    // An end equal to the start asks for the frames of that one second.
    if (sect->end_timestamp != 0 && sect->end_timestamp < sect->start_timestamp) {
        PR_ERR("input error: range [%u %u]", sect->start_timestamp, sect->end_timestamp);
        return -1;
    }
    PB_THREAD_MGR& m = ss_pb_mgr(pb_idx);
    if (m.curDlState.load() != SS_DL_IDLE) {
        PR_ERR("curr pb %u already start[%d].", pb_idx, m.curDlState.load());
        return -2;
    }
    if (m.download_thread.joinable()) {
        m.download_thread.join(); // the last download has ended; its thread is gone
    }
    CHAR_T day[SS_PATH_LEN];
    ss_pb_day_dir(sect->start_timestamp, day, sizeof(day));
    CHAR_T name[SS_EVENT_NAME_LEN + 1];
    INT_T length = 0;
    if (ss_find_event(day, sect->start_timestamp, name, &length) != 0) {
        PR_ERR("cant find file time[%u]", sect->start_timestamp);
        return -1;
    }
    std::snprintf(m.dlFilePath, sizeof(m.dlFilePath), "%s", day);
    std::snprintf(m.dlEventDir, sizeof(m.dlEventDir), "%s", name);
    PR_DEBUG("pb_idx[%u]get fileName[%s]", pb_idx, name);
    if (length == 0) {
        length = ss_open_event_length((std::string(day) + "/" + name).c_str(), sect->start_timestamp);
        PR_DEBUG("get max size = %d", length);
    }
    m.dlEventSize = length;
    m.curDlSect = *sect;
    PR_DEBUG("dlEventSize [%d]", length);
    return 0;
}

OPERATE_RET ravu_ipc_ss_download_set_status(UINT_T pb_idx, SS_DOWNLOAD_STATUS_E status)
{
    if (pb_idx >= SS_PB_MAX_NUM) {
        return -2;
    }
    PB_THREAD_MGR& m = ss_pb_mgr(pb_idx);
    if (!m.valid.load()) {
        PR_ERR("pb index[%u] not init", pb_idx);
        return -2;
    }
    const int cur = m.curDlState.load();
    if (cur == status) {
        PR_ERR("stat already set [%d]", status);
        return -1;
    }
    PR_DEBUG("index[%u] recv cmd[%d]", pb_idx, status);
    switch (status) {
    case SS_DL_START:
        if (m.download_thread.joinable()) {
            m.download_thread.join();
        }
        m.dlBuff.assign(ss_pb_frame_limit(), 0);
        m.download_task_stat = true;
        m.curDlState = SS_DL_START;
        if (m.download_thread.start("ss_dl", SS_DL_STACK, [pb_idx] { dl_thread(pb_idx); }) != OPRT_OK) {
            PR_ERR("task create failed");
            clear_fields(m);
            return -1;
        }
        return 0;
    case SS_DL_STOP:
    case SS_DL_PAUSE:
        m.curDlState = status;
        return 0;
    case SS_DL_RESUME:
        m.curDlState = status;
        if (cur != SS_DL_PAUSE) {
            PR_ERR("index [%u] cur not in pause", pb_idx);
            return -1;
        }
        return 0;
    case SS_DL_CANCLE:
        m.curDlState = status;
        ss_dl_cancel(pb_idx);
        return 0;
    default:
        PR_ERR("not support stat[%d]", status);
        return -1;
    }
}
