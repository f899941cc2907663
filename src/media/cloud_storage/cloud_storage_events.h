// The recorder's six event slots. The caller holds its event lock around
// every call; reports go out through the given send function while it is held.
#pragma once

#include "base/types.h"

#define CLOUD_EVENT_SLOTS 6

typedef enum { EVENT_NONE = 0, EVENT_ONGOING = 1, EVENT_READY = 2, EVENT_INVALID = 3 } EVENT_STATUS_E;
typedef enum { NOTIFY_NONE = 0, NOTIFY_START = 1, NOTIFY_STOP = 2, NOTIFY_BOTH = 3 } EVENT_NOTIFY_TYPE_E;

typedef enum {
    EVENT_TYPE_MOTION_DETECT = 0,
    EVENT_TYPE_DOOR_BELL = 1,
    EVENT_TYPE_DEV_LINK = 2,
    EVENT_TYPE_PASSBY = 3,
    EVENT_TYPE_LINGER = 4,
    EVENT_TYPE_LEAVE_MESSAGE = 5,
    EVENT_TYPE_CALL_ACCEPT = 6,
    EVENT_TYPE_CALL_NOT_ACCEPT = 7,
    EVENT_TYPE_CALL_REFUSE = 8,
    EVENT_TYPE_HUMAN_DETECT = 9,
    EVENT_TYPE_CAT_DETECT = 10,
    EVENT_TYPE_CAR_DETECT = 11,
    EVENT_TYPE_BABY_CRY = 12,
    EVENT_TYPE_BANG = 13,
    EVENT_TYPE_FACE = 14,
    EVENT_TYPE_ANTIBREAK = 15,
    EVENT_TYPE_RECORD_ONLY = 16,
    EVENT_TYPE_IO_ALARM = 17,
    EVENT_TYPE_LOW_BATTERY = 18,
    EVENT_TYPE_NOUSE = 19,
    EVENT_TYPE_COVER = 20,
    EVENT_TYPE_FULL_BATTERY = 21,
    EVENT_TYPE_USER_IO = 22,
    EVENT_TYPE_INVALID = 23,
} ClOUD_STORAGE_EVENT_TYPE_E;

typedef INT_T EVENT_ID;

typedef struct {
    EVENT_ID event_id; // -1 when the slot was never used
    EVENT_STATUS_E status;
    INT_T type;
    UINT_T start_time;
    UINT_T end_time;
    EVENT_NOTIFY_TYPE_E notify_type;
    CHAR_T notify_info[512];
} CLOUD_STORAGE_EVENT_S;

typedef struct {
    CLOUD_STORAGE_EVENT_S slot[CLOUD_EVENT_SLOTS];
    EVENT_ID nextId; // starts at 1, never reset
    // Sends one event report; its result is only logged.
    OPERATE_RET (*send_report)(VOID_T* ctx, const CHAR_T* json);
    VOID_T* ctx;
} CLOUD_EVENT_LIST_S;

VOID_T cloud_events_init(CLOUD_EVENT_LIST_S* list);
// The new id, or -1: no free slot, or a device-link event without a source
// id (or one that is not one JSON value: "no data for iot event").
EVENT_ID cloud_events_add(CLOUD_EVENT_LIST_S* list, INT_T type, UINT_T start, UINT_T end,
                          const CHAR_T* sourceId);
// The first READY slot becomes ONGOING; its start report is sent if asked.
VOID_T cloud_events_start_one(CLOUD_EVENT_LIST_S* list);
// Ends every ONGOING/READY slot whose end is not after now (all slots with
// force), reporting {start, end} where asked.
VOID_T cloud_events_stop_due(CLOUD_EVENT_LIST_S* list, UINT_T now, UINT_T end, BOOL_T force);
// The first ONGOING/READY slot of the type ends at now.
VOID_T cloud_events_mark_stop(CLOUD_EVENT_LIST_S* list, INT_T type, UINT_T now);
BOOL_T cloud_events_pre_record_needed(const CLOUD_EVENT_LIST_S* list);
BOOL_T cloud_events_empty(const CLOUD_EVENT_LIST_S* list);
BOOL_T cloud_events_ongoing(const CLOUD_EVENT_LIST_S* list, INT_T type);
