/*
 * Replaces a file in one step: the content goes to "<target>.tmp", is flushed and synced, the
 * temporary is renamed over the target, and the target's folder is synced so the rename persists.
 * file_fill_atomic drives these steps through an operations table so another file layer can be
 * swapped in; file_write_atomic wraps one buffer as its fill callback, and WriteFileAtomic
 * resolves a device path, uses the POSIX table and folds the outcomes into result codes.
 */
#include "base/util/file_atomic.h"

#include "base/log/log.h"
#include "platform/device_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

FILE* posix_open_write(const char* path, INT_T* err)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        // errno is taken before close, which may change it.
        const int e = errno;
        if (fd >= 0) {
            close(fd);
        }
        *err = e;
        return nullptr;
    }
    // Unbuffered: every byte is written by the write step, none later at close.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

size_t posix_write(FILE* f, const void* buf, size_t len)
{
    const auto* p = static_cast<const BYTE_T*>(buf);
    size_t done = 0;
    // fwrite may stop short; a stop from a signal (EINTR) clears the stream's error flag and
    // retries the rest, while any other error ends the loop with the count so far.
    while (done < len) {
        done += std::fwrite(p + done, 1, len - done, f);
        if (done < len) {
            if (errno != EINTR) {
                break;
            }
            std::clearerr(f);
        }
    }
    return done;
}

INT_T posix_fsync(FILE* f)
{
    // fflush runs first even though the stream is unbuffered; fsync then pushes the data to the
    // medium.
    return std::fflush(f) == 0 && fsync(fileno(f)) == 0 ? 0 : -1;
}

INT_T posix_close(FILE* f)
{
    return std::fclose(f);
}

INT_T posix_rename(const char* from, const char* to)
{
    return std::rename(from, to) == 0 ? 0 : -1;
}

INT_T posix_fsync_dir(const char* dir)
{
    // The directory is opened read-only just to fsync it, which persists the rename recorded in
    // its entries.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int rc = fsync(fd);
    close(fd);
    return rc == 0 ? 0 : -1;
}

INT_T posix_remove(const char* path)
{
    return unlink(path);
}

constexpr FILE_ATOMIC_OPS_S kPosixOps{posix_open_write, posix_write,     posix_fsync, posix_close,
                                      posix_rename,     posix_fsync_dir, posix_remove};

} // namespace

FILE_ATOMIC_E file_write_atomic(const FILE_ATOMIC_OPS_S* ops, const char* path, const char* dir,
                                const void* data, size_t len, INT_T* err)
{
    // The callback is a plain function pointer, so the captureless lambda gets its arguments
    // through this struct passed as ctx.
    struct Content {
        const FILE_ATOMIC_OPS_S* ops;
        const void* data;
        size_t len;
    } content{ops, data, len};
    return file_fill_atomic(
        ops, path, dir,
        [](FILE* f, void* ctx) -> INT_T {
            const auto* c = static_cast<const Content*>(ctx);
            return c->ops->write(f, c->data, c->len) == c->len ? 0 : -1;
        },
        &content, err);
}

FILE_ATOMIC_E file_fill_atomic(const FILE_ATOMIC_OPS_S* ops, const char* path, const char* dir,
                               FILE_ATOMIC_FILL_CB fill, void* ctx, INT_T* err)
{
    INT_T unused = 0;
    // e aliases the caller's err or a local, so the steps below set it without null checks.
    INT_T& e = err != nullptr ? *err : unused;
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = ops->open_write(tmp.c_str(), &e);
    if (f == nullptr) {
        return FILE_ATOMIC_OPEN_FAILED;
    }
    const bool written = fill(f, ctx) == 0 && ops->fsync(f) == 0;
    // Taken before close so the failing step's errno is reported, not close's.
    const int write_errno = errno;
    ops->close(f);
    if (!written) {
        e = write_errno;
        if (ops->remove != nullptr) {
            ops->remove(tmp.c_str());
        }
        return FILE_ATOMIC_WRITE_FAILED;
    }
    // The name changes only after the data is synced and the file closed.
    if (ops->rename(tmp.c_str(), path) != 0) {
        e = errno;
        if (ops->remove != nullptr) {
            ops->remove(tmp.c_str());
        }
        return FILE_ATOMIC_RENAME_FAILED;
    }
    if (ops->fsync_dir(dir) != 0) {
        e = errno;
        return FILE_ATOMIC_DIR_SYNC_FAILED;
    }
    return FILE_ATOMIC_OK;
}

const FILE_ATOMIC_OPS_S* file_atomic_posix_ops(VOID_T)
{
    return &kPosixOps;
}

OPERATE_RET WriteFileAtomic(const CHAR_T* device_path, const void* data, size_t len)
{
    if (device_path == nullptr || (data == nullptr && len > 0)) {
        return OPRT_INVALID_PARM;
    }
    const std::string target = plat_device_path(device_path);
    const size_t slash = target.find_last_of('/');
    // The folder keeps its trailing slash: "/data/cfg.json" gives "/data/"; a bare name uses ".".
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    INT_T err = 0;
    switch (file_write_atomic(&kPosixOps, target.c_str(), dir.c_str(), data, len, &err)) {
    case FILE_ATOMIC_OK:
    case FILE_ATOMIC_DIR_SYNC_FAILED: // replaced; a later sync of the folder makes it durable
        return OPRT_OK;
    case FILE_ATOMIC_OPEN_FAILED:
    case FILE_ATOMIC_WRITE_FAILED:
    case FILE_ATOMIC_RENAME_FAILED:
        break;
    }
    PR_ERR("cannot write %s: %s", device_path, std::strerror(err));
    return OPRT_COM_ERROR;
}
