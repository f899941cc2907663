/*
 * Keeps the gateway's cloud schedules in a growable slot array inside one function-local manager
 * and drives everything from a 15 s periodic message. Each round query_cb counts a tick, refreshes
 * from the cloud when forced or when the tick passes 99, then checks the held schedules against
 * the local minute and runs those that are due. A refresh compares the cloud's lastFetchTime with
 * the stored one, and only on a difference drops the set, pages it in again and writes it to the
 * "timer_arr" record. timer_task_init must run first: it creates the message, loads the record and
 * forces the first refresh.
 */
#include "device/jobs/timer_task.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/queue/work_queue.h"
#include "base/time/uni_time.h"
#include "base/util/json_ptr.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/dp/smart_frame.h"
#include "device/jobs/alarm_timer.h"
#include "device/jobs/log_serv.h"
#include "device_core/gw_cntl.h"
#include "device_core/log_seq.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char* kStoreKey = "timer_arr";
// Period of the query message; each round adds one tick.
constexpr TIME_MS kQueryMs = 15000;
// A cloud count above this refuses the whole refresh.
constexpr INT_T kMaxTimers = 30;
// Schedules asked per content request: a count of 14 gives offsets 0, 6 and 12 with 6, 6 and 2
// items taken.
constexpr INT_T kPageSize = 6;
// A refresh is due once tick exceeds this: 100 rounds after a tick reset to 0, about 25 minutes at
// 15 s.
constexpr UINT_T kAskAbove = 99;
// After a failed refresh the next one follows 40 ticks later.
constexpr UINT_T kRetryTick = 60;
// start_update_timer_task: asked at the second tick from now.
constexpr UINT_T kSoonTick = 98;

// Frees text made by cJSON_PrintUnformatted with cJSON_free rather than Free.
struct PrintedDel {
    void operator()(char* p) const { cJSON_free(p); }
};
using Printed = std::unique_ptr<char, PrintedDel>;

struct TIMER_MGR_S {
    bool is_init = false;
    std::vector<ALARM_TIMER_S> arr; // size() is the capacity
    // Slots added when the array is full; set to the init capacity, 0 before init and after
    // uninit.
    UINT_T growth = 0;
    // Slots in use; only the manager's own thread writes it, through set_count.
    UINT_T cnt = 0;
    // Set by start_update_timer_task from the MQTT channel's thread too.
    std::atomic<bool> force{false};
    TM_MSG_S* query = nullptr;
    // The cloud's lastFetchTime of the held set; reset_timers sets it to 0 so the next refresh
    // never matches a partial set.
    INT_T last_fetch = 0;
    // Rounds since the last refresh; atomic because start_update_timer_task writes it from another
    // thread.
    std::atomic<UINT_T> tick{0};
    LOG_SEQ_S* seq = nullptr;
    std::atomic<UINT_T> rounds{0};
    // Copy of cnt for readers on other threads, such as timer_task_count.
    std::atomic<UINT_T> held{0};
    // What ran in the present local minute (id and data points): a refresh
    // that replaces the schedules within that minute brings them back fresh,
    // and they must not run a second time in it.
    TIME_T ran_in = 0;
    // Keys made by ran_key for what ran in ran_in; cleared when the minute changes.
    std::vector<std::string> ran;
};

TIMER_MGR_S& mgr()
{
    // Constructed on first use and never destroyed before exit; every function here works on this
    // one instance.
    static TIMER_MGR_S m;
    return m;
}

// Writes both counters together so held never lags cnt.
void set_count(UINT_T cnt)
{
    mgr().cnt = cnt;
    mgr().held = cnt;
}

// Moves t into the first free slot and arms it, growing the array by growth first when every slot
// is taken. Example with capacity 10: the 11th add resizes to 20. With growth 0 a full array (also
// the empty one after reset) refuses every add.
OPERATE_RET add_timer(ALARM_TIMER_S&& t)
{
    TIMER_MGR_S& m = mgr();
    if (m.cnt >= m.arr.size()) {
        if (m.growth == 0) {
            PR_ERR("some error occur %d %d ", m.cnt, static_cast<INT_T>(m.arr.size()));
            return OPRT_COM_ERROR;
        }
        PR_DEBUG("Increase Timer Arr %d %d", static_cast<INT_T>(m.arr.size()), m.growth);
        m.arr.resize(m.arr.size() + m.growth);
    }
    for (size_t i = 0; i < m.arr.size(); ++i) {
        if (m.arr[i].valid == ALARM_FREE) {
            PR_DEBUG("add timer to idx:%d", static_cast<INT_T>(i));
            m.arr[i] = std::move(t);
            m.arr[i].valid = ALARM_ARMED;
            set_count(m.cnt + 1);
            return OPRT_OK;
        }
    }
    PR_ERR("some error occur %d %d ", m.cnt, static_cast<INT_T>(m.arr.size()));
    return OPRT_COM_ERROR;
}

