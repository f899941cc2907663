// Driver nodes of the chip. In the host build "/dev/hi_mipi" and "/dev/acodec"
// are served by the emulator (each open, ioctl and failure goes to its call log);
// any other device path is opened for real under the device root.
#include "platform/media/device_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/device_path.h"
#include "platform/media/acodec.h"
#include "platform/media/emu_state.h"
#include "platform/media/mipi_rx.h"
#include "platform/media/mpi_emu.h"

using namespace mpi_emu;

namespace
{

const char* kMipiNode = "/dev/hi_mipi";
const char* kAcodecNode = "/dev/acodec";

bool Emulated(const std::string& node)
{
    return node == kMipiNode || node == kAcodecNode;
}

const char* MipiRequestName(unsigned long request)
{
    switch (request) {
    case HI_MIPI_SET_DEV_ATTR:
        return "HI_MIPI_SET_DEV_ATTR";
    case HI_MIPI_SET_HS_MODE:
        return "HI_MIPI_SET_HS_MODE";
    case HI_MIPI_ENABLE_MIPI_CLOCK:
        return "HI_MIPI_ENABLE_MIPI_CLOCK";
    case HI_MIPI_DISABLE_MIPI_CLOCK:
        return "HI_MIPI_DISABLE_MIPI_CLOCK";
    case HI_MIPI_RESET_MIPI:
        return "HI_MIPI_RESET_MIPI";
    case HI_MIPI_UNRESET_MIPI:
        return "HI_MIPI_UNRESET_MIPI";
    case HI_MIPI_ENABLE_SENSOR_CLOCK:
        return "HI_MIPI_ENABLE_SENSOR_CLOCK";
    case HI_MIPI_DISABLE_SENSOR_CLOCK:
        return "HI_MIPI_DISABLE_SENSOR_CLOCK";
    case HI_MIPI_RESET_SENSOR:
        return "HI_MIPI_RESET_SENSOR";
    case HI_MIPI_UNRESET_SENSOR:
        return "HI_MIPI_UNRESET_SENSOR";
    default:
        return nullptr;
    }
}

// Receiver driver. Returns 0 or -1 with errno set, as an ioctl does.
int MipiIoctl(Emu& e, unsigned long request, void* arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request == HI_MIPI_SET_DEV_ATTR) {
        const auto* a = static_cast<const combo_dev_attr_t*>(arg);
        if (a->devno != 0 || !e.mipi.clock_on || !e.mipi.in_reset) {
            errno = EINVAL; // attributes are set on a clocked receiver held in reset
            return -1;
        }
        e.mipi.attr = *a;
        e.mipi.attr_set = true;
        return 0;
    }
    const unsigned int v = *static_cast<const unsigned int*>(arg);
    switch (request) {
    case HI_MIPI_SET_HS_MODE:
        return v <= 8 ? 0 : (errno = EINVAL, -1);
    case HI_MIPI_ENABLE_MIPI_CLOCK:
    case HI_MIPI_DISABLE_MIPI_CLOCK:
        if (v != 0) {
            errno = EINVAL;
            return -1;
        }
        e.mipi.clock_on = request == HI_MIPI_ENABLE_MIPI_CLOCK;
        return 0;
    case HI_MIPI_RESET_MIPI:
    case HI_MIPI_UNRESET_MIPI:
        if (v != 0) {
            errno = EINVAL;
            return -1;
        }
        e.mipi.in_reset = request == HI_MIPI_RESET_MIPI;
        return 0;
    case HI_MIPI_ENABLE_SENSOR_CLOCK:
    case HI_MIPI_DISABLE_SENSOR_CLOCK:
        e.mipi.sensor_clock_on = request == HI_MIPI_ENABLE_SENSOR_CLOCK;
        return 0;
    case HI_MIPI_RESET_SENSOR:
    case HI_MIPI_UNRESET_SENSOR:
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

} // namespace

int DeviceIo_Open(const char* device_path, int flags)
{
    if (device_path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const std::string node = device_path;
    if (!Emulated(node)) {
        return plat_open(device_path, flags);
    }
    const std::string name = "open:" + node;
    int fd = -1;
    const HI_S32 ret = Call(name.c_str(), {flags}, [&](Emu& e, auto&) {
        fd = e.next_dev_fd++;
        e.dev_fds[fd] = node;
        return HI_SUCCESS;
    });
    if (ret != HI_SUCCESS) {
        errno = ENODEV;
        return -1;
    }
    return fd;
}

int DeviceIo_Ioctl(int fd, unsigned long request, void* arg)
{
    Emu& e = E();
    std::string node;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        auto it = e.dev_fds.find(fd);
        if (it == e.dev_fds.end()) {
            node.clear();
        } else {
            node = it->second;
        }
    }
    if (node.empty()) {
        return ioctl(fd, request, arg);
    }
    std::string name = "ioctl:";
    const bool mipi = node == kMipiNode;
    const char* req = mipi ? MipiRequestName(request) : AcodecRequestName(request);
    name += req != nullptr ? req : std::to_string(request);
    int err = 0;
    // Runs the driver's request; an injected failure reports EIO.
    auto driver = [&](Emu& em, auto&) {
        if ((mipi ? MipiIoctl(em, request, arg) : AcodecIoctl(em, request, arg)) != 0) {
            err = errno;
            return HI_FAILURE;
        }
        return HI_SUCCESS;
    };
    HI_S32 ret;
    if (mipi) {
        long long a0 = -1, a1 = -1, a2 = -1, a3 = -1, a4 = -1, a5 = -1;
        if (arg != nullptr && request == HI_MIPI_SET_DEV_ATTR) {
            const auto* a = static_cast<const combo_dev_attr_t*>(arg);
            a0 = a->devno;
            a1 = a->input_mode;
            a2 = a->img_rect.x;
            a3 = a->img_rect.y;
            a4 = a->img_rect.width;
            a5 = a->img_rect.height;
        } else if (arg != nullptr) {
            a0 = *static_cast<const unsigned int*>(arg);
        }
        ret = Call(name.c_str(), {a0, a1, a2, a3, a4, a5}, driver);
    } else {
        // Codec requests carry one word, a volume pair, or (soft reset) nothing.
        long long a0 = -1, a1 = -1;
        if (arg != nullptr && (request == ACODEC_SET_DACL_VOL || request == ACODEC_SET_ADCL_VOL)) {
            const auto* v = static_cast<const ACODEC_VOL_CTRL*>(arg);
            a0 = v->vol_ctrl;
            a1 = v->vol_ctrl_mute;
        } else if (arg != nullptr && request != ACODEC_SOFT_RESET_CTRL) {
            a0 = *static_cast<const unsigned int*>(arg);
        }
        ret = Call(name.c_str(), {a0, a1}, driver);
    }
    if (ret != HI_SUCCESS) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    return 0;
}

int DeviceIo_Close(int fd)
{
    Emu& e = E();
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (e.dev_fds.erase(fd) > 0) {
            return 0;
        }
    }
    return close(fd);
}

