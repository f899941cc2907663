// Playback of recorded events: seek, the playback thread with its pacing,
// chained continuous events, pause, resume and mute.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "media/hooks/media_session_hooks.h"
#include "media/ipc_media_info.h"
#include "media/ring/ring_buffer.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_playback_internal.h"
#include "media/stream_storage/ss_slice_reader.h"
#include "platform/mono_clock.h"

#include <array>
#include <cstring>
#include <string>

namespace
{

// Frame buffer size used when the ring buffer reports no positive maximum.
constexpr UINT_T kPlaybackMaxFrame = 307200;
// How many consecutive slice numbers one search tries before giving up.
constexpr UINT_T kSliceSearch = 15;
// How many consecutive frames of unknown type are tolerated before the playback finishes.
constexpr UINT_T kMaxBadFrames = 500;
// Longest length, in seconds, accepted for an event reached by chaining.
constexpr UINT_T kMaxChainedLength = 3600;

// One manager per playback index, shared with download through ss_pb_mgr.
std::array<PB_THREAD_MGR, SS_PB_MAX_NUM> s_mgr;
std::atomic<SS_PB_CLOCK_CB> s_clock{nullptr};

// The delete walk's view of what playbacks hold open.
std::mutex s_registry_lock;
// The event name each playback index holds open, empty when none. It is written by
// ss_pb_registry_set and read by ss_pb_event_open, both under s_registry_lock.
std::array<std::array<CHAR_T, SS_EVENT_NAME_LEN + 1>, SS_PB_MAX_NUM> s_registry{};

bool bad_idx(UINT_T idx)
{
    if (idx >= SS_PB_MAX_NUM) {
        PR_ERR("input pb idx is invalid %u %d", idx, SS_PB_MAX_NUM);
        return true;
    }
    return false;
}

std::string event_path(const PB_THREAD_MGR& m)
{
    // The current event's directory: the day path plus the event name.
    return std::string(m.curFilePath) + "/" + m.curEventDir;
}

VOID_T close_files(UINT_T idx, PB_THREAD_MGR& m)
{
    if (m.pCurPbFile != nullptr) {
        fio_close(m.pCurPbFile);
        m.pCurPbFile = nullptr;
    }
    (void)idx;
}

VOID_T clear_event(UINT_T idx, PB_THREAD_MGR& m)
{
    close_files(idx, m);
    m.curEventDir[0] = '\0';
    // Emptying the registry entry drops this index's hold on the event in the delete walk's view.
    ss_pb_registry_set(idx, "");
}

bool open_slice(UINT_T idx, PB_THREAD_MGR& m, INT_T n)
{
    CHAR_T path[SS_PATH_LEN + 32];
    std::snprintf(path, sizeof(path), "%s/%04d.media", event_path(m).c_str(), n);
    FILE* f = fio_open(path, "rb", nullptr);
    // A failed open leaves the current file open and unchanged; only success replaces it.
    if (f == nullptr) {
        return false;
    }
    close_files(idx, m);
    m.pCurPbFile = f;
    m.curFileLen = fio_size(f);
    fio_seek(f, 0, SEEK_SET);
    // curPbTimeValue is the slice number now open; the next-file search and resume both start from
    // it.
    m.curPbTimeValue = n;
    m.curPbFileSeek = 0;
    // Each successful open records the event in the registry.
    ss_pb_registry_set(idx, m.curEventDir);
    return true;
}

// The first readable slice among n to n + 14.
bool open_slice_from(UINT_T idx, PB_THREAD_MGR& m, INT_T n)
{
    // With n 21 this tries 0021.media to 0035.media and stops at the first that opens.
    for (UINT_T k = 0; k < kSliceSearch; ++k) {
        if (open_slice(idx, m, n + static_cast<INT_T>(k))) {
            PR_DEBUG("open new file");
            return true;
        }
    }
    return false;
}

INT_T event_length(const std::string& dir, INT_T named)
{
    UINT_T start = 0;
    const size_t cut = dir.rfind('/');
    // The start is parsed from the last path component; a name that does not parse leaves start 0.
    ss_parse_event_name(dir.c_str() + (cut == std::string::npos ? 0 : cut + 1), &start, nullptr);
    // A named length is used as is; 0 means the event is still open, and its length is taken from
    // its records.
    return named != 0 ? named : ss_open_event_length(dir.c_str(), start);
}

// Next slice, else the next event of a continuous chain: 0, or -1 at the
// chain's end.
INT_T move_to_next_file(UINT_T idx, PB_THREAD_MGR& m, INT_T n)
{
    if (open_slice_from(idx, m, n)) {
        return 0;
    }
    // Slices are missing well before the event's length, so every number up to the highest slice
    // present is tried before leaving this event.
    if (n + static_cast<INT_T>(kSliceSearch) < m.curFileTimeSize) {
        PR_ERR("unnormel curPath[%s] curEvent[%s] curPbTimeValue[%d] curFileTimeSize[%d]", m.curFilePath,
               m.curEventDir, m.curPbTimeValue, m.curFileTimeSize);
        const INT_T top = ss_max_slice_number(event_path(m).c_str());
        for (INT_T k = n + static_cast<INT_T>(kSliceSearch); k <= top; ++k) {
            if (open_slice(idx, m, k)) {
                PR_DEBUG("file[%s] index[%d] open success", m.curEventDir, k);
                return 0;
            }
        }
    }
    UINT_T start = 0;
    ss_parse_event_name(m.curEventDir, &start, nullptr);
    // Continuous events meet end to start: event 1000 with length 60 leads to the event named to
    // start at 1060, looked up in that second's day directory.
    const UINT_T key = start + static_cast<UINT_T>(m.curFileTimeSize);
    PR_DEBUG("searchKey = %u", key);
    CHAR_T day[SS_PATH_LEN];
    ss_pb_day_dir(key, day, sizeof(day));
    CHAR_T name[SS_EVENT_NAME_LEN + 1];
    INT_T length = 0;
    if (ss_find_event(day, key, name, &length) != 0) {
        PR_DEBUG("cant find file time[%u]", key);
        return -1;
    }
    const std::string dir = std::string(day) + "/" + name;
    length = event_length(dir, length);
    // A chained event with no length, or one longer than kMaxChainedLength, ends the chain.
    if (length <= 0 || length > static_cast<INT_T>(kMaxChainedLength)) {
        PR_ERR("curFileTimeSize[%d]  error", length);
        return -1;
    }
    PR_DEBUG("get fileName[%s]", name);
    // The old slice is closed before the path fields change.
    close_files(idx, m);
    std::snprintf(m.curFilePath, sizeof(m.curFilePath), "%s", day);
    std::memcpy(m.curEventDir, name, sizeof(m.curEventDir));
    m.curFileTimeSize = length;
    SS_EVENT_INFO_S info{};
    ss_info_read(dir.c_str(), &info);
    // The codec is read from the new event's .info, so H.265 marking follows each event.
    m.video_codec = info.codec;
    // If slice 0 does not open, -1 is returned and the caller ends the fragment.
    if (!open_slice(idx, m, 0)) {
        PR_ERR("file [%s/0000.media] open failed", dir.c_str());
        return -1;
    }
    // The new event's times replace file_info, so a later fragment end reports this event.
    m.file_info = {info.type, key, key + static_cast<UINT_T>(length)};
    PR_DEBUG("next fragment info [%u-%u]", m.file_info.start_timestamp, m.file_info.end_timestamp);
    return 0;
}

// The chain is exhausted: the session learns the fragment has ended.
VOID_T end_fragment(UINT_T idx, PB_THREAD_MGR& m)
{
    PLAYBACK_TIME_S t{m.file_info.start_timestamp, m.file_info.end_timestamp};
    // The stored file_info times are reported. file_info stays set, and with no file open the
    // thread then waits until a seek opens an event.
    ravu_ipc_playback_send_fragment_end(idx, &t);
    clear_event(idx, m);
}

VOID_T finish(UINT_T idx, PB_THREAD_MGR& m)
{
    // Unlike end_fragment, file_info is reset and the owner's event callback gets SS_PB_FINISH.
    clear_event(idx, m);
    m.file_info = {};
    if (m.event_cb != nullptr) {
        m.event_cb(idx, SS_PB_FINISH, nullptr);
    }
}

// Wait sleeps a second, Next reads again at once, and Send hands the frame over.
enum class Step { Wait, Next, Send };

// Reads the next frame under the playback's mutex.
Step read_frame(UINT_T idx, PB_THREAD_MGR& m, STORAGE_FRAME_HEAD_S& head, bool& skipToI)
{
    // Holding pb_mutex keeps seek, pause and resume from changing the file during one read.
    std::lock_guard<std::mutex> guard(m.pb_mutex);
    if (m.pause_status) {
        PR_TRACE("PB Pause %u", idx);
        return Step::Wait;
    }
    if (m.pCurPbFile == nullptr) {
        PR_TRACE("PB[%u] Video File NOT OPEN", idx);
        return Step::Wait;
    }
    if (ss_read_head(m.pCurPbFile, m.curFileLen, &head) != SS_REC_OK) {
        PR_DEBUG("video cfg read failed. maybe reach the end");
        // No whole head is left, so playback moves to the next slice number, then to the chained
        // event; at the chain's end the fragment ends.
        if (move_to_next_file(idx, m, m.curPbTimeValue + 1) != 0) {
            end_fragment(idx, m);
        }
        return Step::Next;
    }
    const UINT_T limit = ss_pb_frame_limit();
    if (head.size > limit || head.size > m.pSendBuff.size()) {
        PR_ERR("pb[%u] frame size too big[%u], max frame size[%u] sendbBuf size[%zu], should skip", idx,
               head.size, limit, m.pSendBuff.size());
        fio_seek(m.pCurPbFile, static_cast<long>(head.size), SEEK_CUR);
        skipToI = true;
        return Step::Next;
    }
    if (skipToI && head.type != E_VIDEO_I_FRAME) {
        PR_DEBUG("pb[%u] skip_to_I_frame, skip frame type[%u]", idx, head.type);
        fio_seek(m.pCurPbFile, static_cast<long>(head.size), SEEK_CUR);
        return Step::Next;
    }
    skipToI = false;
    if (ss_read_data(m.pCurPbFile, &head, m.pSendBuff.data(), static_cast<UINT_T>(m.pSendBuff.size())) !=
        SS_REC_OK) {
        PR_DEBUG("video raw read failed len[%u]", head.size);
        if (move_to_next_file(idx, m, m.curPbTimeValue) != 0) {
            end_fragment(idx, m);
        }
        return Step::Next;
    }
    // The stop second's frames are still the event's (it is named to end at
    // the second of the frame that closed it): the first frame of a later
    // second ends the playback unplayed.
    if (head.timestamp >= (static_cast<UINT64_T>(m.curPbStopTime) + 1) * 1000) {
        // With stop time 1000, a frame at 1000999 ms plays, and one at 1001000 ms ends up here.
        PR_DEBUG("play over time1[%llu] time2[%u]", static_cast<unsigned long long>(head.timestamp),
                 m.curPbStopTime);
        finish(idx, m);
        return Step::Next;
    }
    return Step::Send;
}

VOID_T pb_thread(UINT_T idx)
{
    PB_THREAD_MGR& m = s_mgr[idx];
    PR_NOTICE("pb:%u video task start", idx);
    bool first = true;
    bool skipToI = false;
    UINT64_T lastTs = 0;
    UINT64_T lastSendMs = 0;
    UINT64_T lastSendTook = 0;
    UINT_T bad = 0;
    UINT_T videoCnt = 0;
    UINT_T audioCnt = 0;
    // The loop runs while video_stat is 1; ravu_ipc_ss_pb_stop sets it to 2 to end it.
    while (m.video_stat.load() == 1) {
        STORAGE_FRAME_HEAD_S head{};
        const Step step = read_frame(idx, m, head, skipToI);
        // Paused or no file open: poll once a second.
        if (step == Step::Wait) {
            ss_sleep_ms(1000);
            continue;
        }
        if (step == Step::Next) {
            continue;
        }
        if (!first) {
            // Sleeps only for gaps the hand-over did not already use up.
            const UINT_T wait = static_cast<UINT_T>(head.timestamp - lastTs - lastSendTook - 8);
            // Frames 40 ms apart with a 5 ms hand-over sleep 27 ms. When the hand-over overran the
            // gap, the unsigned value wraps past 100. A gap over 108 ms also exceeds 100. In both
            // cases there is no sleep.
            if (wait <= 100) {
                ss_sleep_ms(wait);
            }
        }
        first = false;
        const UINT64_T sendAt = ss_pb_now_ms();
        MEDIA_FRAME_S frame{static_cast<MEDIA_FRAME_TYPE_E>(head.type), m.pSendBuff.data(), head.size,
                            head.pts, head.timestamp};
        if (head.type == E_VIDEO_I_FRAME || head.type == E_VIDEO_PB_FRAME) {
            // H.265 video is sent as its stored type plus E_FRAME_H265_MARK; other codecs keep the
            // stored type.
            if (m.video_codec == RAVU_CODEC_VIDEO_H265) {
                frame.type = static_cast<MEDIA_FRAME_TYPE_E>(head.type + E_FRAME_H265_MARK);
            }
            if (m.video_cb != nullptr) {
                m.video_cb(idx, &frame);
            }
            bad = 0;
            if (++videoCnt % 200 == 0) {
                PR_DEBUG("PB send videoCnt = %u audioCnt = %u", videoCnt, audioCnt);
            }
        } else if (head.type == E_AUDIO_FRAME) {
            // Muted audio is still read and counted, just not handed over.
            if (m.mute_status.load() == 0 && m.audio_cb != nullptr) {
                m.audio_cb(idx, &frame);
            }
            ++audioCnt;
            bad = 0;
        } else {
            PR_ERR("not support type = %u", head.type);
            // The count resets on every video or audio frame, so only a run of 500 unknown frames
            // stops playback.
            if (++bad >= kMaxBadFrames) {
                PR_ERR("error num = %u,exit", bad);
                // finish changes the event state, so it takes pb_mutex as read_frame does.
                std::lock_guard<std::mutex> guard(m.pb_mutex);
                finish(idx, m);
                break;
            }
        }
        const UINT64_T after = ss_pb_now_ms();
        // The time of this hand-over is subtracted from the next wait.
        lastSendTook = after - sendAt;
        lastSendMs = after;
        lastTs = head.timestamp;
    }
    (void)lastSendMs;
    PR_NOTICE("pb:%u video quit while", idx);
    // On exit the open slice and the registry entry are released under the mutex.
    std::lock_guard<std::mutex> guard(m.pb_mutex);
    clear_event(idx, m);
}

} // namespace

