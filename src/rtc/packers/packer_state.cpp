/*
 * Holds the one zero-initialized counter block that every packer reaches, and checks client
 * indexes against its arrays.
 */
#include "rtc/packers/packer_state.h"

#include "base/log/log.h"

namespace
{

RavuPackerCounters s_counters{};

} // namespace

RavuPackerCounters& ravu_packer_counters()
{
    return s_counters;
}

bool ravu_packer_client_ok(int client)
{
    if (client < 0 || client >= RAVU_PACK_MAX_CLIENTS) {
        PR_ERR("input param error client[%d]", client);
        return false;
    }
    return true;
}