unsigned mpi_emu_open_driver_handles(const std::string& node)
{
    std::lock_guard<std::mutex> lk(E().mu);
    unsigned n = 0;
    for (const auto& fd : E().dev_fds) {
        n += fd.second == node ? 1 : 0;
    }
    return n;
}

int DeviceIo_Select(int nfds, fd_set* readfds, struct timeval* timeout)
{
    {
        Emu& e = E();
        std::lock_guard<std::mutex> lk(e.mu);
        HI_S32 code = 0;
        // Only a failure goes to the call log: the stream thread selects for every frame.
        if (TakeInjected(e, "select", &code)) {
            LogCall(e, "select", {nfds}, code);
            errno = EBADF;
            return -1;
        }
    }
    const fd_set asked = readfds != nullptr ? *readfds : fd_set{};
    const int ready = select(nfds, readfds, nullptr, nullptr, timeout);
    if (ready != 0 || readfds == nullptr) {
        return ready;
    }
    // A time-out means no frame only if the frame timer kept time: one left
    // without CPU by a loaded host owes frames, which the chip would have made.
    {
        Emu& e = E();
        std::lock_guard<std::mutex> lk(e.mu);
        DeliverDue(e);
        VencSetFds(e); // the frames cut read ready at once
    }
    *readfds = asked;
    struct timeval now = {0, 0};
    return select(nfds, readfds, nullptr, nullptr, &now);
}
