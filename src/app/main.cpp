// The intercom program. No arguments are used; what it reads is the device
// root (DEVICE_ROOT on the host) and its settings.
#include "app/startup/intercom_startup.h"
#include "base/log/log.h"
#include "platform/device_path.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    // Fixed, not a setting: with glibc's defaults every thread that allocates
    // gets an arena of its own, and the first free of a large buffer raises
    // the mmap threshold to its size, after which such buffers stay in the
    // arenas. Through hours of cloud outages and calls that showed as steps
    // of resident memory that never came back. Two arenas and large buffers
    // always mapped and given back keep it flat.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Relative paths of the device ("./ravulog", "./resource/...") stay inside
    // the device root on the host.
    if (plat_enter_device_root() != 0) {
        const int err = errno;
        // The one line of a start that cannot begin, in the log's form too.
        CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, uni_log_output);
        PR_ERR("device root: %s", std::strerror(err));
        return -1;
    }
    const int rc = IntercomMain();
    // The SDK's threads have no stop: after the teardown the process ends
    // without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(rc);
}
