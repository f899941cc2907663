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
    const std::string text = plat_setting("platform.reboot_exit_code", "100");
    char* end = nullptr;
    const long code = std::strtol(text.c_str(), &end, 10);
    std::fflush(nullptr);
    // Nothing of the process may run on after a reboot: no destructors, no
    // atexit handlers racing the threads still running.
    std::_Exit(end != text.c_str() && code >= 0 && code <= 255 ? static_cast<int>(code) : 100);
}
