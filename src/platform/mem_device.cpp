#include "platform/mem_device.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#ifdef RAVU_HOST_BUILD
#include <sys/mman.h>
#endif

namespace
{
#ifdef RAVU_HOST_BUILD
// Covers the pin-function and GPIO register blocks; sparse, so it costs nothing.
constexpr off_t kHostMemSize = 0x12200000;

struct HostMem {
    std::mutex lock;
    int fd = -1;
    bool unavailable = false;
};

HostMem& host_mem()
{
    static HostMem m;
    return m;
}
#endif
} // namespace

int plat_mem_open()
{
#ifdef RAVU_HOST_BUILD
    // One file for the whole process, so every opener sees the same registers.
    HostMem& m = host_mem();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.unavailable) {
        errno = ENOENT;
        return -1;
    }
    if (m.fd < 0) {
        m.fd = memfd_create("ravu-physmem", MFD_CLOEXEC);
        if (m.fd >= 0 && ftruncate(m.fd, kHostMemSize) != 0) {
            close(m.fd);
            m.fd = -1;
        }
    }
    return m.fd < 0 ? -1 : fcntl(m.fd, F_DUPFD_CLOEXEC, 0);
#else
    return open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
#endif
}

void plat_mem_set_unavailable(bool unavailable)
{
#ifdef RAVU_HOST_BUILD
    HostMem& m = host_mem();
    std::lock_guard<std::mutex> guard(m.lock);
    m.unavailable = unavailable;
#else
    (void)unavailable;
#endif
}
