// The notification operations of the camera SDK: motion pictures (data point
// 115), the doorbell press (MQTT event and a presigned snapshot URL as data
// point 154) and generic notifications (data point 185), each upload under the
// facade's notification mutex, with the motion and generic rate windows.
#pragma once

#include "media/facade/ravu_ipc_sdk.h"

#define NOTIFY_MOTION_MAX_SIZE 153600
#define NOTIFY_DP_MOTION 115
#define NOTIFY_DP_DOORBELL 154
#define NOTIFY_DP_GENERIC 185

OPERATE_RET ravu_ipc_notify_motion_detect(CHAR_T* snap_buffer, UINT_T snap_size,
                                          NOTIFICATION_CONTENT_TYPE_E type);
OPERATE_RET ravu_ipc_notify_door_bell_press_generic(DOORBELL_TYPE_E doorbell_type, CHAR_T* snap_buffer,
                                                    UINT_T snap_size, NOTIFICATION_CONTENT_TYPE_E type);
OPERATE_RET ravu_ipc_door_bell_press(DOORBELL_TYPE_E doorbell_type, CHAR_T* snap_buffer, UINT_T snap_size,
                                     NOTIFICATION_CONTENT_TYPE_E type);
OPERATE_RET ravu_ipc_notify_door_bell_press(CHAR_T* snap_buffer, UINT_T snap_size,
                                            NOTIFICATION_CONTENT_TYPE_E type);
OPERATE_RET ravu_ipc_notify_generic(NOTIFICATION_DATA_GENERIC_T* notify);
OPERATE_RET ravu_ipc_notify_with_text(NOTIFICATION_DATA_GENERIC_T* notify, NOTIFY_TEXT_T* text);
OPERATE_RET ravu_ipc_notify_with_event(CHAR_T* snap_buffer, UINT_T snap_size,
                                       NOTIFICATION_CONTENT_TYPE_E type, NOTIFICATION_NAME_E name);
