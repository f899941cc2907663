// The recorder's public event calls, pause and resume, and the cloud's
// store orders and event triggers (MQTT 300 and 307).
#include "base/log/log.h"
#include "media/cloud_storage/cloud_storage_ctl.h"
#include "media/cloud_storage/cloud_storage_text.h"
#include "media/hooks/media_app_hooks.h"
#include "media/ring/ring_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// 301 polls of 100 ms let event_stop wait about 30 seconds.
constexpr int kStopPolls = 301;

bool inited()
{
    return cloud_storage_ctl().inited.load();
}

// The common refusals of the event calls: -1 not inited, -2000 disabled or no order.
OPERATE_RET usable()
{
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        PR_ERR("cloud storage not inited");
        return OPRT_COM_ERROR;
    }
    if (!c.enable.load()) {
        PR_WARN("cloud storage is disabled now");
        return OPRT_CLOUD_STORAGE_REFUSED;
    }
    if (c.type.load() == ClOUD_STORAGE_TYPE_INVALID) {
        PR_WARN("cloud storage type error %d", c.type.load());
        return OPRT_CLOUD_STORAGE_REFUSED;
    }
    return OPRT_OK;
}

UINT_T now()
{
    return static_cast<UINT_T>(cloud_storage_ctl().io.now());
}

int find_id(const CLOUD_EVENT_LIST_S& list, EVENT_ID id)
{
    // An id of -1 never matches, not even a slot holding -1; when nothing matches the result is
    // also -1.
    for (int i = 0; i < CLOUD_EVENT_SLOTS; ++i) {
        if (id != -1 && list.slot[i].event_id == id) {
            return i;
        }
    }
    return -1;
}

bool snapshot_ok(const CHAR_T* buf, UINT_T size)
{
    // Sizes from 1 to CLOUD_STORAGE_SNAPSHOT_MAX bytes are accepted.
    return buf != nullptr && size >= 1 && size <= CLOUD_STORAGE_SNAPSHOT_MAX;
}

// The "pic" notification: one JPEG unit with the trigger's extra.
void notify_picture(CloudStorageCtl& c, const std::vector<BYTE_T>& pic, UINT_T size, const CHAR_T* extra)
{
    // ext, mem and pic stay alive only until this function returns, so notify_generic must be done
    // with extra_data and the unit by then.
    const std::string ext = std::string("\"ext\":") + extra;
    // Room for the header and exactly one unit, zeroed so the fields left unset start at 0.
    std::vector<BYTE_T> mem(sizeof(NOTIFICATION_DATA_GENERIC_T) + sizeof(NOTIFICATION_UNIT_T), 0);
    auto* n = reinterpret_cast<NOTIFICATION_DATA_GENERIC_T*>(mem.data());
    n->unit_count = 1;
    n->name = NOTIFICATION_NAME_DEV_LINK;
    n->extra_data = const_cast<CHAR_T*>(ext.c_str());
    std::snprintf(n->type, sizeof(n->type), "image");
    std::snprintf(n->with, sizeof(n->with), "resources");
    n->unit[0].data = const_cast<BYTE_T*>(pic.data());
    n->unit[0].len = static_cast<INT_T>(size);
    n->unit[0].type = NOTIFICATION_CONTENT_JPEG;
    const OPERATE_RET rc = c.io.notify_generic(n);
    if (rc != OPRT_OK) {
        PR_ERR("fail to notify picture %d", rc);
    }
}

} // namespace

