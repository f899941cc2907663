// The LAN link as the engine sees it with no client connected: records the
// report texts it is handed. It stands in for the whole link: a unit of the
// device layer that calls one of its functions would otherwise bring the real
// link, whose report function clashes with this one.
#include "dp_engine_env.h"

#include "device/dp/smart_frame.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/prov/lan_pro.h"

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

// The rest of the link, never started here.
OPERATE_RET lan_pro_cntl_init(BOOL_T)
{
    return OPRT_OK;
}

OPERATE_RET lan_pro_cntl_exit(VOID_T)
{
    return OPRT_OK;
}

OPERATE_RET lan_data_report_cb(UINT_T, UINT_T, const BYTE_T*, UINT_T)
{
    return OPRT_LAN_NO_CLIENT;
}

INT_T lan_pro_cntl_get_valid_connect_cnt(VOID_T)
{
    return 0;
}

VOID_T lan_pro_set_udp_stop(BOOL_T) {}

OPERATE_RET lan_ipc_frm_register_cb(LAN_IPC_FRM_RECV_CB)
{
    return OPRT_OK;
}

OPERATE_RET lan_ipc_frm_unregister_cb(VOID_T)
{
    return OPRT_OK;
}

OPERATE_RET lan_ipc_tcp_send(const BYTE_T*, UINT_T)
{
    return OPRT_OK; // as the link answers with no client
}

VOID_T lan_pro_dispatch(INT_T, const LAN_APP_FRAME_S*) {}
