#include "platform/reboot.h"

#include "platform/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::atomic<PlatRebootCatcher> g_catcher{nullptr};

} // namespace

void plat_reboot_set_catcher(PlatRebootCatcher catcher)
{
    g_catcher = catcher;
}

void plat_reboot()
{
    if (const PlatRebootCatcher c = g_catcher.load(); c != nullptr) {
        c();
        return;
    }
    const auto code = static_cast<int>(plat_setting_uint("platform.reboot_exit_code", 100, 255));
    std::fflush(nullptr);
    // Nothing of the process may run on after a reboot: no destructors, no
    // atexit handlers racing the threads still running.
    std::_Exit(code);
}
