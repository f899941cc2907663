/*
 * Every file and directory call goes through one shared test seam: each call except close first
 * passes check(), which counts it by kind and may fail it, or cut a write to half, when the armed
 * fault reaches its turn. Calls that pass go to stdio or POSIX. While the kvf_pc power-cut model
 * is active, opens, writes, syncs, renames, removes, truncations and directory changes are
 * reported to it afterwards. Fault settings and statistics live in s_seam under one mutex, so the
 * setters, readers and counted calls never race on them.
 */
#include "base/kv/kv_db_file_io.h"

#include "base/kv/kv_db_power_cut.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

enum class Verdict { Pass, Fail, Short };

// seen counts calls whose bit is in mask since kvf_fault_set, and the fault hits when seen reaches
// nth; fired then stays set, so a non-sticky fault hits once and a sticky one fails every later
// call of any kind with err.
struct FileIoSeam {
    std::mutex lock;
    UINT_T mask = 0;
    UINT_T nth = 0;
    UINT_T seen = 0;
    KVF_FAULT_E kind = KVF_FAULT_FAIL;
    bool sticky = false;
    bool fired = false;
    int err = EIO;
    KVF_STATS_S stats{};
};

FileIoSeam s_seam;

// The bit index is the slot in stats.calls, e.g. KVF_OP_WRITE (1 << 2) gives 2; op must have
// exactly one bit set.
int op_index(UINT_T op)
{
    return __builtin_ctz(op);
}

// Counts the call and decides whether the armed fault hits it.
Verdict check(UINT_T op)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    ++s_seam.stats.calls[op_index(op)];
    if (s_seam.fired && s_seam.sticky) {
        errno = s_seam.err;
        return Verdict::Fail;
    }
    // Only calls in mask move seen: with mask KVF_OP_WRITE and nth 3, seeks and reads in between
    // pass uncounted and the third write is hit.
    if (s_seam.fired || (s_seam.mask & op) == 0) {
        return Verdict::Pass;
    }
    if (++s_seam.seen != s_seam.nth) {
        return Verdict::Pass;
    }
    s_seam.fired = true;
    errno = s_seam.err;
    // A SHORT fault that lands on any kind but a write fails the call instead.
    return (s_seam.kind == KVF_FAULT_SHORT && op == KVF_OP_WRITE) ? Verdict::Short : Verdict::Fail;
}

void count_bytes(size_t n)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    s_seam.stats.bytes_written += n;
}

// Only the first letter and a '+' anywhere matter, 'b' is ignored: "rb+" gives O_RDWR and "ab"
// gives O_WRONLY | O_CREAT | O_APPEND; any other first letter yields -1, which kvf_open reports as
// EINVAL.
int open_flags(const char* mode)
{
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

} // namespace

FILE* kvf_open(const char* path, const char* mode, INT_T* err)
{
    auto fail = [err](int e) -> FILE* {
        if (err != nullptr) {
            *err = e;
        }
        errno = e;
        return nullptr;
    };
    if (path == nullptr || mode == nullptr || open_flags(mode) < 0) {
        return fail(EINVAL);
    }
    if (check(KVF_OP_OPEN) != Verdict::Pass) {
        return fail(errno);
    }
    const bool modelled = kvf_pc::active();
    // Asked before the open, since afterwards the file always exists; the model is told whether
    // this open created it and whether "w" truncated it.
    const bool existed = modelled && kvf_pc::exists(path);
    // A secret at rest: never readable by others, whatever the umask.
    const int fd = ::open(path, open_flags(mode) | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(errno);
    }
    FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    // Unbuffered: what a call wrote is in the file when it returns, so nothing
    // reaches the file later, at close, behind a failure.
    std::setvbuf(f, nullptr, _IONBF, 0);
    if (modelled) {
        kvf_pc::opened(path, f, !existed, mode[0] == 'w');
    }
    return f;
}

INT_T kvf_close(FILE* f)
{
    return f == nullptr ? 0 : std::fclose(f);
}

INT_T kvf_read(FILE* f, VOID_T* buf, UINT_T len)
{
    if (check(KVF_OP_READ) != Verdict::Pass) {
        return -1;
    }
    const size_t n = std::fread(buf, 1, len, f);
    // A short count with no error flag means end of file and is returned as is; on an error the
    // flag is cleared so the next call on this stream is judged by its own outcome.
    if (n < len && std::ferror(f) != 0) {
        std::clearerr(f);
        return -1;
    }
    return static_cast<INT_T>(n);
}

UINT_T kvf_write(FILE* f, const VOID_T* buf, UINT_T len)
{
    size_t allowed = len;
    switch (check(KVF_OP_WRITE)) {
    case Verdict::Fail:
        return 0;
    case Verdict::Short:
        // Rounded down: a 57-byte write stores 28 bytes and returns 28, which the caller sees as a
        // failed write.
        allowed = len / 2;
        break;
    case Verdict::Pass:
        break;
    }
    const size_t n = std::fwrite(buf, 1, allowed, f);
    count_bytes(n);
    if (kvf_pc::active()) {
        kvf_pc::written(f);
    }
    return static_cast<UINT_T>(n);
}

INT_T kvf_seek(FILE* f, long off, INT_T whence)
{
    if (check(KVF_OP_SEEK) != Verdict::Pass) {
        return -1;
    }
    return std::fseek(f, off, whence) == 0 ? 0 : -1;
}

long kvf_size(FILE* f)
{
    // Goes through kvf_seek, so it counts as a seek, can be hit by a seek fault and leaves the
    // position at the end.
    if (kvf_seek(f, 0, SEEK_END) != 0) {
        return -1;
    }
    return std::ftell(f);
}

