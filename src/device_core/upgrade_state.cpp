#include "device_core/upgrade_state.h"

#include "base/log/log.h"

#include <atomic>

namespace
{

std::atomic<UPGRADE_STATE_T>& state()
{
    static std::atomic<UPGRADE_STATE_T> s{UPGRADE_NONE};
    return s;
}

// from -> to, only when the state is still from.
void move(UPGRADE_STATE_T from, UPGRADE_STATE_T to)
{
    UPGRADE_STATE_T seen = from;
    if (state().compare_exchange_strong(seen, to)) {
        PR_DEBUG("upgrade state %u -> %u", from, to);
    }
}

} // namespace

VOID_T upgrade_state_sub_ordered(VOID_T)
{
    move(UPGRADE_NONE, UPGRADE_SUB_ORDERED);
}

VOID_T upgrade_state_image_arriving(VOID_T)
{
    // The image's first bytes can only follow an order for this device: a
    // sub-device's order never stands beside it.
    move(UPGRADE_NONE, UPGRADE_DOWNLOADING);
}

VOID_T upgrade_state_download_ended(VOID_T)
{
    move(UPGRADE_DOWNLOADING, UPGRADE_SERVICES_DOWN);
    move(UPGRADE_SUB_ORDERED, UPGRADE_NONE);
}

VOID_T upgrade_state_clear(VOID_T)
{
    const UPGRADE_STATE_T was = state().exchange(UPGRADE_NONE);
    if (was != UPGRADE_NONE) {
        PR_DEBUG("upgrade state %u -> %u", was, UPGRADE_NONE);
    }
}

UPGRADE_STATE_T upgrade_state(VOID_T)
{
    return state().load();
}
