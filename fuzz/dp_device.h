// For fuzz targets of the data-point engine and the LAN link: the device
// "own1" with the engine's schema fixture bound, in memory only (no store).
// Include in one source per target.
#pragma once

#include "../tests/device_dp/dp_schema_fixture.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"

#include <cstring>

namespace dpfuzz
{

// stat: the enrolment state the device is left in.
inline bool device_up(BYTE_T stat)
{
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
    GW_CNTL_S* gw = get_gw_cntl();
    gw->dev_maps = hashmap_new(5, Malloc, Free);
    CreateMutexAndInit(&gw->dev_mutex);
    strcpy(gw->gw_if.id, "own1");
    gw->gw_wsm.stat = stat;
    DEV_DESC_IF_S d{};
    strcpy(d.id, "own1");
    d.bind = TRUE;
    return gw_lc_bind_device(&d, kDpSchemaFixture) == OPRT_OK;
}

} // namespace dpfuzz
