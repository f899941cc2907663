// The tick, sleep, the system heap and the platform queries that have fixed
// answers on this platform.

#include "base/sys/sys_calls.h"

#include "platform/mono_clock.h"

#include <array>
#include <cstdlib>
#include <unistd.h>

namespace
{
// Nothing in this system fills the serial number.
std::array<CHAR_T, 33> s_serial_no{};
} // namespace

// Widened without sign: the high word stays 0 and the count wraps at 2^32.
SYS_TICK_T GetSystemTickCount(VOID_T)
{
    return static_cast<SYS_TICK_T>(plat_tick_ms());
}

VOID_T SystemSleep(TIME_MS msTime)
{
    if (msTime / 1000 != 0) {
        sleep(msTime / 1000);
    }
    if (msTime % 1000 != 0) {
        usleep((msTime % 1000) * 1000);
    }
}

void* SysMalloc(size_t reqSize)
{
    return std::malloc(reqSize);
}

VOID_T SysFree(void* pReqMem)
{
    std::free(pReqMem);
}

CHAR_T* GetSerialNo(VOID_T)
{
    return s_serial_no[0] != '\0' ? s_serial_no.data() : nullptr;
}

const CHAR_T* system_get_rst_info(VOID_T)
{
    return "do't support get reset reason";
}