// Drops every schedule and the array; the growth step stays, so the next
// add recreates the array.
void reset_timers(bool write_disk)
{
    TIMER_MGR_S& m = mgr();
    PR_DEBUG("reset local timer task. write_disk:%d", write_disk);
    m.arr.clear();
    m.arr.shrink_to_fit();
    set_count(0);
    m.last_fetch = 0;
}

// Writes lastFetchTime, cnt and every non-free slot as one NUL-terminated JSON text; only JSON
// building failures come back as errors, a failed storage write is logged.
OPERATE_RET write_store()
{
    TIMER_MGR_S& m = mgr();
    CjsonPtr root(cJSON_CreateObject());
    if (root == nullptr || cJSON_AddNumberToObject(root.get(), "lastFetchTime", m.last_fetch) == nullptr ||
        cJSON_AddNumberToObject(root.get(), "cnt", m.cnt) == nullptr) {
        PR_ERR("create cjson fail");
        return OPRT_MALLOC_FAILED;
    }
    if (m.cnt != 0) {
        cJSON* arr = cJSON_AddArrayToObject(root.get(), "arr");
        if (arr == nullptr) {
            PR_ERR("create cjson fail");
            return OPRT_MALLOC_FAILED;
        }
        for (const ALARM_TIMER_S& t : m.arr) {
            if (t.valid == ALARM_FREE) {
                continue;
            }
            cJSON* e = alarm_timer_to_stored(t);
            if (e == nullptr || !cJSON_AddItemToArray(arr, e)) {
                cJSON_Delete(e);
                PR_ERR("create cjson fail");
                return OPRT_MALLOC_FAILED;
            }
        }
    }
    Printed text(cJSON_PrintUnformatted(root.get()));
    if (text == nullptr) {
        PR_ERR("create cjson fail");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("TIMER:%s", log_esc(text.get()).s);
    const OPERATE_RET rc = wd_common_write(kStoreKey, reinterpret_cast<const BYTE_T*>(text.get()),
                                           static_cast<UINT_T>(std::strlen(text.get()) + 1));
    if (rc != OPRT_OK) {
        PR_ERR("wd_common_write err:%d", rc);
    }
    return OPRT_OK;
}

// Loads the record written by write_store; a missing lastFetchTime leaves last_fetch as it is, a
// missing or negative cnt stops the load, unreadable entries are skipped and the first refused add
// ends it.
void load_store()
{
    BYTE_T* raw = nullptr;
    UINT_T len = 0;
    if (wd_common_read(kStoreKey, &raw, &len) != OPRT_OK || raw == nullptr) {
        PR_NOTICE("no timer task in local db");
        return;
    }
    // strnlen keeps the text within len even when the stored bytes carry no NUL.
    const std::string text(reinterpret_cast<const char*>(raw),
                           strnlen(reinterpret_cast<const char*>(raw), len));
    wd_common_free_data(raw);
    CjsonPtr root(cJSON_Parse(text.c_str()));
    if (root == nullptr) {
        PR_ERR("json parse fail.%s", log_esc(text.c_str()).s);
        return;
    }
    INT_T last = 0;
    if (json_int_as<INT_T>(cJSON_GetObjectItemCaseSensitive(root.get(), "lastFetchTime"), INT32_MIN,
                           INT32_MAX, &last)) {
        mgr().last_fetch = last;
    }
    INT_T cnt = 0;
    if (!json_int_as<INT_T>(cJSON_GetObjectItemCaseSensitive(root.get(), "cnt"), 0, INT32_MAX, &cnt)) {
        PR_ERR("get cnt info error");
        return;
    }
    const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root.get(), "arr");
    // Bounded by both cnt and the array's real size, which cJSON reports as 0 when arr is absent.
    for (INT_T i = 0; i < cnt && i < cJSON_GetArraySize(arr); ++i) {
        ALARM_TIMER_S t;
        if (alarm_timer_from_stored(cJSON_GetArrayItem(arr, i), &t) != OPRT_OK) {
            continue;
        }
        if (add_timer(std::move(t)) != OPRT_OK) {
            break;
        }
    }
}

