// The recorder's writer: frames collected in RAM, slices cut on I-frames,
// events opened and closed on the card. Every write-out is all or nothing,
// and each created or renamed entry is made durable in its directory.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "base/media_frame.h"
#include "base/time/uni_time.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_durable_note.h"
#include "media/stream_storage/ss_log_seq.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{

// Used only to tell whether the write-out is about to create the slice file.
bool file_exists(const char* path)
{
    struct stat st {
    };
    return ::stat(path, &st) == 0;
}

// Appends the buffer to the current slice. A short write is cut back off, so
// the slice always ends on a whole record, and nothing more goes into that
// slice.
VOID_T write_out(STREAM_STORAGE_CTL_S& c)
{
    // The position is reset before any return, so every path leaves the buffer empty, including
    // when its data is dropped.
    const UINT_T len = c.media_buffer_position;
    c.media_buffer_position = 0;
    if (len == 0 || c.media_file[0] == '\0') {
        return;
    }
    // Once a write has failed, data is dropped until ss_put_frame opens a new slice on the next
    // I-frame.
    if (c.slice_broken) {
        PR_ERR("slice %s damaged, dropping %u bytes", c.media_file, len);
        return;
    }
    PR_DEBUG("write buffer data size %u to file %s", len, c.media_file);
    // Decides later whether the parent directory needs a sync, or whether a failed first write
    // leaves a file that must be removed.
    const bool created = !file_exists(c.media_file);
    INT_T err = 0;
    FILE* f = fio_open(c.media_file, "ab", &err);
    if (f == nullptr) {
        PR_ERR("fail to open %s, errno %d", c.media_file, err);
        ss_ls_error_dec(SS_LS_OPEN_ERR, err);
        return;
    }
    const long before = fio_size(f);
    // When the size is unknown nothing is written; n is then 0, not len, and the failure path
    // runs.
    const UINT_T n = before < 0 ? 0 : fio_write(f, c.media_buffer.data(), len);
    bool emptied = false;
    if (n != len) {
        PR_ERR("fwrite error! ret = %u", n);
        ss_ls_error_dec(SS_LS_WRITE_ERR, static_cast<INT_T>(n));
        // The lost frames are references of those behind them: the slice ends
        // here and the next I-frame opens a new one.
        c.slice_broken = true;
        // Cuts back to the length before this write; emptied is set only when the file had no
        // bytes before it.
        if (before < 0 || fio_ftruncate(f, before) != 0) {
            PR_ERR("slice %s cannot be cut back", c.media_file);
        } else {
            emptied = before == 0;
        }
    }
    // Durable only when every byte was written and synced; after a failure the sync still runs so
    // the cut-back reaches the card.
    bool durable = n == len && fio_fsync(f) == 0;
    if (n != len) {
        fio_fsync(f);
    }
    fio_close(f);
    // A slice this call created but left with no bytes is removed, so no empty slice file remains.
    if (created && emptied) {
        fio_remove(c.media_file);
    } else if (created) {
        durable = ss_fsync_parent(c.media_file) == 0 && durable;
    }
    // Only what reached the card is noted: the repair after a cut keeps no more.
    if (durable) {
        // The note holds the slice number and its length after the write, e.g. 4096 bytes before
        // plus 1000 written gives 5096; the repair cuts the slice back to this length.
        ss_note_add(c.event_dir, c.slice_number, static_cast<UINT_T>(before) + len);
    }
}

// The working buffer is taken when an event opens and given back, wiped,
// when it closes.
VOID_T take_buffer(STREAM_STORAGE_CTL_S& c)
{
    // Allocated only when empty, so a restart reuses the buffer already held.
    if (c.media_buffer.empty()) {
        c.media_buffer.assign(c.media_buffer_size, 0);
    }
    c.media_buffer_position = 0;
}

