/*
 * Keeps log records in numbered files "<prefix>logseq<N>" and tracks them in a fixed-size JSON
 * block "<prefix>log_seq_stat" holding max, first and last. Appends add the text with a '/'
 * separator after it, under a per-file size limit. Reads take the whole file and drop the final
 * separator. The stat block is replaced by writing a temporary file and renaming it over the old
 * one. When the block can't be used, log_seq_stat_rebuild scans the folder and renumbers the files
 * it finds from 0.
 */
#include "device/jobs/log_seq_store.h"

#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"

#include <cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

constexpr const char* kSeqName = "logseq";

// Closes the descriptor when it goes out of scope. It can't be copied, so each descriptor is
// closed once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Loops over short writes. Any return of 0 or -1, EINTR included, counts as failure.
bool write_all(int fd, const char* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// For example, "/data/log_" gives "/data", "/log_" gives "/" and "log_" gives ".".
std::string folder_of(const std::string& prefix)
{
    const size_t slash = prefix.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
}

bool number_member(const cJSON* o, const char* name, UINT_T* out)
{
    return json_int_as<UINT_T>(cJSON_GetObjectItemCaseSensitive(o, name), 0, UINT32_MAX, out) != FALSE;
}

} // namespace

// For example, prefix "/data/x_" and index 3 give "/data/x_logseq3".
std::string log_seq_file(const std::string& prefix, UINT_T index)
{
    return prefix + kSeqName + std::to_string(index);
}

std::string log_seq_stat_file(const std::string& prefix)
{
    return prefix + "log_seq_stat";
}

std::string net_cfg_log_file(const std::string& prefix)
{
    // Unlike the other names, this one treats prefix as a folder and adds a '/' after it.
    return prefix + "/" + "net_cfg_log";
}