PB_THREAD_MGR& ss_pb_mgr(UINT_T idx)
{
    // idx is not checked here.
    return s_mgr[idx];
}

UINT_T ss_pb_frame_limit(VOID_T)
{
    const INT_T n = ravu_ipc_ring_buffer_get_max_frame_size();
    // A ring buffer maximum of 0 or less gives kPlaybackMaxFrame.
    return n > 0 ? static_cast<UINT_T>(n) : kPlaybackMaxFrame;
}

VOID_T ss_pb_day_dir(TIME_T t, CHAR_T* out, UINT_T cap)
{
    CHAR_T base[SS_PATH_LEN];
    ravu_ipc_ss_get_base_path(base, sizeof(base));
    ss_day_dir_of(base, t, out, cap);
}

VOID_T ss_pb_registry_set(UINT_T idx, const CHAR_T* event_name)
{
    std::lock_guard<std::mutex> guard(s_registry_lock);
    // snprintf truncates to SS_EVENT_NAME_LEN characters; an empty name clears the entry.
    std::snprintf(s_registry[idx].data(), s_registry[idx].size(), "%s", event_name);
}

BOOL_T ss_pb_event_open(const CHAR_T* event_name)
{
    std::lock_guard<std::mutex> guard(s_registry_lock);
    for (const auto& name : s_registry) {
        // Empty entries are skipped, so they never match.
        if (name[0] != '\0' && std::strcmp(name.data(), event_name) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

UINT64_T ss_pb_now_ms(VOID_T)
{
    const SS_PB_CLOCK_CB cb = s_clock.load();
    // A set hook replaces the monotonic clock for all playback pacing and download waits.
    return cb != nullptr ? cb() : plat_monotonic_ms();
}

VOID_T ravu_ipc_ss_pb_set_clock_hook(SS_PB_CLOCK_CB now)
{
    // nullptr brings back the platform monotonic clock.
    s_clock = now;
}

OPERATE_RET ravu_ipc_ss_pb_start(UINT_T pb_idx, SS_PB_EVENT_CB event_cb, SS_PB_GET_MEDIA_CB video_cb,
                                 SS_PB_GET_MEDIA_CB audio_cb)
{
    if (bad_idx(pb_idx)) {
        return -2;
    }
    PR_NOTICE("start pb:%u", pb_idx);
    PB_THREAD_MGR& m = s_mgr[pb_idx];
    // A running playback keeps its callbacks and buffer; only the stop time is refreshed from the
    // last day query, and the pause is lifted.
    if (m.valid.load()) {
        PR_DEBUG("pb[%u] already start", pb_idx);
        std::lock_guard<std::mutex> guard(m.pb_mutex);
        m.curPbStopTime = ss_pb_last_stop(pb_idx);
        m.pause_status = false;
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m.pb_mutex);
        m.event_cb = event_cb;
        m.video_cb = video_cb;
        m.audio_cb = audio_cb;
        // The send buffer is sized once here from the frame limit; read_frame skips frames that do
        // not fit it.
        m.pSendBuff.assign(ss_pb_frame_limit(), 0);
        m.curPbStopTime = ss_pb_last_stop(pb_idx);
        m.pause_status = false;
        m.mute_status = 0;
        m.file_info = {};
        // Codec 2 matches the default that ss_info_parse gives an event without .info.
        m.video_codec = 2;
    }
    // valid and video_stat are set before the thread starts, because its loop runs only while
    // video_stat is 1.
    m.valid = true;
    m.video_stat = 1;
    const OPERATE_RET rc = m.video_thread.start("ss_pb", SS_PB_STACK, [pb_idx] { pb_thread(pb_idx); });
    if (rc != OPRT_OK) {
        PR_ERR("Create PB Video Thread Fail. %d %u", rc, pb_idx);
        // valid is cleared, so later calls treat the index as not started.
        m.valid = false;
        return -1;
    }
    PR_NOTICE("start pb:%u success", pb_idx);
    return 0;
}

OPERATE_RET ravu_ipc_ss_pb_seek(UINT_T pb_idx, SS_FILE_TIME_TS_S* file, UINT_T play_time)
{
    if (bad_idx(pb_idx)) {
        return -2;
    }
    if (file == nullptr) {
        PR_ERR("null input");
        return -2;
    }
    PB_THREAD_MGR& m = s_mgr[pb_idx];
    if (!m.valid.load()) {
        return -2;
    }
    // play_time must lie within the event's range, both ends included.
    if (play_time < file->start_timestamp || play_time > file->end_timestamp) {
        PR_ERR("seek pb:%u to %u [%u %u] param error", pb_idx, play_time, file->start_timestamp,
               file->end_timestamp);
        return -1;
    }
    PR_NOTICE("seek pb:%u to %u [%u %u]", pb_idx, play_time, file->start_timestamp, file->end_timestamp);
    std::lock_guard<std::mutex> guard(m.pb_mutex);
    // The event is looked up again only when the range differs from the one last seeked or no
    // event is open; otherwise the current path and length are reused.
    if (std::memcmp(file, &m.file_info, sizeof(*file)) != 0 || m.curEventDir[0] == '\0') {
        PR_DEBUG("seek to anothere file.");
        clear_event(pb_idx, m);
        CHAR_T day[SS_PATH_LEN];
        ss_pb_day_dir(file->start_timestamp, day, sizeof(day));
        CHAR_T name[SS_EVENT_NAME_LEN + 1];
        INT_T length = 0;
        if (ss_find_event(day, file->start_timestamp, name, &length) != 0) {
            PR_ERR("cant find file time[%u]", file->start_timestamp);
            return -1;
        }
        const std::string dir = std::string(day) + "/" + name;
        // A named length above the longest event plus one slice is rejected; an open event's
        // length 0 passes and is measured afterwards.
        const UINT_T limit = ravu_ipc_ss_get_max_event_duration() + ravu_ipc_ss_get_slice_duration();
        if (length > static_cast<INT_T>(limit)) {
            PR_ERR("pb_idx[%u]curFileTimeSize[%d]  error", pb_idx, length);
            return -1;
        }
        std::snprintf(m.curFilePath, sizeof(m.curFilePath), "%s", day);
        std::memcpy(m.curEventDir, name, sizeof(m.curEventDir));
        m.curFileTimeSize = event_length(dir, length);
        SS_EVENT_INFO_S info{};
        ss_info_read(dir.c_str(), &info);
        m.video_codec = info.codec;
        PR_DEBUG("pb_idx[%u]get eventtime = %d", pb_idx, m.curFileTimeSize);
    }
    const UINT_T offset = play_time - file->start_timestamp;
    // The search starts 9 below the offset and spans kSliceSearch numbers: offset 30 starts at
    // slice 21, and offset 5 starts at slice 0.
    const INT_T from = offset <= 9 ? 0 : static_cast<INT_T>(offset - 9);
    if (!open_slice_from(pb_idx, m, from)) {
        PR_ERR("pb_idx[%u]no suit file", pb_idx);
        clear_event(pb_idx, m);
        return -1;
    }
    long at = 0;
    // On failure the event is closed, so the thread waits for the next seek.
    if (ss_seek_in_slice(m.pCurPbFile, play_time, &at) != 0) {
        PR_ERR("__ss_pb_seek_file failed [%d] time[%u]", -1, play_time);
        clear_event(pb_idx, m);
        return -1;
    }
    m.curPbFileSeek = at;
    // file_info keeps the seeked range for the next seek's comparison and for the fragment end.
    m.file_info = *file;
    PR_NOTICE("pb_idx[%u]seek success", pb_idx);
    return 0;
}

OPERATE_RET ravu_ipc_ss_pb_set_status(UINT_T pb_idx, SS_PB_STATUS_E status)
{
    if (bad_idx(pb_idx)) {
        return -2;
    }
    PB_THREAD_MGR& m = s_mgr[pb_idx];
    if (!m.valid.load()) {
        PR_ERR("curr pb %u not inited.", pb_idx);
        return -2;
    }
    PR_DEBUG("set status pb:%u %d", pb_idx, status);
    std::lock_guard<std::mutex> guard(m.pb_mutex);
    switch (status) {
    case SS_PB_MUTE:
        m.mute_status = 1;
        break;
    case SS_PB_UN_MUTE:
        m.mute_status = 0;
        break;
    case SS_PB_PAUSE:
        m.pause_status = true;
        if (m.pCurPbFile != nullptr) {
            // The read position is kept so that resume can return to it.
            m.curPbFileSeek = std::ftell(m.pCurPbFile);
        }
        PR_DEBUG("curPbFileSeek[%ld]", m.curPbFileSeek);
        // The slice is closed while paused, but the registry still names the event, so the delete
        // walk still sees it held.
        close_files(pb_idx, m);
        break;
    case SS_PB_RESUME: {
        m.pause_status = false;
        // Without a current event, resume only lifts the pause.
        if (m.curEventDir[0] == '\0') {
            break;
        }
        const long keep = m.curPbFileSeek;
        // Reopening the last slice resets its position to 0, and the seek below moves it back to
        // the kept position.
        if (!open_slice(pb_idx, m, m.curPbTimeValue)) {
            PR_ERR("pb file[%s] open failed", m.curEventDir);
            break;
        }
        PR_DEBUG("abs file[%s] seek[%ld]", m.curEventDir, keep);
        if (fio_seek(m.pCurPbFile, keep, SEEK_SET) != 0) {
            PR_ERR("pb file[%s] fseek failed", m.curEventDir);
            // If the seek fails, the file is closed and the thread waits, as it does with no file.
            close_files(pb_idx, m);
        }
        m.curPbFileSeek = keep;
        break;
    }
    default:
        // Unknown statuses are logged but still return 0.
        PR_ERR("pb:%u status err %d", pb_idx, status);
        break;
    }
    return 0;
}

OPERATE_RET ravu_ipc_ss_pb_stop(UINT_T pb_idx)
{
    if (bad_idx(pb_idx)) {
        return -2;
    }
    PB_THREAD_MGR& m = s_mgr[pb_idx];
    // valid is cleared first, so set_status and seek refuse the index while it stops.
    m.valid = false;
    if (m.video_thread.joinable()) {
        PR_DEBUG("curr video thread not null. delete pb:%u", pb_idx);
        // Any value but 1 ends the thread loop; join waits until the thread has released the
        // event.
        m.video_stat = 2;
        m.video_thread.join();
        PR_DEBUG("video task stop over");
    }
    // Stopping a playback also ends the download on the same index.
    ss_dl_cancel(pb_idx);
    {
        std::lock_guard<std::mutex> guard(m.pb_mutex);
        clear_event(pb_idx, m);
        m.pSendBuff.clear();
        m.file_info = {};
        m.pause_status = false;
    }
    // video_stat goes back to 0 only after everything is released.
    m.video_stat = 0;
    PR_NOTICE("stop pb:%u", pb_idx);
    return 0;
}

OPERATE_RET ravu_ipc_ss_pb_stop_all(VOID_T)
{
    PR_NOTICE("stop all pb videos");
    for (UINT_T i = 0; i < SS_PB_MAX_NUM; ++i) {
        ravu_ipc_ss_pb_stop(i);
    }
    return 0;
}