// A failed refresh: the schedules fetched so far stay, asked again 40 ticks later.
void refresh_failed()
{
    // tick 60 reaches 100 on the 40th later round, so the retry follows as kAskAbove is passed
    // again.
    mgr().force = false;
    mgr().tick = kRetryTick;
}

// Asks the cloud for its lastFetchTime and count; an equal lastFetchTime keeps the held set and
// restarts the tick. Otherwise the set is dropped before paging, so a failure part way leaves only
// the pages fetched so far, with last_fetch still 0 and the record untouched.
void refresh()
{
    TIMER_MGR_S& m = mgr();
    cJSON* raw = nullptr;
    OPERATE_RET rc = http_gw_get_timer_cnt(m.last_fetch, &raw);
    CjsonPtr answer(raw);
    if (rc != OPRT_OK) {
        PR_ERR("get timer cnt fail");
        refresh_failed();
        return;
    }
    INT_T cloud_last = 0;
    if (!json_int_as<INT_T>(cJSON_GetObjectItemCaseSensitive(answer.get(), "lastFetchTime"), INT32_MIN,
                            INT32_MAX, &cloud_last)) {
        PR_ERR("get timer cnt NO lastFetchTime ");
        refresh_failed();
        return;
    }
    const cJSON* count_item = cJSON_GetObjectItemCaseSensitive(answer.get(), "count");
    INT_T count = 0;
    if (!json_int_as<INT_T>(count_item, 0, INT32_MAX, &count)) {
        PR_ERR("get timer cnt NO count ");
        refresh_failed();
        return;
    }
    if (count > kMaxTimers) {
        PR_ERR("timer cnt %d > MAX %d", count, kMaxTimers);
        refresh_failed();
        return;
    }
    // Compared only after the count checks, so an oversize count fails even when nothing changed.
    if (cloud_last == m.last_fetch) {
        PR_DEBUG("timer query time equal. skip:%d", cloud_last);
        m.force = false;
        m.tick = 0;
        return;
    }
    PR_NOTICE("timer query time NOT equal %d %d begin update", m.last_fetch, cloud_last);
    PR_DEBUG("get timer cnt:%d", count);
    // The argument is only logged.
    reset_timers(true);
    for (INT_T offset = 0; offset < count; offset += kPageSize) {
        PR_DEBUG("update timer content: %d - %d", offset, offset + kPageSize);
        cJSON* page_raw = nullptr;
        rc = http_gw_get_timer_content(offset, kPageSize, &page_raw);
        CjsonPtr page(page_raw);
        const cJSON* timers = cJSON_GetObjectItemCaseSensitive(page.get(), "timers");
        if (rc != OPRT_OK || !cJSON_IsArray(timers)) {
            PR_ERR("Get Timer Item Fails %d %d ", offset, rc);
            refresh_failed();
            return;
        }
        // The last page may be short: count 14 at offset 12 takes 2.
        const INT_T want = std::min(kPageSize, count - offset);
        for (INT_T i = 0; i < want; ++i) {
            ALARM_TIMER_S t;
            const cJSON* item = cJSON_GetArrayItem(timers, i);
            const OPERATE_RET read = item != nullptr ? alarm_timer_from_cloud(item, &t) : OPRT_COM_ERROR;
            if (read == OPRT_INVALID_PARM) {
                // Refused alone (its line is logged as it is read): the cloud
                // answers the same bytes on every retry, so the items after it
                // are fetched and kept with the others, and the set is stored.
                continue;
            }
            if (read != OPRT_OK) {
                PR_ERR("Get Timer Item Fails %d %d ", offset, i);
                refresh_failed();
                return;
            }
            if (add_timer(std::move(t)) != OPRT_OK) {
                refresh_failed();
                return;
            }
        }
    }
    // Set only after every page succeeded, so write_store records the new lastFetchTime with the
    // complete set.
    m.last_fetch = cloud_last;
    if (write_store() != OPRT_OK) {
        refresh_failed();
        return;
    }
    m.force = false;
    m.tick = 0;
}

// Runs on the work queue and owns data, which it frees with Free whatever the upload's result.
VOID_T upload_timer_log(void* data)
{
    auto* text = static_cast<char*>(data);
    const OPERATE_RET rc = http_upload_timer_log(text);
    if (rc != OPRT_OK) {
        PR_ERR("upload timer log fails %d", rc);
    }
    Free(text);
}

// The local time (zone and summer time) in seconds.
TIME_T local_seconds()
{
    POSIX_TM_S tm = {};
    // Falls back to the POSIX clock when the local time cannot be read.
    return uni_local_time_get(&tm) == OPRT_OK ? uni_mktime(&tm) : uni_time_get_posix();
}

