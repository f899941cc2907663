/*
 * Wraps POSIX and stdio file operations so that an optional seam table can see and steer each one.
 * fio_seam_set publishes the table atomically. Each wrapper asks the seam for a verdict before the
 * system call and, in most wrappers, reports the outcome afterwards with the call's errno kept
 * intact. Without a seam every call simply runs. Files are opened with owner-only permissions,
 * close-on-exec and no stdio buffering. The FILE returned by fio_open is what the read, write,
 * seek, sync and truncate wrappers take.
 */
#include "base/fileio/file_io.h"

#include "base/fileio/file_io_seam.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Stored with release and loaded with acquire, so a caller that sees a new table also sees its
// contents. Each wrapper loads it once, so one call's verdict and report go to the same table.
std::atomic<const FIO_SEAM_S*> s_seam{nullptr};

const FIO_SEAM_S* seam()
{
    return s_seam.load(std::memory_order_acquire);
}

// The seam's verdict on a call about to run; FIO_GO without a seam.
FIO_VERDICT_E ask(const FIO_SEAM_S* s, FIO_CALL_S* call)
{
    return s == nullptr ? FIO_GO : s->before(call);
}

// Tells the seam how a call ended, keeping the call's errno.
void tell(const FIO_SEAM_S* s, FIO_CALL_S* call, bool ok)
{
    if (s == nullptr) {
        return;
    }
    // Saving and restoring errno keeps the after hook from overwriting the error the caller will
    // read.
    const int e = errno;
    call->ok = ok ? TRUE : FALSE;
    s->after(call);
    errno = e;
}

int open_flags(const char* mode)
{
    // Only the first letter and the presence of "+" matter: "r+" gives O_RDWR, and "wb" gives
    // O_WRONLY | O_CREAT | O_TRUNC.
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        // Any other first letter makes fio_open fail with EINVAL.
        return -1;
    }
}

} // namespace

VOID_T fio_seam_set(const FIO_SEAM_S* table)
{
    s_seam.store(table, std::memory_order_release);
}

FILE* fio_open(const char* path, const char* mode, INT_T* err)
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
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_OPEN, path, nullptr, mode, nullptr, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        // On refusal, the error reported is whatever errno the seam's before hook left.
        return fail(errno);
    }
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
    call.file = f;
    tell(s, &call, true);
    return f;
}

INT_T fio_close(FILE* f)
{
    return f == nullptr ? 0 : std::fclose(f);
}

INT_T fio_read(FILE* f, VOID_T* buf, UINT_T len)
{
    FIO_CALL_S call{FIO_OP_READ, nullptr, nullptr, nullptr, f, 0, FALSE, 0};
    if (ask(seam(), &call) != FIO_GO) {
        return -1;
    }
    const size_t n = std::fread(buf, 1, len, f);
    // A short count at end of file is returned as a count; only a stream error yields -1. clearerr
    // lets the next read start without the old error flag.
    if (n < len && std::ferror(f) != 0) {
        std::clearerr(f);
        return -1;
    }
    return static_cast<INT_T>(n);
}

UINT_T fio_write(FILE* f, const VOID_T* buf, UINT_T len)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_WRITE, nullptr, nullptr, nullptr, f, 0, FALSE, 0};
    size_t allowed = len;
    switch (ask(s, &call)) {
    case FIO_FAIL:
        return 0;
    case FIO_SHORT:
        // A shortened write takes half the length, rounded down: 9 bytes become 4.
        allowed = len / 2;
        break;
    case FIO_GO:
        break;
    }
    const size_t n = std::fwrite(buf, 1, allowed, f);
    call.len = static_cast<long>(n);
    // The outcome counts as success only when every requested byte was written, so a shortened
    // write of any nonzero length is reported as failed.
    tell(s, &call, n == len);
    return static_cast<UINT_T>(n);
}

INT_T fio_seek(FILE* f, long off, INT_T whence)
{
    FIO_CALL_S call{FIO_OP_SEEK, nullptr, nullptr, nullptr, f, 0, FALSE, 0};
    if (ask(seam(), &call) != FIO_GO) {
        return -1;
    }
    return std::fseek(f, off, whence) == 0 ? 0 : -1;
}

long fio_size(FILE* f)
{
    // Goes through fio_seek, so the seam can refuse it. On success the position is left at end of
    // file.
    if (fio_seek(f, 0, SEEK_END) != 0) {
        return -1;
    }
    return std::ftell(f);
}

namespace
{

// Shared by fsync and fdatasync, both reported to the seam as FIO_OP_FSYNC; the stdio flush runs
// first so the sync covers everything written.
INT_T sync_file(FILE* f, int (*sync)(int))
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_FSYNC, nullptr, nullptr, nullptr, f, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    const bool ok = std::fflush(f) == 0 && sync(::fileno(f)) == 0;
    tell(s, &call, ok);
    return ok ? 0 : -1;
}

} // namespace

INT_T fio_fsync(FILE* f)
{
    return sync_file(f, ::fsync);
}

INT_T fio_fdatasync(FILE* f)
{
    return sync_file(f, ::fdatasync);
}

INT_T fio_fsync_dir(const char* dir)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_FSYNC, dir, nullptr, nullptr, nullptr, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    // A directory is opened read-only so its entries, such as a name just renamed, can be synced.
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int rc = ::fsync(fd);
    ::close(fd);
    tell(s, &call, rc == 0);
    return rc == 0 ? 0 : -1;
}

INT_T fio_rename(const char* from, const char* to)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_RENAME, from, to, nullptr, nullptr, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    const bool ok = std::rename(from, to) == 0;
    tell(s, &call, ok);
    return ok ? 0 : -1;
}

INT_T fio_remove(const char* path)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_REMOVE, path, nullptr, nullptr, nullptr, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    const bool ok = ::unlink(path) == 0;
    tell(s, &call, ok);
    return ok ? 0 : -1;
}

INT_T fio_mkdir(const char* path, UINT_T mode)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_MKDIR, path, nullptr, nullptr, nullptr, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    const bool ok = ::mkdir(path, mode) == 0;
    tell(s, &call, ok);
    return ok ? 0 : -1;
}

INT_T fio_rmdir(const char* path)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_RMDIR, path, nullptr, nullptr, nullptr, 0, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    const bool ok = ::rmdir(path) == 0;
    tell(s, &call, ok);
    return ok ? 0 : -1;
}

INT_T fio_ftruncate(FILE* f, long len)
{
    const FIO_SEAM_S* s = seam();
    FIO_CALL_S call{FIO_OP_TRUNCATE, nullptr, nullptr, nullptr, f, len, FALSE, 0};
    if (ask(s, &call) != FIO_GO) {
        return -1;
    }
    // Flushing first keeps buffered data from landing past the new length after truncation.
    if (std::fflush(f) != 0 || ::ftruncate(::fileno(f), len) != 0) {
        tell(s, &call, false);
        return -1;
    }
    tell(s, &call, true);
    // The position moves to the new end, so a later write appends there: truncating to 10 leaves
    // it at 10.
    return std::fseek(f, 0, SEEK_END) == 0 ? 0 : -1;
}

DIR* fio_opendir(const char* path)
{
    FIO_CALL_S call{FIO_OP_OPENDIR, path, nullptr, nullptr, nullptr, 0, FALSE, 0};
    // Only the verdict is asked; no outcome is reported to the seam for this call.
    if (ask(seam(), &call) != FIO_GO) {
        return nullptr;
    }
    return ::opendir(path);
}
