/*
 * Builds and parses the names of the card layout and reads and writes an event's ".info" JSON. The
 * parsers accept only exact fixed-width decimal names and return -1 for anything else. The day
 * look-up and the slice scan walk a directory with readdir and use those parsers to pick entries.
 * The writers sync what they create: ss_info_write renames a synced temporary file, and ss_mkdirs
 * syncs the parent of each directory it makes and logs a failed mkdir into the log sequence.
 */
#include "media/stream_storage/ss_layout.h"

#include "media/stream_storage/ss_log_seq.h"

#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/time/uni_time.h"

#include <cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{

bool all_digits(const CHAR_T* p, UINT_T n)
{
    for (UINT_T i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
    }
    return true;
}

// Only called on strings that all_digits accepted, with at most 9 digits, so the value fits.
UINT_T number_of(const CHAR_T* p, UINT_T n)
{
    UINT_T v = 0;
    for (UINT_T i = 0; i < n; ++i) {
        v = v * 10 + static_cast<UINT_T>(p[i] - '0');
    }
    return v;
}

UINT_T json_uint(const cJSON* root, const char* key, UINT_T fallback)
{
    UINT_T v = 0;
    // When json_int_as reports failure for the item, the fallback is used instead.
    return json_int_as<UINT_T>(cJSON_GetObjectItemCaseSensitive(root, key), 0, UINT32_MAX, &v) ? v : fallback;
}

} // namespace

INT_T ss_slice_number(const CHAR_T* name)
{
    // Exactly "NNNN.media": "0012.media" gives 12, while "12.media" or "0012.mp4" give -1.
    if (std::strlen(name) != 10 || std::strcmp(name + 4, ".media") != 0 || !all_digits(name, 4)) {
        return -1;
    }
    return static_cast<INT_T>(number_of(name, 4));
}

INT_T ss_parse_event_name(const CHAR_T* name, UINT_T* start, INT_T* length)
{
    if (name == nullptr || std::strlen(name) != SS_EVENT_NAME_LEN || name[10] != '_' ||
        !all_digits(name, 10) || !all_digits(name + 11, 4)) {
        return -1;
    }
    // The 10 digits are summed in 64 bits because they can reach 9999999999, beyond 32 bits; such
    // a start is rejected.
    UINT64_T v = 0;
    for (int i = 0; i < 10; ++i) {
        v = v * 10 + static_cast<UINT64_T>(name[i] - '0');
    }
    if (v > 0xFFFFFFFFull) {
        return -1;
    }
    if (start != nullptr) {
        *start = static_cast<UINT_T>(v);
    }
    if (length != nullptr) {
        *length = static_cast<INT_T>(number_of(name + 11, 4));
    }
    return 0;
}

INT_T ss_parse_fixed_number(const CHAR_T* name, UINT_T digits)
{
    // The digit bound keeps the value within INT_T; "07" with digits 2 gives 7, "7" gives -1.
    if (name == nullptr || std::strlen(name) != digits || digits > 9 || !all_digits(name, digits)) {
        return -1;
    }
    return static_cast<INT_T>(number_of(name, digits));
}

INT_T ss_info_parse(const CHAR_T* text, UINT_T len, SS_EVENT_INFO_S* info)
{
    // Defaults are set before any check, so every failure path leaves type 0, version 1, codec 2,
    // and any key missing from valid JSON keeps its default.
    info->type = 0;
    info->version = 1;
    info->codec = 2;
    if (text == nullptr || len == 0) {
        return -1;
    }
    cJSON* root = cJSON_ParseWithLength(text, len);
    if (root == nullptr || !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return -1;
    }
    info->type = json_uint(root, "eventType", 0);
    info->version = json_uint(root, "version", 1);
    info->codec = json_uint(root, "codec", 2);
    cJSON_Delete(root);
    return 0;
}

VOID_T ss_info_read(const CHAR_T* event_dir, SS_EVENT_INFO_S* info)
{
    const std::string path = std::string(event_dir) + "/.info";
    std::string text;
    FILE* f = fio_open(path.c_str(), "rb", nullptr);
    if (f != nullptr) {
        char buf[256];
        // Only the first 256 bytes are read; a missing or empty file leaves the text empty, which
        // ss_info_parse turns into the defaults.
        const INT_T n = fio_read(f, buf, sizeof(buf));
        if (n > 0) {
            text.assign(buf, static_cast<size_t>(n));
        }
        fio_close(f);
    }
    ss_info_parse(text.data(), static_cast<UINT_T>(text.size()), info);
}