VOID_T release_buffer(STREAM_STORAGE_CTL_S& c)
{
    // Wiped before it is freed; swapping with an empty vector gives the capacity back.
    std::fill(c.media_buffer.begin(), c.media_buffer.end(), 0);
    std::vector<BYTE_T>().swap(c.media_buffer);
    c.media_buffer_position = 0;
}

VOID_T set_slice(STREAM_STORAGE_CTL_S& c, UINT_T number)
{
    // A path that does not fit marks the slice broken, so write_out drops its data rather than
    // writing to a cut-off name.
    const int n = std::snprintf(c.media_file, sizeof(c.media_file), "%s/%04u.media", c.event_dir, number);
    c.slice_number = number;
    c.slice_broken = n < 0 || n >= static_cast<int>(sizeof(c.media_file));
}

// Begins an event at T ms: 0, or -1 (UNWRITEABLE) when the card cannot take it.
INT_T start_event(STREAM_STORAGE_CTL_S& c, UINT64_T t_ms)
{
    c.event_time_ms = t_ms;
    c.event_time = static_cast<TIME_T>(t_ms / 1000);
    c.slice_time = c.event_time;
    c.media_buffer_position = 0;
    // An empty slice path makes write_out do nothing until set_slice names slice 0.
    c.media_file[0] = '\0';
    PR_DEBUG("new event time %ld", static_cast<long>(c.event_time));
    if (ss_check_writable(c.mount_path) == FALSE) {
        PR_ERR("path_err");
        ss_ls_error_str(SS_LS_PATH_ERR, "path_err");
        ss_set_status(E_STORAGE_UNWRITEABLE);
        return -1;
    }
    CHAR_T day[SS_PATH_LEN];
    ss_day_dir_of(c.base_path, c.event_time, day, sizeof(day));
    // The directory is opened with length "0000", e.g. start 12345 gives "0000012345_0000";
    // stop_event replaces those four digits.
    const int n = std::snprintf(c.event_dir, sizeof(c.event_dir), "%s/%010u_0000", day,
                                static_cast<UINT_T>(c.event_time));
    if (n < 0 || n >= static_cast<int>(sizeof(c.event_dir)) || ss_mkdirs(c.event_dir) != 0) {
        c.event_dir[0] = '\0';
        ss_set_status(E_STORAGE_UNWRITEABLE);
        return -1;
    }
    // No event without its ".info": listing and playback take its type and
    // codec from there.
    if (ss_info_write(c.event_dir, static_cast<UINT_T>(c.event_type.load()),
                      static_cast<UINT_T>(c.media_setting.video_codec[0])) != 0) {
        PR_ERR("event %s not started: its .info cannot be written", c.event_dir);
        ss_ls_error_str(SS_LS_INFO_ERR, "info_err");
        // The directory goes again so that no event exists without its ".info".
        ss_remove_event_dir(c.event_dir);
        c.event_dir[0] = '\0';
        ss_set_status(E_STORAGE_UNWRITEABLE);
        return -1;
    }
    set_slice(c, 0);
    take_buffer(c);
    ss_set_status(E_STORAGE_ONGOING);
    // A missing note does not stop recording; the repair then goes by whole records only.
    if (ss_note_create(c.event_dir) != 0) {
        PR_ERR("event %s has no durable note", c.event_dir);
    }
    return 0;
}