OPERATE_RET log_seq_append(const std::string& file, const std::string& text)
{
    Fd f(open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (f.fd < 0) {
        PR_ERR("fopen error");
        return OPRT_LOG_SEQ_OPEN;
    }
    struct stat st = {};
    if (fstat(f.fd, &st) != 0) {
        return OPRT_LOG_SEQ_OPEN;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // The +1 is the separator: with a limit M and a file of S bytes, a text of at most M-S-1 bytes
    // is taken.
    if (size + text.size() + 1 > LOG_SEQ_FILE_MAX) {
        PR_ERR("file %s is out of range %d %d", file.c_str(), static_cast<INT_T>(size),
               static_cast<INT_T>(text.size() + 1));
        return OPRT_LOG_SEQ_FULL;
    }
    const std::string record = text + "/";
    if (!write_all(f.fd, record.data(), record.size())) {
        PR_ERR("ufwrite err %d %d", static_cast<INT_T>(record.size()), static_cast<INT_T>(size));
        // A torn record would join the next one: cut the file back.
        if (ftruncate(f.fd, static_cast<off_t>(size)) != 0) {
            PR_ERR("truncate %s failed", file.c_str());
        }
        return OPRT_LOG_SEQ_SHORT_WRITE;
    }
    // The fsync result is ignored; a write that got this far returns 0.
    fsync(f.fd);
    return OPRT_OK;
}

OPERATE_RET log_seq_read(const std::string& file, std::string* out)
{
    Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        PR_DEBUG("has no %s file", file.c_str());
        return OPRT_LOG_SEQ_NO_FILE;
    }
    struct stat st = {};
    // A file that can't be statted, is empty or is over the limit is deleted. A missing file gets
    // its own code instead.
    if (fstat(f.fd, &st) != 0 || st.st_size <= 0 || st.st_size > LOG_SEQ_FILE_MAX) {
        PR_ERR("file %s length is not right %d", file.c_str(), static_cast<INT_T>(st.st_size));
        unlink(file.c_str());
        return OPRT_COM_ERROR;
    }
    std::array<char, LOG_SEQ_FILE_MAX> buf{};
    const size_t want = static_cast<size_t>(st.st_size);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(f.fd, buf.data() + got, want - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got != want) {
        PR_ERR("read file %s not right %d %d", file.c_str(), static_cast<INT_T>(got),
               static_cast<INT_T>(want));
        return OPRT_COM_ERROR;
    }
    // A file that does not end in the separator is refused but kept. Inner separators stay in the
    // result: "a/b/" gives "a/b".
    if (buf[want - 1] != '/') {
        PR_ERR("file %s end char is not right  %c", file.c_str(), buf[want - 1]);
        return OPRT_COM_ERROR;
    }
    out->assign(buf.data(), want - 1);
    return OPRT_OK;
}

OPERATE_RET log_seq_stat_parse(const std::string& block, LOG_SEQ_STAT_S* out)
{
    // The stat block is padded with zero bytes after its JSON, so parsing stops at the first one.
    const std::string text(block.c_str()); // up to the first zero byte
    cJSON* j = cJSON_Parse(text.c_str());
    LOG_SEQ_STAT_S st = {};
    const bool ok = cJSON_IsObject(j) && number_member(j, "max", &st.max) &&
                    number_member(j, "last", &st.last) && number_member(j, "first", &st.first);
    cJSON_Delete(j);
    if (!ok) {
        PR_ERR("parse log seq fail.%s", log_esc(text.c_str()).s);
        return OPRT_COM_ERROR;
    }
    // max may not exceed the file limit and last may not be below first; anything else is treated
    // as unreadable.
    if (st.max > LOG_SEQ_FILES_MAX || st.last < st.first) {
        PR_ERR("log seq stat impossible. max:%u first:%u last:%u", st.max, st.first, st.last);
        return OPRT_COM_ERROR;
    }
    *out = st;
    return OPRT_OK;
}

OPERATE_RET log_seq_stat_read(const std::string& prefix, LOG_SEQ_STAT_S* out)
{
    Fd f(open(log_seq_stat_file(prefix).c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        PR_NOTICE("log stats open fail,creat it");
        return OPRT_LOG_SEQ_NO_FILE;
    }
    // One byte more than is read, so the text is always terminated.
    std::array<char, LOG_SEQ_STAT_LEN + 1> buf{};
    const ssize_t n = read(f.fd, buf.data(), LOG_SEQ_STAT_LEN);
    if (n <= 0) {
        PR_ERR("log stats ufread fail.");
        return OPRT_COM_ERROR;
    }
    const OPERATE_RET rc = log_seq_stat_parse(std::string(buf.data(), static_cast<size_t>(n)), out);
    if (rc == OPRT_OK) {
        PR_DEBUG("read from uf. max:%u first:%u last:%u", out->max, out->first, out->last);
    }
    return rc;
}

OPERATE_RET log_seq_stat_write(const std::string& prefix, const LOG_SEQ_STAT_S& st)
{
    // The whole zero-padded block is written, keeping the file's size fixed. JSON longer than the
    // block would be cut off and then fail to parse on read.
    std::array<char, LOG_SEQ_STAT_LEN> block{};
    std::snprintf(block.data(), block.size(), "{\"max\":%u,\"last\":%u,\"first\":%u}", st.max, st.last,
                  st.first);
    const std::string final_name = log_seq_stat_file(prefix);
    const std::string tmp = final_name + ".tmp";
    {
        Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (f.fd < 0 || !write_all(f.fd, block.data(), block.size()) || fsync(f.fd) != 0) {
            PR_ERR("write log seq stat failed");
            unlink(tmp.c_str());
            return OPRT_COM_ERROR;
        }
    }
    if (rename(tmp.c_str(), final_name.c_str()) != 0) {
        PR_ERR("rename log seq stat failed");
        unlink(tmp.c_str());
        return OPRT_COM_ERROR;
    }
    // Syncing the folder makes the rename itself survive a power cut. A failure here is ignored.
    Fd dir(open(folder_of(prefix).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) {
        fsync(dir.fd);
    }
    return OPRT_OK;
}

// Returns all zeros when the folder can't be opened or holds no sequence files.
LOG_SEQ_STAT_S log_seq_stat_rebuild(const std::string& prefix)
{
    LOG_SEQ_STAT_S st = {};
    const std::string folder = folder_of(prefix);
    const std::string base =
        prefix.substr(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1);
    const std::string want = base + kSeqName;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        return st;
    }
    std::vector<UINT_T> found;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Only names of base + "logseq" followed by 1 to 9 digits are taken. Nine digits always
        // fit 32 bits, so the strtoul result is not cut.
        if (name.size() <= want.size() || name.compare(0, want.size(), want) != 0 ||
            name.size() - want.size() > 9) {
            continue;
        }
        const std::string digits = name.substr(want.size());
        if (digits.find_first_not_of("0123456789") == std::string::npos) {
            found.push_back(static_cast<UINT_T>(std::strtoul(digits.c_str(), nullptr, 10)));
        }
    }
    closedir(d);
    if (found.empty()) {
        return st;
    }
    // Ascending order keeps the oldest first. For example, files 3, 7 and 9 become 0, 1 and 2,
    // giving first 0, last 2 and max 3.
    std::sort(found.begin(), found.end());
    // Renumbered oldest first from 0, so the counters cover every file.
    UINT_T kept = 0;
    for (UINT_T index : found) {
        // Once LOG_SEQ_FILES_MAX files are kept, the higher-numbered files left over are deleted.
        if (kept == LOG_SEQ_FILES_MAX) {
            PR_ERR("too many log seq files, drop %s", log_seq_file(prefix, index).c_str());
            unlink(log_seq_file(prefix, index).c_str());
            continue;
        }
        if (index != kept &&
            rename(log_seq_file(prefix, index).c_str(), log_seq_file(prefix, kept).c_str()) != 0) {
            // A file that can't be renamed keeps its old name and is not counted.
            continue;
        }
        ++kept;
    }
    if (kept == 0) {
        return st;
    }
    st.first = 0;
    st.last = kept - 1;
    // max here is the number of files kept, one more than last.
    st.max = kept;
    PR_NOTICE("log seq stat rebuilt. max:%u first:%u last:%u", st.max, st.first, st.last);
    return st;
}