// Adds id and time to cmd itself, so the device command sent afterwards carries them too. The
// printed text is copied into Malloc memory because upload_timer_log frees with Free.
void queue_timer_log(cJSON* cmd, const ALARM_TIMER_S& t)
{
    if (cJSON_AddStringToObject(cmd, "id", t.timer_id.c_str()) == nullptr ||
        cJSON_AddNumberToObject(cmd, "time", local_seconds()) == nullptr) {
        PR_ERR("create cjson fail");
        return;
    }
    Printed text(cJSON_PrintUnformatted(cmd));
    if (text == nullptr) {
        return;
    }
    PR_DEBUG("upload timer log:%s", log_esc(text.get()).s);
    const size_t len = std::strlen(text.get()) + 1;
    auto* copy = static_cast<char*>(Malloc(len));
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, text.get(), len);
    if (qz_work_queue_add(upload_timer_log, copy) != OPRT_OK) {
        PR_ERR("queue timer log fails");
        Free(copy);
    }
}

// Parses the stored data points into a "dps" object and sends it as a timer device command; while
// an upgrade downloads no log is queued and the command goes without id and time.
void run_timer(const ALARM_TIMER_S& t)
{
    if (t.dps_info.empty()) {
        PR_ERR("pTimer->dps_info is NULL");
        return;
    }
    PR_NOTICE("execute timer task: %s", log_esc(t.dps_info.c_str()).s);
    cJSON* dps = cJSON_Parse(t.dps_info.c_str());
    if (!cJSON_IsObject(dps)) {
        // A stored text that no longer parses is never run.
        PR_ERR("timer dps invalid, not executed: %s", log_esc(t.dps_info.c_str()).s);
        cJSON_Delete(dps);
        return;
    }
    CjsonPtr cmd(cJSON_CreateObject());
    // Once added, dps belongs to cmd; it is deleted alone only when cmd is missing or the add
    // failed.
    if (cmd == nullptr || !cJSON_AddItemToObject(cmd.get(), "dps", dps)) {
        cJSON_Delete(dps);
        return;
    }
    if (upgrade_state() == UPGRADE_DOWNLOADING) {
        PR_NOTICE("gateway at upgrade status. skip upload timer log");
    } else {
        queue_timer_log(cmd.get(), t);
    }
    SF_GW_DEV_CMD_S dev_cmd = {DP_CMD_TIMER, cmd.get()};
    const OPERATE_RET rc = sf_send_gw_dev_cmd(&dev_cmd);
    if (rc != OPRT_OK) {
        PR_ERR("execute timer fails %d", rc);
        return; // the command stays ours
    }
    (void)cmd.release(); // the engine owns it now
}

// The newline separates id and data points, so a schedule whose data points changed under the same
// id counts as new.
std::string ran_key(const ALARM_TIMER_S& t)
{
    return t.timer_id + '\n' + t.dps_info;
}

// Whether t already ran in this minute; notes it as run otherwise.
bool ran_before(TIMER_MGR_S& m, const ALARM_TIMER_S& t)
{
    std::string key = ran_key(t);
    if (std::find(m.ran.begin(), m.ran.end(), key) != m.ran.end()) {
        PR_NOTICE("timer %s already ran in this minute", log_esc(t.timer_id.c_str()).s);
        return true;
    }
    m.ran.push_back(std::move(key));
    return false;
}

// Matches each slot's hour and minute against the local time. A weekly one fires when its day mask
// holds today's weekday bit and it is armed and not yet run in this minute, then stays fired until
// a round outside its minute re-arms it. A single one fires when its day equals today's
// alarm_single_day value and is then always freed, even when ran_before suppressed the run.
void check_timers()
{
    TIMER_MGR_S& m = mgr();
    POSIX_TM_S tm = {};
    if (uni_local_time_get(&tm) != OPRT_OK) {
        PR_ERR("get timer err");
        return;
    }
    const UINT_T year = static_cast<UINT_T>(tm.tm_year + 1900);
    const UINT_T month = static_cast<UINT_T>(tm.tm_mon + 1);
    const UINT_T today = alarm_single_day(year, month, static_cast<UINT_T>(tm.tm_mday));
    // Whole local minutes since the epoch; a new value starts a fresh ran list.
    const TIME_T minute = uni_mktime(&tm) / 60;
    if (minute != m.ran_in) {
        m.ran.clear();
        m.ran_in = minute;
    }
    for (ALARM_TIMER_S& t : m.arr) {
        const bool now = t.hour == tm.tm_hour && t.min == tm.tm_min;
        if (t.valid == ALARM_FREE) {
            continue;
        }
        if (t.loop == ALARM_WEEKLY) {
            if (now && (t.day & alarm_weekday_bit(tm.tm_wday)) != 0) {
                if (t.valid == ALARM_ARMED && t.ran_minute != minute) {
                    t.valid = ALARM_FIRED;
                    t.ran_minute = minute;
                    if (!ran_before(m, t)) {
                        PR_NOTICE("loop timer trigger %d %d:%d. %s", t.day, t.hour, t.min,
                                  log_esc(t.dps_info.c_str()).s);
                        run_timer(t);
                    }
                }
            } else {
                t.valid = ALARM_ARMED;
            }
        } else if (now && t.day == today) {
            if (!ran_before(m, t)) {
                PR_NOTICE("single timer trigger %d-%d-%d %d:%d. %s", year, month, tm.tm_mday, t.hour, t.min,
                          log_esc(t.dps_info.c_str()).s);
                run_timer(t);
            }
            t = ALARM_TIMER_S();
            set_count(m.cnt - 1);
            PR_DEBUG("Delete Timer Task. cnt:%d", m.cnt);
        }
    }
}

