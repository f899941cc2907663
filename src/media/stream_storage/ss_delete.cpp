// Oldest-first deletion: base → year → month → day → event, each level taking
// its smallest number above the level's skip mark, so an entry that cannot be
// removed is passed over and the walk goes on.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "media/stream_storage/ss_ctl.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Depth of the walk below the base path; index 0 is the year level.
constexpr int kLevels = 4; // year, month, day, event
// On the fifth failure under one parent, set_mark skips that parent as well.
constexpr int kMaxFailsUnderParent = 4;

// Walk state kept between steps: mark[l] is the number passed over at level l, with only larger
// entries taken and -1 meaning none; fails and failParent count failures at a level under one
// parent.
struct DeleteWalk {
    std::mutex lock;
    std::array<INT64_T, kLevels> mark{};
    std::array<INT_T, kLevels> fails{};
    std::array<INT64_T, kLevels> failParent{};
};

DeleteWalk s_walk;

// The leading number of a name ("2026", "07", "1700000000_0600"), or -1.
INT64_T name_number(const char* name)
{
    // Reads at most 12 leading digits, which must end the name or be followed by '_': "07" gives 7
    // and "1700000000_0600" gives 1700000000, while ".", ".." and "07a" give -1 and are never
    // chosen.
    INT64_T v = 0;
    int digits = 0;
    for (; name[digits] >= '0' && name[digits] <= '9' && digits < 12; ++digits) {
        v = v * 10 + (name[digits] - '0');
    }
    if (digits == 0 || (name[digits] != '\0' && name[digits] != '_')) {
        return -1;
    }
    return v;
}

// Smallest numbered entry of dir above `mark`: 1 with its name, 0 when none, -1
// when dir cannot be opened.
int smallest_entry(const std::string& dir, INT64_T mark, std::string& name, INT64_T& number)
{
    DIR* d = fio_opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    number = -1;
    while (const dirent* e = readdir(d)) {
        const INT64_T n = name_number(e->d_name);
        if (n > mark && (number < 0 || n < number)) {
            number = n;
            name = e->d_name;
        }
    }
    closedir(d);
    return number < 0 ? 0 : 1;
}

// Passes over value at level and clears the deeper marks, so the walk under the next parent starts
// from its smallest entry. The failure count restarts when the parent changes. On the fifth
// failure the parent is marked one level up, so five undeletable events under day 14 make the walk
// skip day 14.
VOID_T set_mark(int level, INT64_T value, INT64_T parent)
{
    s_walk.mark[level] = value;
    for (int l = level + 1; l < kLevels; ++l) {
        s_walk.mark[l] = -1;
    }
    if (level == 0) {
        return;
    }
    if (s_walk.failParent[level] != parent) {
        s_walk.failParent[level] = parent;
        s_walk.fails[level] = 0;
    }
    if (++s_walk.fails[level] > kMaxFailsUnderParent) {
        PR_ERR("Can't remove! Skip dir happend!! deep-name : %d-%lld", level, static_cast<long long>(parent));
        s_walk.fails[level] = 0;
        set_mark(level - 1, parent, -1);
    }
}

const char* const kLevelName[kLevels] = {"year", "month", "day", "event"};

} // namespace

// With every mark at -1, every numbered entry can be chosen again.
VOID_T ss_delete_reset_marks(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_walk.lock);
    s_walk.mark.fill(-1);
    s_walk.fails.fill(0);
    s_walk.failParent.fill(-1);
}

DELETE_LEVEL_E ss_delete_step(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_walk.lock);
    STREAM_STORAGE_CTL_S& c = ss_ctl();
    std::string dir = c.base_path;
    PR_DEBUG("open root dir:%s", dir.c_str());
    INT64_T parent = -1;
    for (int level = 0; level < kLevels; ++level) {
        std::string name;
        INT64_T number = -1;
        const int found = smallest_entry(dir, s_walk.mark[level], name, number);
        // A directory that cannot be opened is passed over by marking its number one level up; at
        // the base path there is nothing to mark.
        if (found < 0) {
            if (level == 0) {
                return E_DELETE_FS_ERROR;
            }
            set_mark(level - 1, parent, -1);
            return E_DELETE_FS_ERROR;
        }
        if (found == 0) {
            if (level == 0) {
                return E_DELETE_NONE;
            }
            PR_DEBUG("remove empty dir %s", dir.c_str());
            // An empty year, month or day directory is removed as this step's work; if removal
            // fails, it is skipped like an unreadable one.
            if (fio_rmdir(dir.c_str()) != 0) {
                set_mark(level - 1, parent, -1);
                return E_DELETE_FS_ERROR;
            }
            ss_fsync_parent(dir.c_str());
            return static_cast<DELETE_LEVEL_E>(level); // year 1, month 2, day 3
        }
        const std::string path = dir + "/" + name;
        if (level < kLevels - 1) {
            PR_DEBUG("open %s sub:%s", kLevelName[level], path.c_str());
            dir = path;
            parent = number;
            continue;
        }
        const INT64_T now = uni_time_get_posix();
        // An event that started within max_event_duration seconds of now may still be written:
        // number 1000, maximum 600 and now 1300 is refused. No mark is set, so the next step finds
        // the same event.
        if (number <= now && now <= number + c.max_event_duration.load()) {
            PR_ERR("current time %lld, delete %s dir, should NOT happend", static_cast<long long>(now),
                   path.c_str());
            return E_DELETE_INVALID;
        }
        if (ss_pb_event_open(name.c_str()) != FALSE) {
            PR_ERR("dir %s is opened for pb, can NOT be deleted now", path.c_str());
            return E_DELETE_INVALID;
        }
        PR_NOTICE("remove dir %s", path.c_str());
        // A failed removal marks this event, so the next step takes the next-oldest one.
        if (ss_remove_event_dir(path.c_str()) == FALSE) {
            set_mark(level, number, parent);
            return E_DELETE_FS_ERROR;
        }
        return E_DELETE_EVENT;
    }
    return E_DELETE_NONE;
}

// Names are collected first and removed after closedir, so the directory is not read while it
// changes. Each file gets up to 10 attempts, 100 microseconds apart, and ENOENT counts as gone; a
// file left behind makes the rmdir fail, which returns FALSE.
BOOL_T ss_remove_event_dir(const CHAR_T* event_dir)
{
    const std::string path(event_dir);
    DIR* d = fio_opendir(path.c_str());
    if (d == nullptr) {
        return FALSE;
    }
    std::vector<std::string> files;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            files.push_back(path + "/" + e->d_name);
        }
    }
    closedir(d);
    for (const std::string& f : files) {
        PR_DEBUG("delete file %s", f.c_str());
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (fio_remove(f.c_str()) == 0 || errno == ENOENT) {
                break;
            }
            ::usleep(100);
        }
    }
    if (fio_rmdir(path.c_str()) != 0) {
        return FALSE;
    }
    ss_fsync_parent(path.c_str());
    return TRUE;
}
