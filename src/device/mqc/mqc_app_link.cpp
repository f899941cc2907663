// The main channel's link callbacks: login, loss, refusals, permission and
// the user name of each login.
#include "device/mqc/mqc_app_internal.h"

#include "base/log/log.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/device_hooks.h"
#include "device/dp/smart_frame.h"
#include "device/enrol/gw_reset.h"
#include "device_core/gw_cntl.h"

namespace
{

// From this refusal in a row on, the cloud is asked whether the device still exists.
constexpr BYTE_T kDenyAskFrom = 3;

} // namespace

VOID_T mqc_app_on_connected(VOID_T)
{
    PR_NOTICE("mqtt connected success");
    sf_start_sync_obj_dp();
    gw_mqtt_status(TRUE);
}

VOID_T mqc_app_on_disconnected(VOID_T)
{
    PR_NOTICE("mqtt is disconnected");
    gw_mqtt_status(FALSE);
}

VOID_T mqc_app_on_deny(BYTE_T deny_times)
{
    PR_ERR("mqtt connect deny times:%d", deny_times);
    if (deny_times < kDenyAskFrom) {
        return;
    }
    INT_T status = 0;
    const OPERATE_RET ret = http_gw_get_delete_status(&status);
    const GW_RESET_S rst{GW_REMOTE_UNACTIVE};
    if (ret == OPRT_OK && status == 2) {
        PR_NOTICE("gateway is unregistered");
        gw_unregister(&rst);
    } else if (ret == OPRT_OK && status == 1) {
        PR_NOTICE("gateway is unactived");
        gw_unactive(&rst);
    } else {
        PR_NOTICE("gateway get delete status ret:%d status:%d", ret, status);
    }
}

INT_T mqc_app_permit(VOID_T)
{
    const INT_T ret = iot_permit_mqtt_connect_cb();
    if (ret != 0) {
        PR_NOTICE("iot_permit_mqtt_connect_cb called ret:%d", ret);
        return -1;
    }
    // The station status reads the Wi-Fi station alone. The task asks once
    // more right after its login: a channel that is up then (over the wire,
    // the radio without an address) must go on reading, or its acknowledgements
    // and commands would wait unread until the link is given up.
    const BYTE_T nw = get_gw_nw_status();
    if (nw == GNS_UNVALID && get_mqc_conn_stat() != 1) {
        PR_NOTICE("get_gw_nw_status:%d", nw);
        return -1;
    }
    return 1;
}

VOID_T mqc_app_update_auth(VOID_T)
{
    const MqcClient client;
    mqtt_update_auth(client.get(), get_gw_cntl()->gw_if.id, nullptr);
}