// Closes the event at t s: the buffer goes out and the directory takes its
// length as its name.
INT_T stop_event(STREAM_STORAGE_CTL_S& c, TIME_T t)
{
    // Status becomes STOP first, so ss_put_frame needs a START or RESTART before the next event.
    ss_set_status(E_STORAGE_STOP);
    if (c.event_dir[0] == '\0') {
        return 0;
    }
    // When the card cannot be written, the buffered data is discarded and the directory stays
    // named "_0000", open.
    if (ss_check_writable(c.event_dir) == FALSE) {
        PR_ERR("path_err");
        ss_ls_error_str(SS_LS_PATH_ERR, "path_err");
        c.event_dir[0] = '\0';
        release_buffer(c);
        return -1;
    }
    PR_DEBUG("stop event time %ld", static_cast<long>(t));
    write_out(c);
    release_buffer(c);
    // Length in whole seconds from the event's start; outside 1 to 9999 it cannot fit the
    // four-digit name.
    const long length = static_cast<long>(t - c.event_time);
    if (length <= 0 || length > 9999) {
        // Left open: playback reads its length from its slices.
        PR_ERR("event %s length %ld not recorded", c.event_dir, length);
        ss_ls_error_dec(SS_LS_LENGTH_ERR, static_cast<INT_T>(length));
    } else {
        std::string to(c.event_dir);
        char tail[8];
        std::snprintf(tail, sizeof(tail), "%04ld", length);
        // The trailing "0000" becomes the length, e.g. 42 seconds gives "0042".
        to.replace(to.size() - 4, 4, tail);
        PR_DEBUG("rename event dir %s to %s", c.event_dir, to.c_str());
        if (fio_rename(c.event_dir, to.c_str()) != 0) {
            const int e = errno;
            PR_ERR("rename fail, errno %d", e);
            ss_ls_error_dec(SS_LS_RENAME_ERR, e);
        } else {
            ss_fsync_parent(to.c_str());
            ss_ls_dec(SS_LS_EVENT_CLOSE, static_cast<INT_T>(length));
        }
    }
    // Cleared whether or not the rename worked, so the next frame cannot write into this event.
    c.event_dir[0] = '\0';
    c.media_file[0] = '\0';
    return 0;
}

VOID_T restart_event(STREAM_STORAGE_CTL_S& c, TIME_T t, UINT64_T t_ms)
{
    // When the new event cannot start, status is left UNWRITEABLE, which ss_put_frame checks after
    // each restart.
    stop_event(c, t);
    start_event(c, t_ms);
}

bool in_midnight_window(TIME_T t, UINT_T slice_duration)
{
    POSIX_TM_S tm{};
    uni_local_time_get_custom(t, &tm);
    // True in the first slice_duration seconds after local midnight; ss_put_frame uses
    // day_switched so that one window gives one restart.
    return tm.tm_hour == 0 && tm.tm_min == 0 && static_cast<UINT_T>(tm.tm_sec) <= slice_duration;
}

bool fits(const STREAM_STORAGE_CTL_S& c, UINT_T size)
{
    // Header and data must fit together in the space left in the buffer.
    return c.media_buffer_position + sizeof(STORAGE_FRAME_HEAD_S) + size <= c.media_buffer.size();
}

// The caller must have checked room for header and data; nothing is checked here.
VOID_T ss_append(STREAM_STORAGE_CTL_S& c, UINT_T type, const BYTE_T* data, UINT_T size, UINT64_T pts,
                 UINT64_T ts)
{
    const STORAGE_FRAME_HEAD_S head{type, size, ts, pts};
    std::memcpy(c.media_buffer.data() + c.media_buffer_position, &head, sizeof(head));
    std::memcpy(c.media_buffer.data() + c.media_buffer_position + sizeof(head), data, size);
    c.media_buffer_position += static_cast<UINT_T>(sizeof(head)) + size;
}

} // namespace

VOID_T ss_close_event(TIME_T t)
{
    STREAM_STORAGE_CTL_S& c = ss_ctl();
    std::lock_guard<std::mutex> guard(c.lock);
    stop_event(c, t);
}