OPERATE_RET ravu_ipc_cloud_storage_set_pre_record_time(INT_T seconds)
{
    if (seconds < 0) {
        PR_ERR("pre_record_time error：%d", seconds);
        return OPRT_INVALID_PARM;
    }
    if (!inited()) {
        PR_ERR("cloud storage not inited");
        return OPRT_COM_ERROR;
    }
    const INT_T max = ravu_ipc_ring_buffer_get_max_buf_secs();
    if (max < 0) {
        PR_ERR("ringbuf not inited, can't set cloud pre record");
        return OPRT_COM_ERROR;
    }
    // Two seconds of the ring buffer stay spare: with a 10-second buffer, 0 to 7 are accepted and
    // 8 is refused.
    if (seconds >= max - 2) {
        PR_ERR("pre_record too long, pre record %d seconds, ringbuf max :%d seconds. valid size[0 ~ "
               "(ringbuf_max "
               "-2)]",
               seconds, max);
        return OPRT_INVALID_PARM;
    }
    cloud_storage_ctl().pre_record_time = seconds;
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_cloud_storage_event_start(CHAR_T* snapshot_buffer, UINT_T snapshot_size,
                                               ClOUD_STORAGE_EVENT_TYPE_E type)
{
    PR_NOTICE("start event type %d, size %u", type, snapshot_size);
    if (!snapshot_ok(snapshot_buffer, snapshot_size)) {
        PR_ERR("invalid input snapshot_size %u", snapshot_size);
        return OPRT_INVALID_PARM;
    }
    if (type != EVENT_TYPE_MOTION_DETECT && type != EVENT_TYPE_DOOR_BELL) {
        PR_ERR("ravu_ipc_cloud_storage_event_start support only type md and doorbell, use "
               "ravu_ipc_cloud_storage_event_add instead");
        return OPRT_INVALID_PARM;
    }
    // The arguments are checked before the state, so a bad snapshot gives OPRT_INVALID_PARM even
    // when the recorder is not inited.
    const OPERATE_RET ok = usable();
    if (ok != OPRT_OK) {
        return ok;
    }
    CloudStorageCtl& c = cloud_storage_ctl();
    const UINT_T t = now();
    {
        // The ongoing check and the add share one hold of event_lock, so two starts of the same
        // type cannot both pass the check.
        std::lock_guard<std::mutex> g(c.event_lock);
        if (cloud_events_ongoing(&c.events, type)) {
            PR_WARN("event type %d on going now, stop it first", type);
            return OPRT_CLOUD_STORAGE_REFUSED;
        }
        UINT_T videoTime = 0;
        {
            // c.lock is taken inside event_lock here, so no path may take event_lock while it
            // holds c.lock.
            std::lock_guard<std::mutex> cg(c.lock);
            videoTime = c.cloud_config.video_time;
        }
        // The event runs from now for the order's video_time seconds.
        if (cloud_events_add(&c.events, type, t, t + videoTime, nullptr) < 0) {
            PR_ERR("fail to add event");
            return OPRT_CLOUD_STORAGE_REFUSED;
        }
    }
    PR_DEBUG("new event added to list, time %u", t);
    BYTE_T* enc = nullptr;
    UINT_T encSize = 0;
    // The event is already listed, so a failed encryption or upload only changes the return code.
    OPERATE_RET rc = cloud_storage_encrypt_picture(c, reinterpret_cast<const BYTE_T*>(snapshot_buffer),
                                                   snapshot_size, &enc, &encSize);
    if (rc == OPRT_OK) {
        rc = cloud_storage_put_picture(c, enc, encSize, t);
    }
    PR_NOTICE("new event start done, time %u", t);
    return rc;
}

EVENT_ID ravu_ipc_cloud_storage_event_add(CHAR_T* snapshot_buffer, UINT_T snapshot_size,
                                          ClOUD_STORAGE_EVENT_TYPE_E type, UINT_T max_duration)
{
    if (!inited()) {
        return -1;
    }
    if (!snapshot_ok(snapshot_buffer, snapshot_size) || type < 0 || type >= EVENT_TYPE_INVALID) {
        PR_ERR("invalid input snapshot_size %u type %d(%d)", snapshot_size, type, EVENT_TYPE_INVALID);
        return -1;
    }
    CloudStorageCtl& c = cloud_storage_ctl();
    UINT_T videoTime = 0;
    {
        std::lock_guard<std::mutex> cg(c.lock);
        videoTime = c.cloud_config.video_time;
    }
    // Capped by the order: asking for 120 seconds with a video_time of 60 gives a 60-second event.
    if (max_duration > videoTime) {
        PR_NOTICE("change duration from %u to %u because of order config", max_duration, videoTime);
        max_duration = videoTime;
    }
    if (usable() != OPRT_OK) {
        return -1;
    }
    BYTE_T* enc = nullptr;
    UINT_T encSize = 0;
    // The picture is encrypted before the event is added, so a refused add leaves only this buffer
    // to free.
    if (cloud_storage_encrypt_picture(c, reinterpret_cast<const BYTE_T*>(snapshot_buffer), snapshot_size,
                                      &enc, &encSize) != OPRT_OK) {
        return -1;
    }
    const UINT_T t = now();
    EVENT_ID id = -1;
    {
        std::lock_guard<std::mutex> g(c.event_lock);
        id = cloud_events_add(&c.events, type, t, t + max_duration, nullptr);
    }
    if (id < 0) {
        PR_ERR("fail to add event");
        std::free(enc);
        return -1;
    }
    // An upload failure keeps the event and only logs it by id.
    if (cloud_storage_put_picture(c, enc, encSize, t) != OPRT_OK) {
        cloud_storage_ls(CS_LS_UPLOAD_ERR, id, true);
    }
    PR_NOTICE("add event start done, event_id %d time %u-%u", id, t, t + max_duration);
    return id;
}

OPERATE_RET ravu_ipc_cloud_storage_event_stop(VOID_T)
{
    PR_NOTICE("stop event MD");
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        return OPRT_COM_ERROR;
    }
    {
        std::lock_guard<std::mutex> g(c.event_lock);
        // Motion and doorbell events are both marked to stop at the same moment.
        cloud_events_mark_stop(&c.events, EVENT_TYPE_MOTION_DETECT, now());
        cloud_events_mark_stop(&c.events, EVENT_TYPE_DOOR_BELL, now());
    }
    // event_lock is released during each sleep so the slots can change. The wait ends once no
    // motion or doorbell slot has a status other than EVENT_NONE.
    for (int i = 0; i < kStopPolls; ++i) {
        c.io.sleep_ms(100);
        bool left = false;
        {
            std::lock_guard<std::mutex> g(c.event_lock);
            for (const auto& e : c.events.slot) {
                left = left || (e.status != EVENT_NONE &&
                                (e.type == EVENT_TYPE_MOTION_DETECT || e.type == EVENT_TYPE_DOOR_BELL));
            }
        }
        if (!left) {
            PR_NOTICE("stop event done");
            return OPRT_OK;
        }
    }
    // Reached after the 301st poll; the events stay marked and the caller gets an error.
    PR_WARN("stop event timeout, force return");
    return OPRT_COM_ERROR;
}

