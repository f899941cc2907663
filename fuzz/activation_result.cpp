// links: device cloud device_core base platform
// The activation result taken through its steps (keys, ids, schema binding,
// the skill hand-over, the stored records) against a scratch store: wrong
// member types, overlong texts and deep nesting end in a log line or a
// stored activation, never a crash or a write past a field.
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "base/queue/cmmod.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/settings.h"
#include "scratch_device.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool setup()
{
    if (!scratch::store_up("ravu_fuzz_actv_")) {
        return false;
    }
    GW_BASE_IF_S bi{};
    std::strcpy(bi.uuid, "uuid0a1b2c3d4e5f");
    std::strcpy(bi.auth_key, "AuthKey0123456789abcdefABCDEF012");
    wd_gw_base_if_write(&bi);
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    return gw_cntl_init(&cfg, "ProdKey", "1.0.0", "1.0.0", 0, nullptr, 0) == OPRT_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = setup();
    if (!up) {
        abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* result = cJSON_Parse(text.c_str());
    GW_CNTL_S* gw = get_gw_cntl();
    gw->gw_wsm.stat = GW_REGISTERED;
    enrol::store_activation(result);
    cJSON_Delete(result);
    scratch::check_text(gw->gw_if.id);
    scratch::check_text(gw->gw_if.schema_id);
    scratch::check_text(gw->gw_actv.key);
    scratch::check_text(gw->gw_actv.local_key);
    if (gw->gw_if.id[0] != '\0') {
        gw_lc_unbind_device(gw->gw_if.id);
    }
    return 0;
}