INT_T kvf_flush(FILE* f)
{
    if (check(KVF_OP_FLUSH) != Verdict::Pass) {
        return -1;
    }
    return std::fflush(f) == 0 ? 0 : -1;
}

INT_T kvf_fsync(FILE* f)
{
    if (check(KVF_OP_FSYNC) != Verdict::Pass) {
        return -1;
    }
    // The stdio buffer reaches the descriptor first; the model records the durable length only
    // after fsync succeeded.
    if (std::fflush(f) != 0) {
        return -1;
    }
    if (::fsync(::fileno(f)) != 0) {
        return -1;
    }
    if (kvf_pc::active()) {
        kvf_pc::file_synced(f);
    }
    return 0;
}

INT_T kvf_fsync_dir(const char* dir)
{
    // Counted and faulted as KVF_OP_FSYNC, so a fault armed on fsync can land on a directory sync.
    if (check(KVF_OP_FSYNC) != Verdict::Pass) {
        return -1;
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
        return -1;
    }
    if (kvf_pc::active()) {
        kvf_pc::dir_synced(dir);
    }
    return 0;
}

INT_T kvf_rename(const char* from, const char* to)
{
    if (check(KVF_OP_RENAME) != Verdict::Pass) {
        return -1;
    }
    if (!kvf_pc::active()) {
        return std::rename(from, to) == 0 ? 0 : -1;
    }
    // Taken before the rename so the model can later restore what the target held; errno is saved
    // around the model call so the caller sees the rename's own error.
    const std::string stash = kvf_pc::before_rename(to);
    const bool ok = std::rename(from, to) == 0;
    const int e = errno;
    kvf_pc::renamed(from, to, ok, stash);
    errno = e;
    return ok ? 0 : -1;
}

INT_T kvf_remove(const char* path)
{
    if (check(KVF_OP_REMOVE) != Verdict::Pass) {
        return -1;
    }
    if (!kvf_pc::active()) {
        return ::unlink(path) == 0 ? 0 : -1;
    }
    const std::string stash = kvf_pc::before_remove(path);
    const bool ok = ::unlink(path) == 0;
    const int e = errno;
    kvf_pc::removed(path, ok, stash);
    errno = e;
    return ok ? 0 : -1;
}

INT_T kvf_mkdir(const char* path, UINT_T mode)
{
    if (check(KVF_OP_MKDIR) != Verdict::Pass) {
        return -1;
    }
    if (::mkdir(path, mode) != 0) {
        return -1;
    }
    if (kvf_pc::active()) {
        kvf_pc::made_dir(path);
    }
    return 0;
}

INT_T kvf_rmdir(const char* path)
{
    if (check(KVF_OP_RMDIR) != Verdict::Pass) {
        return -1;
    }
    if (::rmdir(path) != 0) {
        return -1;
    }
    if (kvf_pc::active()) {
        kvf_pc::removed_dir(path);
    }
    return 0;
}

INT_T kvf_ftruncate(FILE* f, long len)
{
    if (check(KVF_OP_TRUNCATE) != Verdict::Pass) {
        return -1;
    }
    // Flushing first keeps buffered bytes from landing past the new length; the closing seek puts
    // the next write at the new end, not at the old position.
    if (std::fflush(f) != 0 || ::ftruncate(::fileno(f), len) != 0) {
        return -1;
    }
    if (kvf_pc::active()) {
        kvf_pc::truncated(f, len);
    }
    return std::fseek(f, 0, SEEK_END) == 0 ? 0 : -1;
}

DIR* kvf_opendir(const char* path)
{
    if (check(KVF_OP_OPENDIR) != Verdict::Pass) {
        return nullptr;
    }
    return ::opendir(path);
}

VOID_T kvf_fault_set(UINT_T op_mask, UINT_T nth, KVF_FAULT_E kind, BOOL_T sticky, INT_T errno_value)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    s_seam.mask = op_mask;
    s_seam.nth = nth;
    s_seam.seen = 0;
    s_seam.kind = kind;
    s_seam.sticky = sticky != FALSE;
    s_seam.fired = false;
    // seen and fired restart, so counting begins with the next call; errno_value 0 becomes EIO.
    s_seam.err = errno_value != 0 ? errno_value : EIO;
}

VOID_T kvf_fault_clear(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    // kind, err and the statistics stay; with mask 0 and fired false no call is hit.
    s_seam.mask = 0;
    s_seam.nth = 0;
    s_seam.seen = 0;
    s_seam.sticky = false;
    s_seam.fired = false;
}

BOOL_T kvf_fault_fired(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    return s_seam.fired ? TRUE : FALSE;
}

VOID_T kvf_stats_reset(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    s_seam.stats = KVF_STATS_S{};
}

VOID_T kvf_stats_get(KVF_STATS_S* stats)
{
    if (stats == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_seam.lock);
    *stats = s_seam.stats;
}

UINT_T kvf_stats_calls(UINT_T op_mask)
{
    std::lock_guard<std::mutex> guard(s_seam.lock);
    UINT_T total = 0;
    // Sums the counter of each set bit below KVF_OP_KINDS: KVF_OP_READ | KVF_OP_WRITE adds
    // calls[1] and calls[2], higher bits add nothing.
    for (int i = 0; i < KVF_OP_KINDS; ++i) {
        if ((op_mask & (1u << i)) != 0) {
            total += s_seam.stats.calls[i];
        }
    }
    return total;
}
