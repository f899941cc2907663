// The LAN link as the engine sees it with no client connected: records the
// report texts it is handed.
#include "dp_engine_env.h"

#include "device/dp/smart_frame.h"
#include "device/lan/lan_dp_report.h"

// The LAN link as the engine sees it, with no client connected.
OPERATE_RET lan_dp_sata_report(void* data, UINT_T len)
{
    if (len != sizeof(void*)) {
        dptest::record_event("lan bad length");
        return OPRT_INVALID_PARM;
    }
    const auto* rfc = static_cast<RFC_DATA_S*>(data);
    const auto* msg = reinterpret_cast<const MSG_DATA_S*>(rfc->data);
    dptest::record_event(std::string("lan ") + msg->data);
    return OPRT_LAN_NO_CLIENT;
}