// Refreshes only while the gateway is activated and the WAN is valid; rounds rises last so a
// waiter sees a whole round, check included.
VOID_T query_cb(TM_MSG_S*)
{
    TIMER_MGR_S& m = mgr();
    PR_DEBUG("timer task query, update cnt:%d", m.tick.load());
    ++m.tick;
    if (get_gw_wsm_stat() != GW_ACTIVED) {
        PR_DEBUG("not registered. skip:%d", m.tick.load());
    } else if (get_gw_nw_status() == GNS_WAN_VALID && (m.tick > kAskAbove || m.force)) {
        refresh();
    }
    if (m.cnt != 0) {
        check_timers();
    }
    ++m.rounds;
}

} // namespace

// A second call returns OPRT_OK unchanged; capacity 0 leaves growth 0, so no schedule can ever be
// added. A failed log sequence is only logged, while a failed periodic message undoes everything.
// force makes the first round refresh, and load_store runs after is_init with growth already set.
OPERATE_RET timer_task_init(INT_T capacity)
{
    TIMER_MGR_S& m = mgr();
    if (m.is_init) {
        return OPRT_OK;
    }
    if (capacity < 0) {
        return OPRT_INVALID_PARM;
    }
    m.arr.assign(static_cast<size_t>(capacity), ALARM_TIMER_S());
    OPERATE_RET rc = create_log_seq("timer", log_serv_handle_err_log_seq_cb, &m.seq);
    if (rc != OPRT_OK) {
        PR_ERR("create log seq <timer> fail..%d", rc);
    }
    rc = cmmod_cr_tm_msg_hand(query_cb, nullptr, &m.query);
    if (rc == OPRT_OK) {
        rc = cmmod_start_tm_msg(m.query, kQueryMs, TIMER_CYCLE);
    }
    if (rc != OPRT_OK) {
        if (m.query != nullptr) {
            cmmod_release_tm_msg(m.query);
            m.query = nullptr;
        }
        if (m.seq != nullptr) {
            free_log_seq(m.seq);
            m.seq = nullptr;
        }
        m.arr.clear();
        return OPRT_COM_ERROR;
    }
    m.growth = static_cast<UINT_T>(capacity);
    set_count(0);
    m.force = true;
    m.tick = 0;
    m.last_fetch = 0;
    m.rounds = 0;
    m.is_init = true;
    load_store();
    return OPRT_OK;
}

VOID_T start_update_timer_task(VOID_T)
{
    mgr().force = false;
    // force is cleared; tick 98 becomes 99 at the next round and 100 at the one after, which
    // refreshes.
    mgr().tick = kSoonTick;
}

VOID_T timer_task_uninit(VOID_T)
{
    TIMER_MGR_S& m = mgr();
    if (!m.is_init) {
        return;
    }
    cmmod_stop_tm_msg(m.query);
    cmmod_release_tm_msg(m.query);
    m.query = nullptr;
    if (m.seq != nullptr) {
        free_log_seq(m.seq);
        m.seq = nullptr;
    }
    // Drops the held schedules and their lastFetchTime; the stored record is not written.
    reset_timers(false);
    // With growth 0 no add can succeed until the next init.
    m.growth = 0;
    m.is_init = false;
}

UINT_T timer_task_rounds(VOID_T)
{
    return mgr().rounds;
}

UINT_T timer_task_count(VOID_T)
{
    return mgr().held;
}
