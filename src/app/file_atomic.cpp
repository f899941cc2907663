/*
 * Replaces a file's contents all at once. The data goes to a sibling .tmp file and is flushed, the
 * file is renamed over the target, and the directory is synced so the rename itself reaches disk.
 * A reader sees either the old file or the complete new one.
 */
#include "app/file_atomic.h"

#include "base/log/log.h"
#include "platform/device_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

bool write_all(int fd, const BYTE_T* p, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        // A write cut short by a signal is retried; a zero-byte or failed write ends as failure,
        // and a partial write advances p.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable.
void sync_dir_of(const std::string& host_path)
{
    const size_t slash = host_path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : host_path.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

OPERATE_RET WriteFileAtomic(const CHAR_T* device_path, const void* data, size_t len)
{
    if (device_path == nullptr || (data == nullptr && len > 0)) {
        return OPRT_INVALID_PARM;
    }
    const std::string target = plat_device_path(device_path);
    const std::string tmp = target + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PR_ERR("cannot write %s: %s", device_path, std::strerror(errno));
        return OPRT_COM_ERROR;
    }
    const bool ok = write_all(fd, static_cast<const BYTE_T*>(data), len) && fsync(fd) == 0;
    // errno is saved before close, which may overwrite it, so the log names the write or fsync
    // error.
    const int saved = errno;
    close(fd);
    // On any failure the .tmp file is removed and the target keeps its old contents.
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        PR_ERR("cannot write %s: %s", device_path, std::strerror(ok ? errno : saved));
        unlink(tmp.c_str());
        return OPRT_COM_ERROR;
    }
    sync_dir_of(target);
    return OPRT_OK;
}