// Runs under c.lock, the same lock repair_event takes, so a frame and a repair never touch the
// card together.
OPERATE_RET ss_put_frame(UINT_T type, const BYTE_T* data, UINT_T size, UINT64_T pts, UINT64_T timestamp)
{
    STREAM_STORAGE_CTL_S& c = ss_ctl();
    std::lock_guard<std::mutex> guard(c.lock);
    const TIME_T t = static_cast<TIME_T>(timestamp / 1000);
    const int st = c.status.load();
    // Any open event is closed and the frame dropped, but 0 is still returned.
    if (st == E_STORAGE_READY_TO_STOP || c.write_mode.load() == SS_WRITE_MODE_NONE) {
        stop_event(c, t);
        PR_DEBUG("stat_stop");
        ss_ls_time(SS_LS_STAT_STOP, t);
        return 0;
    }
    if (st == E_STORAGE_RESTART) {
        PR_DEBUG("stat_reset");
        ss_ls_time(SS_LS_STAT_RESET, t);
        restart_event(c, t, timestamp);
    } else if (st == E_STORAGE_START) {
        PR_DEBUG("stat_start");
        ss_ls_time(SS_LS_STAT_START, t);
        start_event(c, timestamp);
    } else if (st != E_STORAGE_ONGOING) {
        return -1;
    }
    // Read again because a start or restart above may have left status UNWRITEABLE.
    if (c.status.load() != E_STORAGE_ONGOING) {
        return -1;
    }
    // A frame larger than the whole buffer could never be stored, so it is dropped while 0 is
    // returned.
    if (size == 0 || size + sizeof(STORAGE_FRAME_HEAD_S) > c.media_buffer.size()) {
        return 0; // nothing to keep, or never fits
    }
    const bool video = type == E_VIDEO_I_FRAME || type == E_VIDEO_PB_FRAME;
    if (video) {
        // In event mode the video frame that reaches event_duration is the last one kept, when it
        // fits; later frames see status STOP and get -1.
        if (c.write_mode.load() == SS_WRITE_MODE_EVENT && t - c.event_time >= c.event_duration.load()) {
            if (fits(c, size)) {
                ss_append(c, type, data, size, pts, timestamp);
            }
            PR_DEBUG("event_timeout");
            ss_ls_time(SS_LS_EVENT_TIMEOUT, t);
            stop_event(c, t);
            return 0;
        }
        if (type == E_VIDEO_I_FRAME) {
            const bool midnight = in_midnight_window(t, c.slice_duration);
            // The check against event_time keeps an event just begun in this same second from
            // being restarted at once.
            if (midnight && !c.day_switched && t != c.event_time) {
                PR_DEBUG("day_switch");
                ss_ls_time(SS_LS_DAY_SWITCH, t);
                c.day_switched = true;
                restart_event(c, t, timestamp);
            } else if (!midnight) {
                c.day_switched = false;
            }
            // Splits only on an I-frame, so each new event begins with one.
            if (c.status.load() == E_STORAGE_ONGOING && t - c.event_time >= c.max_event_duration.load()) {
                PR_DEBUG("event too long, split");
                ss_ls_time(SS_LS_EVENT_SPLIT, t);
                restart_event(c, t, timestamp);
            }
            if (c.status.load() != E_STORAGE_ONGOING) {
                return -1;
            }
            // Slices change only on I-frames, after slice_duration or after a failed write. The
            // number is seconds from the event's start: an event at 1000 with an I-frame at 1030
            // gives "0030.media".
            if (t - c.slice_time >= c.slice_duration || c.slice_broken) {
                if (ss_check_writable(c.event_dir) == FALSE) {
                    ss_set_status(E_STORAGE_UNWRITEABLE);
                    return -1;
                }
                write_out(c);
                const UINT_T number = static_cast<UINT_T>(t - c.event_time);
                PR_DEBUG("new slice time %ld, name %u", static_cast<long>(t), number);
                ss_ls_dec(SS_LS_NEW_SLICE, static_cast<INT_T>(number));
                set_slice(c, number);
                c.slice_time = t;
            }
        }
    }
    // When the buffer is full it goes to the card; if the card cannot be written, the buffered
    // frames are discarded.
    if (!fits(c, size)) {
        if (ss_check_writable(c.event_dir) == FALSE) {
            PR_ERR("clean buffer...");
            c.media_buffer_position = 0;
        } else {
            write_out(c);
        }
    }
    ss_append(c, type, data, size, pts, timestamp);
    return 0;
}