OPERATE_RET ravu_ipc_cloud_storage_event_delete(EVENT_ID event_id)
{
    PR_NOTICE("delete event %d", event_id);
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> g(c.event_lock);
    const int i = find_id(c.events, event_id);
    if (i >= 0) {
        // Deleting ends the event now by moving its end_time; the slot is not freed here. An
        // unknown id still returns OPRT_OK.
        c.events.slot[i].end_time = now();
    }
    PR_NOTICE("delete event done");
    return OPRT_OK;
}

EVENT_STATUS_E ravu_ipc_cloud_storage_get_event_status(ClOUD_STORAGE_EVENT_TYPE_E type)
{
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        return EVENT_INVALID;
    }
    std::lock_guard<std::mutex> g(c.event_lock);
    // The first slot of the type, in slot order, answers whatever its status; only a type held in
    // no slot gives EVENT_NONE.
    for (const auto& e : c.events.slot) {
        if (e.type == type) {
            return e.status;
        }
    }
    return EVENT_NONE;
}

EVENT_STATUS_E ravu_ipc_cloud_storage_get_event_status_by_id(EVENT_ID event_id)
{
    // There is no inited check here: -1 gives EVENT_INVALID and an unknown id gives EVENT_NONE.
    if (event_id == -1) {
        return EVENT_INVALID;
    }
    CloudStorageCtl& c = cloud_storage_ctl();
    std::lock_guard<std::mutex> g(c.event_lock);
    const int i = find_id(c.events, event_id);
    return i >= 0 ? c.events.slot[i].status : EVENT_NONE;
}

