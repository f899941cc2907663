#include "media/cloud_storage/cloud_storage_events.h"

#include "base/log/log.h"
#include "media/cloud_storage/cloud_storage_text.h"

namespace
{

void end_slot(CLOUD_EVENT_LIST_S* list, int i, UINT_T end)
{
    CLOUD_STORAGE_EVENT_S& e = list->slot[i];
    if (e.notify_type == NOTIFY_STOP || e.notify_type == NOTIFY_BOTH) {
        if (cloud_storage_report_text(e.notify_info, sizeof(e.notify_info), e.start_time, end, e.type,
                                      nullptr) == OPRT_OK) {
            list->send_report(list->ctx, e.notify_info);
        }
    }
    e.status = EVENT_NONE;
    e.type = EVENT_TYPE_INVALID;
    e.notify_type = NOTIFY_NONE;
    e.notify_info[0] = '\0';
    PR_DEBUG("event index %d stop", i);
}

} // namespace

VOID_T cloud_events_init(CLOUD_EVENT_LIST_S* list)
{
    for (auto& e : list->slot) {
        e = CLOUD_STORAGE_EVENT_S{};
        e.event_id = -1;
        e.status = EVENT_NONE;
        e.type = EVENT_TYPE_INVALID;
    }
    if (list->nextId <= 0) {
        list->nextId = 1;
    }
}

EVENT_ID cloud_events_add(CLOUD_EVENT_LIST_S* list, INT_T type, UINT_T start, UINT_T end,
                          const CHAR_T* sourceId)
{
    for (int i = 0; i < CLOUD_EVENT_SLOTS; ++i) {
        CLOUD_STORAGE_EVENT_S& e = list->slot[i];
        if (e.status != EVENT_NONE) {
            continue;
        }
        if (type == EVENT_TYPE_DEV_LINK) {
            if (sourceId == nullptr || cloud_storage_report_text(e.notify_info, sizeof(e.notify_info), start,
                                                                 end, type, sourceId) != OPRT_OK) {
                PR_ERR("no data for iot event");
                return -1;
            }
            e.notify_type = NOTIFY_START;
        } else {
            e.notify_type = type == EVENT_TYPE_RECORD_ONLY ? NOTIFY_NONE : NOTIFY_STOP;
            e.notify_info[0] = '\0';
        }
        e.status = EVENT_READY;
        e.event_id = list->nextId++;
        e.type = type;
        e.start_time = start;
        e.end_time = end;
        PR_DEBUG("new event index %d, id: %u, added: type %d,notify type %d[%u-%u]", i, e.event_id, type,
                 e.notify_type, start, end);
        return e.event_id;
    }
    return -1;
}

VOID_T cloud_events_start_one(CLOUD_EVENT_LIST_S* list)
{
    for (auto& e : list->slot) {
        if (e.status == EVENT_READY) {
            e.status = EVENT_ONGOING;
            if (e.notify_type == NOTIFY_START || e.notify_type == NOTIFY_BOTH) {
                list->send_report(list->ctx, e.notify_info);
            }
            return;
        }
    }
}

VOID_T cloud_events_stop_due(CLOUD_EVENT_LIST_S* list, UINT_T now, UINT_T end, BOOL_T force)
{
    for (int i = 0; i < CLOUD_EVENT_SLOTS; ++i) {
        const CLOUD_STORAGE_EVENT_S& e = list->slot[i];
        if (force ? e.status != EVENT_NONE
                  : ((e.status == EVENT_ONGOING || e.status == EVENT_READY) && e.end_time <= now)) {
            end_slot(list, i, end);
        }
    }
}

VOID_T cloud_events_mark_stop(CLOUD_EVENT_LIST_S* list, INT_T type, UINT_T now)
{
    // Only the first ONGOING or READY slot of the type, in array order, is changed. Its end_time
    // becomes now, so the next cloud_events_stop_due call whose now is at least that value ends
    // it.
    for (auto& e : list->slot) {
        if ((e.status == EVENT_ONGOING || e.status == EVENT_READY) && e.type == type) {
            e.end_time = now;
            return;
        }
    }
}

// Returns TRUE only when at least one slot is READY and none is ONGOING. Any ONGOING slot returns
// FALSE at once, and an all-NONE list gives FALSE.
BOOL_T cloud_events_pre_record_needed(const CLOUD_EVENT_LIST_S* list)
{
    bool ready = false;
    for (const auto& e : list->slot) {
        if (e.status == EVENT_ONGOING) {
            return FALSE;
        }
        ready = ready || e.status == EVENT_READY;
    }
    return ready ? TRUE : FALSE;
}

BOOL_T cloud_events_empty(const CLOUD_EVENT_LIST_S* list)
{
    for (const auto& e : list->slot) {
        if (e.status != EVENT_NONE) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL_T cloud_events_ongoing(const CLOUD_EVENT_LIST_S* list, INT_T type)
{
    for (const auto& e : list->slot) {
        if (e.status == EVENT_ONGOING && e.type == type) {
            return TRUE;
        }
    }
    return FALSE;
}
