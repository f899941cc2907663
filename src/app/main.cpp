// The intercom program. No arguments are used; what it reads is the device
// root (DEVICE_ROOT on the host) and its settings.
#include "app/startup/intercom_startup.h"
#include "platform/device_path.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    // Relative paths of the device ("./ravulog", "./resource/...") stay inside
    // the device root on the host.
    if (plat_enter_device_root() != 0) {
        std::perror("device root");
        return -1;
    }
    const int rc = IntercomMain();
    // The SDK's threads have no stop: after the teardown the process ends
    // without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(rc);
}