OPERATE_RET ss_info_write(const CHAR_T* event_dir, UINT_T type, UINT_T codec)
{
    PR_DEBUG("type[%u] version[%d]", type, 1);
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        PR_ERR("create cJSON failed");
        return -1;
    }
    // All three keys that ss_info_parse reads back are written.
    cJSON_AddNumberToObject(root, "version", 1);
    cJSON_AddNumberToObject(root, "eventType", type);
    cJSON_AddNumberToObject(root, "codec", codec);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr) {
        PR_ERR("create cJSON failed");
        return -1;
    }
    PR_DEBUG("cjsonStr [%s]", text);
    const std::string path = std::string(event_dir) + "/.info";
    const std::string tmp = path + ".tmp";
    OPERATE_RET rc = -1;
    FILE* f = fio_open(tmp.c_str(), "wb+", nullptr);
    if (f == nullptr) {
        PR_ERR("info %s open failed", tmp.c_str());
    } else {
        const UINT_T len = static_cast<UINT_T>(std::strlen(text));
        // The text is synced before the rename, so the final name is only given to synced data.
        const bool ok = fio_write(f, text, len) == len && fio_fsync(f) == 0;
        fio_close(f);
        // Success rests on the write, the sync and the rename; on any failure the temporary file
        // is removed and an existing .info stays as it was.
        if (ok && fio_rename(tmp.c_str(), path.c_str()) == 0) {
            fio_fsync_dir(event_dir);
            rc = 0;
        } else {
            PR_ERR("info %s write failed", path.c_str());
            fio_remove(tmp.c_str());
        }
    }
    cJSON_free(text);
    return rc;
}

INT_T ss_max_slice_number(const CHAR_T* event_dir)
{
    DIR* d = fio_opendir(event_dir);
    if (d == nullptr) {
        return 0;
    }
    // Starting from 0, non-slice names (-1) never win, so an empty directory and one holding only
    // 0000.media both give 0.
    INT_T best = 0;
    while (const dirent* e = readdir(d)) {
        const INT_T n = ss_slice_number(e->d_name);
        best = n > best ? n : best;
    }
    closedir(d);
    return best;
}

INT_T ss_find_event(const CHAR_T* day_dir, UINT_T start, CHAR_T* name, INT_T* length)
{
    DIR* d = fio_opendir(day_dir);
    if (d == nullptr) {
        return -1;
    }
    INT_T rc = -1;
    // The first entry in readdir order whose parsed start equals start is taken; names that do not
    // parse, dot entries among them, are skipped.
    while (const dirent* e = readdir(d)) {
        UINT_T s = 0;
        INT_T len = 0;
        if (ss_parse_event_name(e->d_name, &s, &len) == 0 && s == start) {
            // Copies the 15 characters and the terminator; a parsed name is exactly that long.
            std::memcpy(name, e->d_name, SS_EVENT_NAME_LEN + 1);
            *length = len;
            rc = 0;
            break;
        }
    }
    closedir(d);
    return rc;
}

VOID_T ss_day_dir_of(const CHAR_T* base, TIME_T t, CHAR_T* out, UINT_T cap)
{
    POSIX_TM_S tm{};
    uni_local_time_get_custom(t, &tm);
    // The year is stored from 1900 and the month from 0, hence the offsets.
    std::snprintf(out, cap, "%s/%04d/%02d/%02d", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

BOOL_T ss_path_writable(const CHAR_T* path)
{
    struct stat st {
    };
    if (::stat(path, &st) != 0) {
        return FALSE;
    }
    // Only the owner write bit is checked, not whether this process may write.
    return (st.st_mode & S_IWUSR) != 0 ? TRUE : FALSE;
}

OPERATE_RET ss_mkdirs(const CHAR_T* path)
{
    PR_DEBUG("mkdirs:%s", path);
    std::string cur;
    const std::string p(path);
    size_t pos = 0;
    // For "/mnt/sd/a" the prefixes tried are "/mnt", "/mnt/sd" and "/mnt/sd/a"; searching from pos
    // + 1 skips the slash that ends the previous prefix.
    while (pos <= p.size()) {
        const size_t next = p.find('/', pos + 1);
        cur = p.substr(0, next == std::string::npos ? p.size() : next);
        if (!cur.empty() && cur != "/") {
            // Only a directory this call made has its parent synced, so its new entry is durable;
            // an existing one (EEXIST) is passed over.
            if (fio_mkdir(cur.c_str(), 0755) == 0) {
                ss_fsync_parent(cur.c_str());
            } else if (errno != EEXIST) {
                // errno is saved before logging, which could change it.
                const int e = errno;
                PR_ERR("mkdir fail. currentPath = %s, errno %d", cur.c_str(), e);
                ss_ls_error_dec(SS_LS_MKDIR_ERR, e);
                return -1;
            }
        }
        if (next == std::string::npos) {
            break;
        }
        pos = next;
    }
    return 0;
}

INT_T ss_fsync_parent(const CHAR_T* path)
{
    std::string p(path);
    // Trailing slashes are dropped, but a lone "/" is kept.
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    const size_t cut = p.rfind('/');
    // "/a/b" syncs "/a", "/a" syncs "/", and "a" syncs ".".
    const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
    return fio_fsync_dir(dir.c_str());
}
