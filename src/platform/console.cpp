/*
 * Makes a serial port the kernel console on the device; the host build instead records each
 * request in a mutex-guarded history and only checks that the mapped path exists.
 */
#include "platform/console.h"

#include "platform/device_path.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

namespace
{

std::mutex g_m;
std::vector<std::string> g_history;

} // namespace

int plat_console_redirect(const char* device_path)
{
    if (device_path == nullptr) {
        return -1;
    }
#ifdef RAVU_HOST_BUILD
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_history.emplace_back(device_path);
    }
    return access(plat_device_path(device_path).c_str(), F_OK) == 0 ? 0 : -1;
#else
    const int fd = open(device_path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    // The descriptor is needed only for the ioctl and is closed whatever it returns.
    const int ret = ioctl(fd, TIOCCONS);
    close(fd);
    return ret == 0 ? 0 : -1;
#endif
}
