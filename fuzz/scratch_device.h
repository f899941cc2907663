// For fuzz targets that run device services: a store in a scratch folder of
// its own (DEVICE_ROOT), "cmmod" started, and the check that a text field
// still ends inside its buffer. Include in one source per target.
#pragma once

#include "base/log/log.h"
#include "base/queue/cmmod.h"
#include "device/device_hooks.h"
#include "device_core/ws_db.h"
#include "scratch_dir.h"

#include <cstdlib>
#include <cstring>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace scratch
{

// prefix: the start of the folder's name, e.g. "ravu_fuzz_x_" (scratch_dir.h).
inline bool store_up(const char* prefix)
{
    static const BYTE_T kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
    if (fuzzdir::make(prefix) == nullptr) {
        return false;
    }
    return cmmod_init() == OPRT_OK && ws_db_init("/store/", kKey, sizeof kKey) == OPRT_OK;
}

template <size_t N> void check_text(const CHAR_T (&field)[N])
{
    if (memchr(field, '\0', N) == nullptr) {
        abort();
    }
}

} // namespace scratch
