// The public init of AI detection: the cloud's, the application's and the
// clock's calls as the outside table, the worker, the MQTT order callback and
// the AIDETECT skill. Kept apart so the state machine links without them.
#include "base/sys/sys_calls.h"
#include "base/time/uni_time.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/storage_ca.h"
#include "device/ipc/ipc_mqt_process.h"
#include "media/hooks/media_app_hooks.h"
#include "media/notify/ai_detect_storage.h"
#include "media/notify/ravu_ipc_notify.h"
#include "media/skill/ipc_skill.h"

namespace
{

VOID_T app_snapshot(BYTE_T* buf, UINT_T* size)
{
    ravu_ipc_get_snapshot_cb(buf, size);
}

void mqtt_order_cb(const CHAR_T* action, const CHAR_T* mode)
{
    ai_detect_order(action, mode);
}

} // namespace

OPERATE_RET ravu_ipc_ai_detect_storage_init(IPC_MEDIA_INFO_S* media_setting)
{
    if (ai_detect_io()->config_get == nullptr) {
        const AI_DETECT_IO_S io = {httpc_cloud_ai_config_get,
                                   cloud_require_new_ca,
                                   post_data_to_ai_server,
                                   httpc_cloud_ai_detect_msg_report,
                                   app_snapshot,
                                   ravu_ipc_notify_with_event,
                                   uni_time_get_posix,
                                   uni_time_get_posix_ms,
                                   SystemSleep};
        ai_detect_set_io(&io);
    }
    const OPERATE_RET rc = ai_detect_init_with_thread(media_setting);
    if (rc != OPRT_OK) {
        return rc;
    }
    ravu_ipc_mqt_cloud_ai_cb(mqtt_order_cb);
    const INT_T on = 1;
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_AIDETECT, &on);
    return OPRT_OK;
}
