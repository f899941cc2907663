/*
 * Maps absolute device paths into a directory tree on host builds and leaves them unchanged on the
 * device, where the root is empty; the file helpers route every path through plat_device_path.
 */
#include "platform/device_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string plat_device_root()
{
#ifdef RAVU_HOST_BUILD
    const char* root = std::getenv("DEVICE_ROOT");
    // Trailing slashes are trimmed while a lone "/" stays, so a root of "dir/" becomes "dir" and
    // appending "/etc/a" gives "dir/etc/a".
    std::string r = (root != nullptr && root[0] != '\0') ? root : "./device-root";
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
#else
    return "";
#endif
}

int plat_enter_device_root()
{
#ifdef RAVU_HOST_BUILD
    // Storing the absolute root back in DEVICE_ROOT keeps later mapped paths valid after the chdir
    // changes the working directory.
    char* abs = realpath(plat_device_root().c_str(), nullptr);
    if (abs == nullptr) {
        return -1;
    }
    const int ret = setenv("DEVICE_ROOT", abs, 1) == 0 && chdir(abs) == 0 ? 0 : -1;
    std::free(abs);
    return ret;
#else
    return 0;
#endif
}

std::string plat_device_path(std::string_view device_path)
{
    // Relative paths pass through unchanged; example: "/etc/a" with root "./device-root" becomes
    // "./device-root/etc/a".
    if (device_path.empty() || device_path.front() != '/') {
        return std::string(device_path);
    }
    return plat_device_root() + std::string(device_path);
}

int plat_device_path_c(const char* device_path, char* out, size_t out_size)
{
    if (device_path == nullptr || out == nullptr || out_size == 0) {
        return -2;
    }
    const std::string p = plat_device_path(device_path);
    // Room is needed for the terminator; a too-small buffer gives -2, as null input does.
    if (p.size() + 1 > out_size) {
        return -2;
    }
    std::memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}

FILE* plat_fopen(const char* device_path, const char* mode)
{
    if (device_path == nullptr || mode == nullptr) {
        return nullptr;
    }
    return std::fopen(plat_device_path(device_path).c_str(), mode);
}

int plat_open(const char* device_path, int flags, int mode)
{
    if (device_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_CLOEXEC is always added so the descriptor is not inherited across exec.
    return ::open(plat_device_path(device_path).c_str(), flags | O_CLOEXEC, mode);
}

int plat_mkdirs(const char* device_path)
{
    if (device_path == nullptr) {
        return -1;
    }
    std::string p = plat_device_path(device_path);
    // Every prefix ending before a '/' is created, then the whole path; starting at 1 skips the
    // empty prefix before a leading slash, and existing entries are accepted.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            const std::string part = p.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                return -1;
            }
        }
    }
    return 0;
}
