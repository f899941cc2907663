// Repair of events a power cut left open (still named "_0000"), when the card
// is found: each slice is cut back to what the recorder's note says reached
// the card, slices it never confirmed go, and the event is closed with the
// length of its last whole record, so listing, playback, download and the
// delete walk treat it as any closed event. An event with nothing confirmed
// is removed.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_durable_note.h"
#include "media/stream_storage/ss_log_seq.h"
#include "media/stream_storage/ss_slice_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = fio_opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            out.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return out;
}

// Cuts a slice back to `length` bytes and syncs it; true when it ends there.
bool cut_slice(const std::string& path, long length)
{
    FILE* f = fio_open(path.c_str(), "rb+", nullptr);
    if (f == nullptr) {
        return false;
    }
    const long size = fio_size(f);
    bool ok = size >= 0;
    if (ok && size > length) {
        PR_NOTICE("repair: %s cut from %ld to %ld bytes", path.c_str(), size, length);
        ok = fio_ftruncate(f, length) == 0 && fio_fsync(f) == 0;
    }
    fio_close(f);
    return ok;
}

// Drops what the note does not cover: false on a file error.
bool trim_to_note(const std::string& dir)
{
    UINT_T noted_slice = 0;
    UINT_T noted_length = 0;
    const INT_T found = ss_note_last(dir.c_str(), &noted_slice, &noted_length);
    if (found < 0) {
        return true; // recorded without a note: whole records are all there is to go by
    }
    bool removed = false;
    for (const std::string& name : names_in(dir)) {
        const INT_T n = ss_slice_number(name.c_str());
        if (n < 0) {
            continue;
        }
        const std::string path = dir + "/" + name;
        if (found == 0 || static_cast<UINT_T>(n) > noted_slice) {
            PR_NOTICE("repair: %s never confirmed, removed", path.c_str());
            if (fio_remove(path.c_str()) != 0) {
                return false;
            }
            removed = true;
        } else if (static_cast<UINT_T>(n) == noted_slice &&
                   !cut_slice(path, static_cast<long>(noted_length))) {
            return false;
        }
    }
    return !removed || fio_fsync_dir(dir.c_str()) == 0;
}

// Repairs one event under the recorder's lock, held for this event alone: the
// writer and the interface calls wait for one event's repair at most, never
// for the walk over every day folder.
VOID_T repair_event(STREAM_STORAGE_CTL_S& c, const std::string& day, const std::string& name, UINT_T start)
{
    const std::string dir = day + "/" + name;
    PR_NOTICE("repair: event %s was left open", dir.c_str());
    std::lock_guard<std::mutex> guard(c.lock);
    // Looked at again under the lock: the recorder may have begun it (or
    // closed and renamed it) since the walk listed it.
    struct stat st {
    };
    if (dir == c.event_dir || ss_pb_event_open(name.c_str()) != FALSE || ::stat(dir.c_str(), &st) != 0) {
        return;
    }
    if (!trim_to_note(dir)) {
        PR_ERR("repair: %s cannot be trimmed, left open", dir.c_str());
        return;
    }
    // A ".info" the cut caught before its rename: the event's type is in
    // ".info" when any slice was made, as it is written first.
    fio_remove((dir + "/.info.tmp").c_str());
    const INT_T length = ss_open_event_length(dir.c_str(), start);
    if (length <= 0) {
        PR_NOTICE("repair: %s holds no whole record, removed", dir.c_str());
        if (ss_remove_event_dir(dir.c_str()) == FALSE) {
            PR_ERR("repair: %s cannot be removed", dir.c_str());
        }
        return;
    }
    if (length > 9999) {
        return; // no name holds it: it stays open and is read as such
    }
    char closed[SS_EVENT_NAME_LEN + 1];
    std::snprintf(closed, sizeof(closed), "%010u_%04d", start, length);
    const std::string to = day + "/" + closed;
    if (fio_rename(dir.c_str(), to.c_str()) != 0) {
        const int e = errno;
        PR_ERR("repair: %s cannot be closed as %s, errno %d", dir.c_str(), closed, e);
        ss_ls_error_dec(SS_LS_RENAME_ERR, e);
        return;
    }
    fio_fsync_dir(day.c_str());
    PR_NOTICE("repair: %s closed as %s", dir.c_str(), closed);
}

bool is_number(const std::string& name, UINT_T digits)
{
    return ss_parse_fixed_number(name.c_str(), digits) >= 0;
}

} // namespace

VOID_T ss_repair_open_events(STREAM_STORAGE_CTL_S& c)
{
    std::string base;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        base = c.base_path;
    }
    for (const std::string& y : names_in(base)) {
        if (!is_number(y, 4)) {
            continue;
        }
        for (const std::string& m : names_in(base + "/" + y)) {
            if (!is_number(m, 2)) {
                continue;
            }
            for (const std::string& d : names_in(base + "/" + y + "/" + m)) {
                if (!is_number(d, 2)) {
                    continue;
                }
                const std::string day = base + "/" + y + "/" + m + "/" + d;
                for (const std::string& name : names_in(day)) {
                    UINT_T start = 0;
                    INT_T length = 0;
                    if (ss_parse_event_name(name.c_str(), &start, &length) != 0 || length != 0) {
                        continue;
                    }
                    repair_event(c, day, name, start);
                }
            }
        }
    }
}