OPERATE_RET ravu_ipc_cloud_storage_event_notify(EVENT_ID event_id, ClOUD_STORAGE_EVENT_TYPE_E type)
{
    const OPERATE_RET ok = usable();
    if (ok != OPRT_OK) {
        return ok;
    }
    if (type < 0 || type >= EVENT_TYPE_INVALID) {
        PR_ERR("invalid event type");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("event notify for type %d id %d", type, event_id);
    CloudStorageCtl& c = cloud_storage_ctl();
    std::lock_guard<std::mutex> g(c.event_lock);
    const int i = find_id(c.events, event_id);
    // A known event with a status other than EVENT_NONE gets a report from its start to now, built
    // and sent while event_lock is held. An unknown id returns OPRT_OK with nothing sent.
    if (i >= 0 && c.events.slot[i].status != EVENT_NONE) {
        CHAR_T text[CLOUD_REPORT_TEXT_CAP];
        if (cloud_storage_report_text(text, sizeof(text), c.events.slot[i].start_time, now(), type,
                                      nullptr) != OPRT_OK ||
            cloud_storage_send_report(text) != OPRT_OK) {
            PR_ERR("fail to add event");
            return OPRT_CLOUD_STORAGE_REFUSED;
        }
    }
    PR_NOTICE("event notify done");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_cloud_storage_set_event_type(EVENT_ID event_id, ClOUD_STORAGE_EVENT_TYPE_E type)
{
    const OPERATE_RET ok = usable();
    if (ok != OPRT_OK) {
        return ok;
    }
    // The record-only type cannot be set on an event.
    if (type < 0 || type >= EVENT_TYPE_INVALID || type == EVENT_TYPE_RECORD_ONLY) {
        PR_ERR("invalid event type");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("event[%d] type set to %d", event_id, type);
    CloudStorageCtl& c = cloud_storage_ctl();
    OPERATE_RET rc = OPRT_INVALID_PARM;
    {
        std::lock_guard<std::mutex> g(c.event_lock);
        const int i = find_id(c.events, event_id);
        // Only a ready or ongoing event can change type; any other id leaves rc as
        // OPRT_INVALID_PARM.
        if (i >= 0 && (c.events.slot[i].status == EVENT_ONGOING || c.events.slot[i].status == EVENT_READY)) {
            CLOUD_STORAGE_EVENT_S& e = c.events.slot[i];
            e.type = type;
            // An event with no notification set gets NOTIFY_STOP; a notification type already set
            // is kept.
            if (e.notify_type == NOTIFY_NONE) {
                e.notify_type = NOTIFY_STOP;
            }
            rc = OPRT_OK;
        }
    }
    PR_NOTICE("event type set done, ret:%d", rc);
    return rc;
}

VOID_T ravu_ipc_cloud_storage_pause(VOID_T)
{
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        PR_ERR("cloud storage not inited");
        return;
    }
    // exchange sets the flag and returns the old value, so only a real change wakes the storage,
    // and a second pause does nothing.
    if (!c.enable.exchange(false)) {
        PR_NOTICE("cloud storage is already disabled now");
        return;
    }
    cloud_storage_wake(c);
    PR_NOTICE("pause cloud storage done");
}

VOID_T ravu_ipc_cloud_storage_resume(VOID_T)
{
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        PR_ERR("cloud storage not inited");
        return;
    }
    // Same as pause: only a real change from disabled to enabled wakes the storage.
    if (c.enable.exchange(true)) {
        PR_NOTICE("cloud storage is already enabled now");
        return;
    }
    cloud_storage_wake(c);
    PR_NOTICE("resume cloud storage done");
}

VOID_T cloud_storage_order_change(const CHAR_T* action, const CHAR_T* store_mode)
{
    PR_NOTICE("receive cloud storage message from server[action:%s store_mode:%s]", action ? action : "",
              store_mode ? store_mode : "");
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        PR_WARN("not inited, just return");
        return;
    }
    // Any action other than "store", including none, withdraws the order: the mode becomes "max"
    // and the type invalid.
    if (action == nullptr || std::strcmp(action, "store") != 0) {
        std::lock_guard<std::mutex> g(c.lock);
        std::snprintf(c.cloud_config.store_mode, sizeof(c.cloud_config.store_mode), "max");
        c.type = ClOUD_STORAGE_TYPE_INVALID;
        // Withdrawn: asked again after the hourly wait, not at once.
        c.expire_time = c.io.now();
    } else {
        bool same = false;
        {
            std::lock_guard<std::mutex> g(c.lock);
            // A mode equal to the held config changes nothing; a different or null mode makes
            // cloud_storage_refresh_config run.
            same = store_mode != nullptr && std::strcmp(store_mode, c.cloud_config.store_mode) == 0;
        }
        if (same) {
            PR_NOTICE("keep going");
        } else {
            cloud_storage_refresh_config(c);
            PR_NOTICE("new cloud type -> %d", c.type.load());
        }
    }
    // Both paths log the resulting type and wake the storage so that it sees the new state.
    cloud_storage_ls(CS_LS_ORDER, c.type.load(), false);
    cloud_storage_wake(c);
    PR_NOTICE("order change done");
}

