/*
 * Forwards the firmware calls to the gateway upgrade job. The leading nullptr selects the device
 * itself, and pri_data moves ahead of the notify callback in the argument order.
 */
#include "device/iot/ravu_iot_upgrade.h"

OPERATE_RET ravu_iot_upgrade_gw_notify(const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                                       UPGRADE_NOTIFY_CB upgrd_nofity_cb, VOID_T* pri_data, BOOL_T notify,
                                       UINT_T download_buf_size)
{
    return gw_start_upgrade(nullptr, fw, get_file_cb, pri_data, upgrd_nofity_cb, notify, download_buf_size);
}

OPERATE_RET ravu_iot_gw_version_update(BYTE_T type, const CHAR_T* ver)
{
    return gw_update_version(type, ver);
}
