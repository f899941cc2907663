// Month and day queries over the card's date directories.
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "media/stream_storage/ss_playback_internal.h"
#include "media/stream_storage/ss_slice_reader.h"
#include "media/stream_storage/stream_storage.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The latest end time found by the last day query of each playback index; ravu_ipc_ss_pb_start
// takes it as the stop time.
std::atomic<UINT_T> s_last_stop[SS_PB_MAX_NUM];

std::string base_path()
{
    CHAR_T base[SS_PATH_LEN];
    ravu_ipc_ss_get_base_path(base, sizeof(base));
    return base;
}

} // namespace

UINT_T ss_pb_last_stop(UINT_T idx)
{
    // idx must be below SS_PB_MAX_NUM; it is not checked here.
    return s_last_stop[idx].load();
}

OPERATE_RET ravu_ipc_pb_query_by_month(USHORT_T year, USHORT_T month, UINT_T* bitmap)
{
    if (bitmap == nullptr) {
        return -2;
    }
    *bitmap = 0;
    CHAR_T path[SS_PATH_LEN];
    // The month directory is "<base>/<year>/<month>", with at least two digits each.
    std::snprintf(path, sizeof(path), "%s/%02u/%02u", base_path().c_str(), year, month);
    PR_DEBUG("query_bymonth:%s", path);
    DIR* d = fio_opendir(path);
    if (d != nullptr) {
        while (const dirent* e = readdir(d)) {
            // Dot entries, "." and ".." among them, are skipped before parsing.
            if (e->d_name[0] == '.') {
                continue;
            }
            const INT_T day = ss_parse_fixed_number(e->d_name, 2);
            // Only exact two-digit names 01 to 31 count. Day d sets bit d, so bit 0 is never set:
            // days 03 and 17 give 0x20008.
            if (day < 1 || day > 31) {
                PR_DEBUG("find day:%s But Invalid", e->d_name);
                continue;
            }
            *bitmap |= 1u << day;
        }
        closedir(d);
    }
    PR_DEBUG("query_bymonth final:0x%x", *bitmap);
    // A missing month directory is not an error: the result is 0 with an empty bitmap.
    return 0;
}

OPERATE_RET ravu_ipc_pb_query_by_day(UINT_T pb_idx, USHORT_T year, USHORT_T month, UCHAR_T day,
                                     SS_QUERY_DAY_TS_ARR_S** out)
{
    if (pb_idx >= SS_PB_MAX_NUM || out == nullptr) {
        PR_ERR("input pb idx is invalid %u %d", pb_idx, SS_PB_MAX_NUM);
        return -2;
    }
    *out = nullptr;
    CHAR_T path[SS_PATH_LEN];
    std::snprintf(path, sizeof(path), "%s/%02u/%02u/%02u", base_path().c_str(), year, month, day);
    PR_DEBUG("pbIdx[%u]query_byday:%s", pb_idx, path);
    DIR* d = fio_opendir(path);
    if (d == nullptr) {
        PR_ERR("query_byday open fails.remove it. maybe not exist:%s", path);
        // An unopenable day directory is answered with an allocated empty array, not an error, so
        // the caller frees it as usual.
        fio_remove(path);
        auto* empty = static_cast<SS_QUERY_DAY_TS_ARR_S*>(std::calloc(1, sizeof(SS_QUERY_DAY_TS_ARR_S)));
        if (empty == nullptr) {
            return -3;
        }
        *out = empty;
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    PR_DEBUG("find total cnt:%zu", names.size());
    const UINT_T maxPerDay = ravu_ipc_ss_get_max_event_per_day();
    // The count covers every non-dot entry, event or not, and is checked before allocating; too
    // many gives -1 and no array.
    if (names.size() > maxPerDay) {
        PR_ERR("find total cnt:%zu too big [%u]", names.size(), maxPerDay);
        return -1;
    }
    // One allocation holds the header and a slot for every name. Fewer slots may be filled, since
    // names that do not parse or have no length are skipped. The caller frees it with
    // ravu_ipc_pb_query_free_ts_arr.
    auto* arr = static_cast<SS_QUERY_DAY_TS_ARR_S*>(
        std::calloc(1, sizeof(SS_QUERY_DAY_TS_ARR_S) + names.size() * sizeof(SS_FILE_TIME_TS_S)));
    if (arr == nullptr) {
        PR_ERR("find total cnt:%zu. Malloc Fail", names.size());
        return -3;
    }
    UINT_T lastEnd = 0;
    for (const std::string& name : names) {
        UINT_T start = 0;
        INT_T length = 0;
        if (ss_parse_event_name(name.c_str(), &start, &length) != 0) {
            continue;
        }
        const std::string dir = std::string(path) + "/" + name;
        if (length == 0) {
            // Still open, or never closed: up to its last whole record.
            length = ss_open_event_length(dir.c_str(), start);
            // An open event with no readable record is left out of the list.
            if (length == 0) {
                continue;
            }
        }
        SS_EVENT_INFO_S info{};
        ss_info_read(dir.c_str(), &info);
        SS_FILE_TIME_TS_S& e = arr->file_arr[arr->file_count++];
        // The end is start plus length in seconds: start 1000 with length 0060 gives end 1060.
        e = {info.type, start, start + static_cast<UINT_T>(length)};
        PR_DEBUG("startTime[%u] invTime[%d]", start, length);
        lastEnd = e.end_timestamp > lastEnd ? e.end_timestamp : lastEnd;
    }
    // Stored even when no event was listed, which sets it to 0.
    s_last_stop[pb_idx] = lastEnd;
    PR_DEBUG("Get Success. Final Cnt:%u", arr->file_count);
    *out = arr;
    return 0;
}

OPERATE_RET ravu_ipc_pb_query_free_ts_arr(SS_QUERY_DAY_TS_ARR_S* arr)
{
    if (arr == nullptr) {
        PR_ERR("Input Is NULL");
        return -2;
    }
    std::free(arr);
    return 0;
}
