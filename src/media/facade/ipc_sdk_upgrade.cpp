// Firmware upgrade fronts: the download, the throttled progress over MQTT
// and the status for the cloud.
#include "media/facade/ipc_sdk_ctl.h"
#include "media/facade/ipc_sdk_test_seams.h"

#include "base/log/log.h"
#include "base/sys/sys_calls.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/mqc/mqc_app.h"

namespace
{

constexpr SYS_TICK_T kProgressGapMs = 2000;
constexpr UINT_T kProgressStep = 7;
constexpr UINT_T kProgressNearEnd = 94;

// Within 2 s of the last report a small step forward is skipped; a jump,
// a step back and every value past 94 still go out.
bool progress_skipped(const IPC_SDK_CTL_S& ctl, UINT_T percent, SYS_TICK_T now)
{
    // A report always goes out when nothing has been sent yet, or when at least 2000 ms have
    // passed since the last one.
    if (!ctl.upgd_reported || now - ctl.upgd_last_ms >= kProgressGapMs) {
        return false;
    }
    const UINT_T last = ctl.upgd_last_percent;
    // Suppose the last report was 40 and less than 2 s have passed. Then 45 is skipped; 50 is
    // sent, being a step of 10; 38 is sent, being a step back. Past 94, a rise such as 92 to 96 is
    // sent, but a repeat of 96 is skipped.
    return percent >= last && percent - last <= kProgressStep &&
           (percent <= kProgressNearEnd || percent <= last);
}

} // namespace

OPERATE_RET ravu_ipc_upgrade_sdk(const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                                 UPGRADE_NOTIFY_CB upgrd_notify_cb, VOID_T* pri_data)
{
    return gw_start_upgrade(nullptr, fw, get_file_cb, pri_data, upgrd_notify_cb, FALSE, 0);
}

OPERATE_RET ravu_ipc_upgrade_progress_report(UINT_T percent)
{
    if (percent > 100) {
        PR_ERR("invalid percent %d.", static_cast<int>(percent));
        return OPRT_COM_ERROR;
    }
    IPC_SDK_CTL_S& ctl = *ipc_sdk_ctl();
    const SYS_TICK_T now = GetSystemTickCount();
    if (progress_skipped(ctl, percent, now)) {
        return OPRT_OK;
    }
    // The throttle state is updated before the send, so a failed send still starts a new 2 s
    // window, and the function returns OK either way.
    ctl.upgd_reported = TRUE;
    ctl.upgd_last_ms = now;
    ctl.upgd_last_percent = percent;
    PR_NOTICE("mqtt report download percent:%d ", static_cast<int>(percent));
    const OPERATE_RET op_ret = mqc_upgd_progress_rept_v41(percent, nullptr, 0);
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu_iot_dev_upgd_progress_rept err:%d", op_ret);
    }
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_upgrade_offer_stored(const FW_UG_S* fw)
{
    return gw_upgrade_offer_stored(fw);
}

VOID_T ravu_ipc_upgrade_image_dir(const CHAR_T* dir)
{
    gw_upgrade_set_image_dir(dir);
}

OPERATE_RET ravu_ipc_upgrade_progress_status(const CHAR_T* devId, BYTE_T tp, INT_T status)
{
    // A null devId reports the gateway's own upgrade status; any other value reports that device's
    // status.
    if (devId == nullptr) {
        PR_NOTICE("send gw upgrade status to app [%d]", status);
        return http_gw_update_upgrade_status_v41(tp, status);
    }
    PR_NOTICE("send devId[%s] upgrade status to app [%d]", devId, status);
    return http_dev_update_upgd_stat_v41(devId, tp, status);
}

// This clears the throttle, so the next progress value is sent whatever it is, and the QR-code
// mark is cleared too.
VOID_T ravu_ipc_reset_fronts(VOID_T)
{
    IPC_SDK_CTL_S& ctl = *ipc_sdk_ctl();
    ctl.upgd_reported = FALSE;
    ctl.upgd_last_ms = 0;
    ctl.upgd_last_percent = 0;
    ctl.qrcode_taken = FALSE;
}