VOID_T cloud_storage_event_trigger(const CHAR_T* action, INT_T duration, const CHAR_T* extra)
{
    if (action == nullptr || extra == nullptr) {
        PR_ERR("null input");
        return;
    }
    CloudStorageCtl& c = cloud_storage_ctl();
    if (!c.inited.load()) {
        PR_WARN("not inited, just return");
        return;
    }
    // Accepted durations are 0 to CLOUD_STORAGE_TRIGGER_MAX seconds.
    if (duration > CLOUD_STORAGE_TRIGGER_MAX || duration < 0) {
        PR_WARN("duration too big %d", duration);
        return;
    }
    // A pause blocks triggers, but a valid order type is checked only for actions that record.
    if (!c.enable.load()) {
        PR_WARN("cloud storage is disabled now");
        return;
    }
    PR_NOTICE("receive cloud storage event trigger via mqtt action %s durantion %d", action, duration);
    // The extra goes into a report and a notification as JSON: only one whole
    // JSON value is taken.
    std::string ext;
    if (cloud_storage_trigger_extra(extra, &ext) != OPRT_OK) {
        PR_ERR("no data for iot event");
        return;
    }
    BOOL_T pic = FALSE;
    BOOL_T record = FALSE;
    if (cloud_storage_trigger_action(action, &pic, &record) != OPRT_OK) {
        PR_WARN("unsupported action");
        return;
    }
    std::vector<BYTE_T> snap(CLOUD_STORAGE_SNAPSHOT_MAX, 0);
    // size goes in as the buffer's capacity and comes back as the snapshot's length, where 0 means
    // no snapshot.
    UINT_T size = CLOUD_STORAGE_SNAPSHOT_MAX;
    ravu_ipc_get_snapshot_cb(snap.data(), &size);
    if (size == 0 || size > CLOUD_STORAGE_SNAPSHOT_MAX) {
        PR_ERR("fail to get snap or oversize %u", size);
        return;
    }
    UINT_T start = 0;
    if (record) {
        if (c.type.load() == ClOUD_STORAGE_TYPE_INVALID) {
            PR_WARN("cloud storage type error %d", c.type.load());
            return;
        }
        start = now();
        EVENT_ID id = -1;
        {
            std::lock_guard<std::mutex> g(c.event_lock);
            // The event carries the checked extra and lasts duration seconds from start.
            id = cloud_events_add(&c.events, EVENT_TYPE_DEV_LINK, start,
                                  start + static_cast<UINT_T>(duration), ext.c_str());
        }
        if (id < 0) {
            PR_ERR("fail to add event");
            return;
        }
    }
    // The picture notification goes out for any action that sets pic, whether or not it also
    // records.
    if (pic) {
        notify_picture(c, snap, size, ext.c_str());
    }
    if (record) {
        BYTE_T* enc = nullptr;
        UINT_T encSize = 0;
        if (cloud_storage_encrypt_picture(c, snap.data(), size, &enc, &encSize) != OPRT_OK ||
            cloud_storage_put_picture(c, enc, encSize, start) != OPRT_OK) {
            // An upload failure is logged with the event's start time rather than its id.
            cloud_storage_ls(CS_LS_UPLOAD_ERR, static_cast<INT_T>(start), true);
        }
    }
}
