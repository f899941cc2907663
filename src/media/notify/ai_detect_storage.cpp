/*
 * Runs AI detection of motion events as one state machine over the global g_ai. Public calls only
 * record: a motion start or stop goes into one packed atomic word, an MQTT order into a pending
 * slot under its own lock, and each then bumps a change counter and signals the worker. Each pass
 * of the worker, or of a test through ai_detect_pass, holds the main lock, applies the pending
 * order, turns a new motion start into a held-back snapshot and a signed post, lets
 * ai_detect_parse_result set the next command from the server's answer, and posts "pic_stop" when
 * the motion ends. Every outside effect goes through the AI_DETECT_IO_S table, which must be set
 * before init; exit stops and joins the worker.
 */
#include "media/notify/ai_detect_storage.h"

#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "cloud/api/cloud_api.h"
#include "cloud/storage/storage_ca.h"
#include "device_core/gw_cntl.h"
#include "platform/thread_name.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Returned by ai_detect_parse_result after any reset of the state machine; kSnapFail is what
// run_cmd returns when the snapshot came back empty.
constexpr OPERATE_RET kResultErr = -802;
constexpr OPERATE_RET kSnapFail = -1;
// The fixed pause of idle(): used while a command's delay runs, after a failed snapshot or pending
// upload, and for every quiet pause of a pass driven directly.
constexpr UINT_T kIdleMs = 100;
// Slept after a motion start's snapshot with the main lock still held, so nothing else runs the
// state machine during it.
constexpr UINT_T kCacheSettleMs = 300;
// The thread's sleep with nothing under way ends at a change (an order, motion,
// a pause, the exit); while off it also ends when the configuration fetch is
// due, looking at the wall clock at least this often so a clock step is seen.
constexpr UINT_T kClockLookMs = 1000;
// Enabled and waiting for motion: only a change made without a wake-up would
// wait this long.
constexpr UINT_T kQuietCapMs = 60000;
// init rejects a media setting whose first video bitrate is above this; the other entries are not
// looked at.
constexpr UINT_T kMaxBitrate = 2048;
// One try and, only when it does not return OPRT_OK, one retry with the same stamp and signature.
constexpr INT_T kPostAttempts = 2;
// split_url keeps at most this many characters of the host, which is then used to require the CA.
constexpr size_t kHostMax = 120;
// Sent with each post and also part of the signed text, so both must stay the same.
constexpr const char* kSignMethod = "HMAC-SHA256";

// Kept in bits 48 and up of the packed motion word.
typedef enum { MOTION_STOP = 0, MOTION_START = 1, MOTION_END = 2 } MOTION_STATUS_T;

// status, event type and trigger time in one word, so the thread never pairs
// a new status with an old trigger time.
uint64_t pack_motion(MOTION_STATUS_T status, INT_T type, TIME_T trigger)
{
    // The type goes through uint16_t so -1 is stored as 0xFFFF; the trigger keeps only its low 32
    // bits. Example: START, type 5, trigger 1000 packs to (1 << 48) | (5 << 32) | 1000.
    return (static_cast<uint64_t>(status) << 48) |
           (static_cast<uint64_t>(static_cast<uint16_t>(type)) << 32) | static_cast<uint32_t>(trigger);
}

// The unpacked view of the motion word; a copy, so a later store does not change it.
struct MotionInfo {
    MOTION_STATUS_T status;
    INT_T basic_type;
    TIME_T trigger_time;
};

MotionInfo unpack_motion(uint64_t word)
{
    // The int16_t cast gives a negative type back: 0xFFFF unpacks to -1, matching what pack_motion
    // stored.
    return {static_cast<MOTION_STATUS_T>(word >> 48), static_cast<int16_t>((word >> 32) & 0xFFFF),
            static_cast<TIME_T>(word & 0xFFFFFFFFU)};
}

// The latest MQTT order not yet applied; a newer order overwrites it, and valid false means there
// is none.
struct PendingOrder {
    bool valid = false;
    bool abort = false;
    std::string mode;
};

// The one instance lives in g_ai. The atomics are read by the public calls without the main lock;
// the other fields are changed only under the main lock (the pending order under order_lock).
struct AiDetectCtl {
    // True from a successful init to exit; every public call but the setters returns early without
    // it.
    std::atomic<bool> inited{false};
    std::atomic<bool> paused{false};
    std::mutex lock;
    std::thread thread;
    // True while the worker should keep running; exit clears it, which also ends the worker's
    // wait.
    std::atomic<bool> thread_status{false};
    // Holds an AI_DETECT_STATUS_T; atomic so ai_detect_status and record_start read it without the
    // lock.
    std::atomic<int> status{AI_DETECT_OFF};
    // Starts as no motion, type -1, trigger 0.
    std::atomic<uint64_t> motion{pack_motion(MOTION_STOP, -1, 0)};
    // Trigger time of the last motion start acted on, so a start with the same trigger time is not
    // acted on twice.
    TIME_T synced_trigger = 0;
    // The mode of the last applied order; "media" selects AI_CMD_DETECT_MEDIA as the default
    // command, anything else AI_CMD_DETECT_PIC.
    std::string mode = "pic";
    // The AI server's URL, filled by ai_detect_read_config, which takes at most 127 characters
    // plus the terminator.
    CHAR_T ai_url[128] = {};
    bool ai_valid = false;
    IPC_MEDIA_INFO_S media_setting{};
    // The server's next command, when it may run (wall-clock seconds), whether it is pending, and
    // the session it belongs to, all set by set_default_cmd and ai_detect_parse_result.
    AI_CMD_TYPE_E cmd = AI_CMD_DETECT_PIC;
    TIME_T exec_time = 0;
    AI_CMD_STATUS_E cmd_status = AI_CMD_STATUS_END;
    std::string session_id;
    // The held-back notification; empty when cache_pic is (the "cache valid" mark).
    std::vector<BYTE_T> cache_pic;
    // The notification name to send the held-back picture under, taken from the motion start's
    // type.
    INT_T cache_type = -1;
    // Wall-clock time of the last configuration fetch, set whether the fetch succeeded or not.
    TIME_T config_update_time = 0;
    // MQTT orders, recorded under a lock of their own.
    std::mutex order_lock;
    PendingOrder order;
    AI_DETECT_IO_S io{}; // set before init
    // Bumped, then signalled, by every call that gives the thread something to look at.
    std::atomic<uint64_t> changes{0};
    // Held while notifying and while the worker checks its wake condition, so a bump made between
    // the check and the wait is never missed.
    std::mutex wake_lock;
    std::condition_variable wake;
    // Counts passes started by the worker; read by tests through ai_detect_thread_turns.
    std::atomic<uint64_t> turns{0};
};

AiDetectCtl g_ai;

// The status is atomic, so this store is seen by readers that hold no lock.
void set_status(AI_DETECT_STATUS_T s)
{
    g_ai.status = s;
    PR_DEBUG("set status to %d", s);
}

// Used when the mode changes and at a start, so the next detection begins with the mode's default
// command, no delay and no session.
void set_default_cmd()
{
    g_ai.cmd = g_ai.mode == "media" ? AI_CMD_DETECT_MEDIA : AI_CMD_DETECT_PIC;
    g_ai.cmd_status = AI_CMD_STATUS_END;
    g_ai.exec_time = 0;
    g_ai.session_id.clear();
}

// shrink_to_fit releases the picture's memory as well, so nothing is held while waiting for
// motion.
void drop_cache()
{
    if (!g_ai.cache_pic.empty()) {
        PR_DEBUG("drop cached event!");
    }
    g_ai.cache_pic.clear();
    g_ai.cache_pic.shrink_to_fit();
}

// Off -> on starts clean: no motion of before (a start that slipped in while
// the service went off included) and no held-back picture carry over.
void turn_on()
{
    // Only OFF is changed: a detection already running keeps its motion, cache and command.
    if (g_ai.status != AI_DETECT_OFF) {
        return;
    }
    drop_cache();
    g_ai.motion = pack_motion(MOTION_STOP, -1, 0);
    g_ai.cmd_status = AI_CMD_STATUS_END;
    set_status(AI_DETECT_STOP);
}

// The host runs from after "://" to the next "/"; the signed path starts there.
void split_url(const std::string& url, std::string* host, std::string* path)
{
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', from);
    *host =
        url.substr(from, slash == std::string::npos ? std::string::npos : slash - from).substr(0, kHostMax);
    *path = slash == std::string::npos ? "" : url.substr(slash);
}

// Fetches the AI configuration into ai_url and sets the status from the outcome. The result is
// deleted whatever happened, and config_update_time is set even on failure, so a failed fetch is
// retried only after a full period.
void update_config()
{
    cJSON* result = nullptr;
    OPERATE_RET rc = g_ai.io.config_get(&result);
    if (rc == OPRT_OK) {
        rc = ai_detect_read_config(result, g_ai.ai_url, sizeof g_ai.ai_url);
    }
    cJSON_Delete(result);
    g_ai.config_update_time = g_ai.io.now();
    // This error turns detection off; any other failure only logs and keeps the current status.
    if (rc == OPRT_ORDER_INVALID) {
        set_status(AI_DETECT_OFF);
        return;
    }
    if (rc != OPRT_OK) {
        PR_ERR("fail to get ai detect config ret %d", rc);
        return;
    }
    // A good configuration turns detection on; a failed CA request is only logged and leaves it
    // on.
    g_ai.ai_valid = true;
    turn_on();
    std::string host;
    std::string path;
    split_url(g_ai.ai_url, &host, &path);
    if (g_ai.io.require_ca(host.c_str(), STORAGE_CA_TYPE_AI) != OPRT_OK) {
        PR_ERR("GET CA fail");
    }
}

// Signs device id, method, the URL's path and the millisecond stamp, joined by newlines, with HMAC
// keyed by the activation key; the 32-byte MAC becomes 64 uppercase hex characters.
std::string sign(SYS_TICK_T stamp)
{
    std::string host;
    std::string path;
    split_url(g_ai.ai_url, &host, &path);
    GW_CNTL_S* gw = get_gw_cntl();
    const std::string text = std::string(gw->gw_if.id) + "\n" + kSignMethod + "\n" + path + "\n" +
                             std::to_string(static_cast<unsigned long long>(stamp));
    PR_DEBUG("get sec_key = %s", "******");
    std::array<BYTE_T, 32> mac{};
    sha2_hmac(reinterpret_cast<const BYTE_T*>(gw->gw_actv.key), std::strlen(gw->gw_actv.key),
              reinterpret_cast<const BYTE_T*>(text.data()), text.size(), mac.data(), 0);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // High nibble first: byte 0xA7 gives "A7".
    for (BYTE_T b : mac) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Posts to the AI server with the current session id, which is empty after a reset or an "end".
// The answer is parsed whenever one came back, even when the call failed, and that parse sets the
// next command; the last attempt's code is returned.
OPERATE_RET post(const char* detect_type, const BYTE_T* data, UINT_T len)
{
    const SYS_TICK_T stamp = g_ai.io.now_ms();
    const std::string signature = sign(stamp);
    PR_DEBUG("url:%s", g_ai.ai_url);
    PR_DEBUG("dev_id:%s", get_gw_cntl()->gw_if.id);
    OPERATE_RET rc = OPRT_COM_ERROR;
    cJSON* result = nullptr;
    for (INT_T attempt = 0; attempt < kPostAttempts; ++attempt) {
        rc = g_ai.io.post(g_ai.ai_url, stamp, get_gw_cntl()->gw_if.id, kSignMethod, signature.c_str(),
                          g_ai.session_id.c_str(), detect_type, data, len, &result);
        if (rc == OPRT_OK) {
            break;
        }
        PR_WARN("retry post data to ai server");
    }
    if (result != nullptr) {
        ai_detect_parse_result(result);
        cJSON_Delete(result);
    } else {
        PR_ERR("fail to upload AI detect media");
    }
    return rc;
}

// A snapshot in a buffer taken for it and trimmed to the picture: the
// service holds no picture memory while it waits for motion. Empty when the
// snapshot failed or did not fit.
std::vector<BYTE_T> take_snapshot()
{
    // Capacity goes in through size and the snapshot call writes the picture's size back.
    std::vector<BYTE_T> pic(AI_DETECT_PIC_BUFFER_SIZE);
    UINT_T size = static_cast<UINT_T>(pic.size());
    g_ai.io.snapshot(pic.data(), &size);
    // A size of 0 or above the capacity counts as failure and yields an empty picture.
    if (size == 0 || size > pic.size()) {
        PR_ERR("fail to get snap or oversize %d", size);
        return {};
    }
    pic.resize(size);
    pic.shrink_to_fit();
    return pic;
}

// Runs the pending command. AI_CMD_DETECT_MEDIA and AI_CMD_UPLOAD_MEDIA fall to default: the
// command ends and the status goes to STOP.
OPERATE_RET run_cmd()
{
    switch (g_ai.cmd) {
    case AI_CMD_DETECT_PIC: {
        const std::vector<BYTE_T> pic = take_snapshot();
        if (pic.empty()) {
            return kSnapFail;
        }
        // Ended before posting: the answer's "processing" starts it again through
        // ai_detect_parse_result.
        g_ai.cmd_status = AI_CMD_STATUS_END;
        return post("pic", pic.data(), static_cast<UINT_T>(pic.size()));
    }
    case AI_CMD_UPLOAD_PIC:
        // Stays pending until the motion stops; the pass paces it.
        return OPRT_COM_ERROR;
    default:
        PR_ERR("wrong cmd[%d] from ai server", g_ai.cmd);
        g_ai.cmd_status = AI_CMD_STATUS_END;
        set_status(AI_DETECT_STOP);
        return OPRT_COM_ERROR;
    }
}

// Takes and clears the pending order under order_lock, so each order is applied once and an order
// arriving during the pass waits for the next one.
void apply_order()
{
    PendingOrder order;
    {
        std::lock_guard<std::mutex> guard(g_ai.order_lock);
        order = g_ai.order;
        g_ai.order = PendingOrder();
    }
    if (!order.valid) {
        return;
    }
    // "aiAbort" turns detection off only when its mode matches the current one; a mismatch is only
    // logged.
    if (order.abort) {
        if (order.mode == g_ai.mode) {
            g_ai.cmd_status = AI_CMD_STATUS_END;
            set_status(AI_DETECT_OFF);
        } else {
            PR_ERR("mqtt msg error,current mode:%s, aiAbort mode:%s", g_ai.mode.c_str(), order.mode.c_str());
        }
        return;
    }
    // The same mode while on changes nothing, so a repeated "ai" does not restart a running
    // detection.
    if (order.mode == g_ai.mode && g_ai.status != AI_DETECT_OFF) {
        PR_DEBUG("<ai detect> keep going");
        return;
    }
    g_ai.mode = order.mode;
    set_default_cmd();
    update_config();
    // turn_on runs after update_config, so an "ai" order turns detection on even when the fetch
    // failed or answered the turn-off error; the set_status then forces STOP when it was already
    // on under another mode.
    turn_on();
    set_status(AI_DETECT_STOP);
}

void wake_thread()
{
    // Bumped before taking wake_lock, so a waiter that checks afterwards sees it, and one already
    // waiting is notified.
    ++g_ai.changes;
    const std::lock_guard<std::mutex> guard(g_ai.wake_lock);
    g_ai.wake.notify_all();
}

// Releases the lock for an idle wait.
void idle(std::unique_lock<std::mutex>* held)
{
    // Unlocking first lets ai_detect_reset and exit take the lock during the sleep; the pass does
    // not take it back.
    held->unlock();
    g_ai.io.sleep_ms(kIdleMs);
}

// How a pass that finds nothing under way pauses. On the service's thread it
// sleeps until a change after `seen` or `ms`; called directly (a test's
// passes on its own clock) it keeps the fixed pause.
struct QuietPause {
    // False when a test drives the pass; true on the worker.
    bool on_thread;
    // The change count read at the start of the pass.
    uint64_t seen;
};

void quiet(std::unique_lock<std::mutex>* held, const QuietPause& q, UINT_T ms)
{
    if (!q.on_thread) {
        idle(held);
        return;
    }
    // The main lock is released before waiting, and the wait ends early on any change since the
    // pass began or on exit.
    held->unlock();
    std::unique_lock<std::mutex> lock(g_ai.wake_lock);
    g_ai.wake.wait_for(lock, std::chrono::milliseconds(ms),
                       [&q] { return g_ai.changes.load() != q.seen || !g_ai.thread_status.load(); });
}

// Off: until the hourly configuration fetch is due, the wall clock looked at
// every kClockLookMs. Under the lock.
UINT_T ms_until_config_due(TIME_T now)
{
    // Seconds since the last fetch, same cast as the pass's hourly check.
    const TIME_T since = static_cast<TIME_T>(now - g_ai.config_update_time);
    const UINT64_T left_ms =
        since >= AI_DETECT_CONFIG_PERIOD ? 0 : static_cast<UINT64_T>(AI_DETECT_CONFIG_PERIOD - since) * 1000;
    // Capped at kClockLookMs: since 3599 gives 1000 ms, since 3000 gives 600000 capped to 1000,
    // since 3600 or more gives 0 and the next pass fetches.
    return left_ms < kClockLookMs ? static_cast<UINT_T>(left_ms) : kClockLookMs;
}

void detect_pass(bool on_thread);

// Runs passes until exit clears thread_status, counting each before it runs.
void thread_main()
{
    plat_thread_name("ai_detect");
    PR_NOTICE("AI detect storage loop start");
    while (g_ai.thread_status) {
        ++g_ai.turns;
        detect_pass(true);
    }
    PR_NOTICE("AI detect storage loop end");
}

// What a start sets, the picture buffer aside; under the lock.
VOID_T reset_state()
{
    drop_cache();
    g_ai.mode = "pic";
    g_ai.status = AI_DETECT_OFF;
    g_ai.motion = pack_motion(MOTION_STOP, -1, 0);
    g_ai.synced_trigger = 0;
    g_ai.order = PendingOrder();
    update_config();
    set_default_cmd();
}

// Rejects a missing setting, a missing outside-call table and a second init. State is reset under
// the lock before the worker starts; inited is set last, so public calls return errors until the
// worker exists.
OPERATE_RET init(IPC_MEDIA_INFO_S* media_setting, bool with_thread)
{
    PR_DEBUG("init ai detect storage begin");
    if (media_setting == nullptr || media_setting->video_bitrate[0] > kMaxBitrate) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    if (g_ai.io.config_get == nullptr) {
        PR_ERR("no outside calls set");
        return OPRT_COM_ERROR;
    }
    if (g_ai.inited) {
        PR_ERR("human detect storage already inited");
        return OPRT_COM_ERROR;
    }
    {
        std::lock_guard<std::mutex> guard(g_ai.lock);
        reset_state();
        g_ai.media_setting = *media_setting;
    }
    if (with_thread) {
        // Set before the thread starts, or its loop would end at once.
        g_ai.thread_status = true;
        g_ai.thread = std::thread(thread_main);
    }
    g_ai.inited = true;
    PR_DEBUG("init AI detect storage success");
    return OPRT_OK;
}

// Records a motion start stamped with the current second. Two starts in the same second share a
// trigger time, so the pass treats the second as the same motion. Returns -4 when detection is
// off.
OPERATE_RET record_start(INT_T type)
{
    if (!g_ai.inited) {
        return OPRT_COM_ERROR;
    }
    if (g_ai.paused) {
        return OPRT_OK;
    }
    // Motion while detection is off is never analysed: nothing is kept of it.
    if (g_ai.status == AI_DETECT_OFF) {
        PR_DEBUG("start , AI detect is not active");
        return -4;
    }
    g_ai.motion = pack_motion(MOTION_START, type, g_ai.io.now());
    wake_thread();
    PR_DEBUG("start DONE");
    return OPRT_OK;
}

} // namespace

// NULL gives an all-null table, after which init refuses to start and the public init installs the
// defaults.
VOID_T ai_detect_set_io(const AI_DETECT_IO_S* io)
{
    g_ai.io = io == nullptr ? AI_DETECT_IO_S{} : *io;
}

const AI_DETECT_IO_S* ai_detect_io(VOID_T)
{
    return &g_ai.io;
}

// Only "ai" and "aiAbort" are recorded; any other action is ignored. The mode is copied, and an
// earlier order not yet applied is replaced.
VOID_T ai_detect_order(const CHAR_T* action, const CHAR_T* mode)
{
    if (!g_ai.inited) {
        PR_DEBUG("not inited, just return");
        return;
    }
    if (action == nullptr || mode == nullptr) {
        return;
    }
    PR_DEBUG("receive ai detect storage message from server[action:%s status:%s]", action, mode);
    const bool ai = std::strcmp(action, "ai") == 0;
    const bool abort = std::strcmp(action, "aiAbort") == 0;
    if (!ai && !abort) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_ai.order_lock);
        g_ai.order.valid = true;
        g_ai.order.abort = abort;
        g_ai.order.mode = mode;
    }
    wake_thread();
}

// Reads the server's answer into the command state. Status must be "end" or "processing", and
// Actions must be an array; otherwise the state machine resets to STOP with no session or cache
// and kResultErr is returned.
OPERATE_RET ai_detect_parse_result(const cJSON* result)
{
    auto reset = [](const char* why) {
        PR_ERR("%s", why);
        g_ai.cmd_status = AI_CMD_STATUS_END;
        set_status(AI_DETECT_STOP);
        g_ai.session_id.clear();
        drop_cache();
        return kResultErr;
    };
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(result, "Status");
    bool filter_zero = false;
    if (!cJSON_IsString(status)) {
        return reset("result has no status, reset status machine");
    }
    if (std::strcmp(status->valuestring, "end") == 0) {
        PR_DEBUG("get detect status:end");
        g_ai.cmd_status = AI_CMD_STATUS_END;
        set_status(AI_DETECT_STOP);
        g_ai.session_id.clear();
        const cJSON* filter = cJSON_GetObjectItemCaseSensitive(result, "FilterType");
        // Only a numeric FilterType of 0 marks the held-back notification as wanted.
        filter_zero = cJSON_IsNumber(filter) && filter->valueint == 0;
    } else if (std::strcmp(status->valuestring, "processing") == 0) {
        PR_DEBUG("get detect status:processing");
        g_ai.cmd_status = AI_CMD_STATUS_START;
    } else {
        return reset("result status err, reset status machine");
    }
    if (g_ai.cmd_status == AI_CMD_STATUS_END) {
        g_ai.session_id.clear();
    } else {
        const cJSON* sid = cJSON_GetObjectItemCaseSensitive(result, "SessionId");
        if (cJSON_IsString(sid)) {
            // A "processing" answer keeps the first 63 characters of SessionId; one without it
            // keeps the previous id.
            g_ai.session_id = std::string(sid->valuestring).substr(0, 63);
            PR_DEBUG("get sessionId:%s", g_ai.session_id.c_str());
        }
    }
    const cJSON* actions = cJSON_GetObjectItemCaseSensitive(result, "Actions");
    if (!cJSON_IsArray(actions)) {
        return reset("result has no Actions, reset status machine");
    }
    if (g_ai.cmd_status == AI_CMD_STATUS_END) {
        // An "end" with no actions, FilterType 0 and a held-back picture sends that picture as the
        // notification and returns at once; the cache is emptied whether sending worked or not.
        if (cJSON_GetArraySize(actions) == 0 && filter_zero && !g_ai.cache_pic.empty()) {
            PR_DEBUG("UPLOAD cache event");
            const OPERATE_RET sent = g_ai.io.notify_with_event(
                reinterpret_cast<CHAR_T*>(g_ai.cache_pic.data()), static_cast<UINT_T>(g_ai.cache_pic.size()),
                NOTIFICATION_CONTENT_JPEG, static_cast<NOTIFICATION_NAME_E>(g_ai.cache_type));
            g_ai.cache_pic.clear();
            if (sent != OPRT_OK) {
                PR_ERR("cached event not sent %d", sent);
                return sent;
            }
            PR_DEBUG("upload cached event!");
            return OPRT_OK;
        }
        // Any other "end" throws the held-back picture away.
        drop_cache();
    }
    static constexpr struct {
        const char* name;
        AI_CMD_TYPE_E cmd;
    } kCmds[] = {{"detectPicture", AI_CMD_DETECT_PIC},
                 {"detectMedia", AI_CMD_DETECT_MEDIA},
                 {"uploadPicture", AI_CMD_UPLOAD_PIC},
                 {"uploadMedia", AI_CMD_UPLOAD_MEDIA}};
    // Walked from last to first, so among known commands the first one in the array is applied
    // last and wins.
    for (INT_T i = cJSON_GetArraySize(actions) - 1; i >= 0; --i) {
        const cJSON* action = cJSON_GetArrayItem(actions, i);
        const cJSON* command = cJSON_GetObjectItemCaseSensitive(action, "command");
        if (!cJSON_IsString(command)) {
            continue;
        }
        if (std::strcmp(command->valuestring, "reportData") == 0) {
            PR_DEBUG("get cmd:reportData");
            // The body carries the action's "data"; the answer is discarded and the code only
            // logged.
            const std::string body = ai_detect_report_body(cJSON_GetObjectItemCaseSensitive(action, "data"));
            cJSON* answer = nullptr;
            const OPERATE_RET rc = g_ai.io.report(body.c_str(), &answer);
            cJSON_Delete(answer);
            PR_DEBUG("report data ret %d", rc);
            continue;
        }
        PR_DEBUG("get detect command:%s", command->valuestring);
        for (const auto& c : kCmds) {
            if (std::strcmp(c.name, command->valuestring) == 0) {
                g_ai.cmd = c.cmd;
                g_ai.cmd_status = AI_CMD_STATUS_START;
                const cJSON* delay = cJSON_GetObjectItemCaseSensitive(action, "delay");
                // A negative or non-numeric delay keeps the previous exec_time.
                if (cJSON_IsNumber(delay) && delay->valuedouble >= 0) {
                    // Milliseconds to whole seconds plus one: delay 2500 gives now + 2 + 1, so the
                    // command runs 3 seconds later.
                    g_ai.exec_time = g_ai.io.now() + static_cast<TIME_T>(delay->valueint / 1000) + 1;
                }
            }
        }
    }
    return OPRT_OK;
}

namespace
{

// One step of the state machine under the main lock. A new motion start moves STOP or IGNORE to
// START with a snapshot cached; a motion stop moves START or IGNORE to STOP and drops the cache;
// START turning STOP posts "pic_stop". Otherwise the pass waits, fetches the configuration when
// due, or runs the pending command once its time has come.
void detect_pass(bool on_thread)
{
    // Taken before anything is looked at: a change from here on ends the pause.
    const QuietPause q{on_thread, g_ai.changes.load()};
    std::unique_lock<std::mutex> held(g_ai.lock);
    // Applied first, so an order's effect is seen by the rest of this pass.
    apply_order();
    const TIME_T now = g_ai.io.now();
    // Taken before motion is handled, so a stop seen in this pass is recognised below as the end
    // of a detection.
    const bool was_start = g_ai.status == AI_DETECT_START;
    const MotionInfo motion = unpack_motion(g_ai.motion.load());
    if (g_ai.status != AI_DETECT_OFF) {
        // Example: a start at second 1000 with synced_trigger 0 starts a detection; after a stop,
        // a new start still in second 1000 has the same trigger and is not a new one.
        if (motion.status == MOTION_START && motion.trigger_time != g_ai.synced_trigger &&
            (g_ai.status == AI_DETECT_STOP || g_ai.status == AI_DETECT_IGNORE)) {
            g_ai.synced_trigger = motion.trigger_time;
            set_status(AI_DETECT_START);
            g_ai.cmd_status = AI_CMD_STATUS_START;
            g_ai.session_id.clear();
            // A start without a type (-1) or with a type out of range caches no picture, and an
            // existing cache is kept.
            if (motion.basic_type >= 0 && motion.basic_type < NOTIFY_TYPE_MAX && g_ai.cache_pic.empty()) {
                g_ai.cache_pic = take_snapshot();
                if (!g_ai.cache_pic.empty()) {
                    g_ai.cache_type = motion.basic_type;
                    PR_DEBUG("get a new cached event!");
                }
            }
            g_ai.io.sleep_ms(kCacheSettleMs);
        } else if (motion.status == MOTION_STOP &&
                   (g_ai.status == AI_DETECT_START || g_ai.status == AI_DETECT_IGNORE)) {
            g_ai.cmd_status = AI_CMD_STATUS_END;
            set_status(AI_DETECT_STOP);
            drop_cache();
        }
    }
    // Returns without waiting, so the next pass follows the answer to "pic_stop" at once.
    if (was_start && g_ai.status == AI_DETECT_STOP) {
        PR_DEBUG("notify stop to server!");
        post("pic_stop", nullptr, 0);
        return;
    }
    // Waiting for motion, or for its end after the server's commands finished.
    if (g_ai.status == AI_DETECT_STOP || g_ai.status == AI_DETECT_IGNORE) {
        quiet(&held, q, kQuietCapMs);
        return;
    }
    // Hourly; a clock set back fetches again.
    if (static_cast<TIME_T>(now - g_ai.config_update_time) >= AI_DETECT_CONFIG_PERIOD) {
        update_config();
    }
    if (g_ai.status == AI_DETECT_OFF) {
        quiet(&held, q, ms_until_config_due(now));
        return;
    }
    // The server has nothing more for this motion: IGNORE until it stops or a new start comes.
    if (g_ai.cmd_status == AI_CMD_STATUS_END) {
        set_status(AI_DETECT_IGNORE);
        quiet(&held, q, kQuietCapMs);
        return;
    }
    // The server's delay has not run out; checked again after a short pause.
    if (now < g_ai.exec_time) {
        idle(&held);
        return;
    }
    const OPERATE_RET rc = run_cmd();
    // A command that failed and ended drops the held-back picture.
    if (rc != OPRT_OK && g_ai.cmd_status == AI_CMD_STATUS_END) {
        PR_ERR("do ai cmd fail!!!");
        drop_cache();
    }
    if (rc != OPRT_OK && g_ai.cmd_status != AI_CMD_STATUS_END) {
        // A failed snapshot or a pending upload: retried after a pause, lock released.
        idle(&held);
    }
}

} // namespace

// The test's pass: every pause is the fixed kIdleMs and no wait for a change.
VOID_T ai_detect_pass(VOID_T)
{
    detect_pass(false);
}

uint64_t ai_detect_thread_turns(VOID_T)
{
    return g_ai.turns.load();
}

OPERATE_RET ai_detect_init_with_thread(IPC_MEDIA_INFO_S* media_setting)
{
    return init(media_setting, true);
}

OPERATE_RET ai_detect_init_without_thread(IPC_MEDIA_INFO_S* media_setting)
{
    return init(media_setting, false);
}

// Needs a started service; the worker is woken so it acts on the reset state.
OPERATE_RET ai_detect_reset(VOID_T)
{
    if (!g_ai.inited) {
        return OPRT_COM_ERROR;
    }
    {
        std::lock_guard<std::mutex> guard(g_ai.lock);
        reset_state();
    }
    wake_thread();
    return OPRT_OK;
}

// Both flags are cleared before the wake, so the worker's wait and loop both end; after the join
// the cache is dropped under the lock. The outside-call table is kept.
OPERATE_RET ravu_ipc_ai_detect_storage_exit(VOID_T)
{
    g_ai.thread_status = false;
    g_ai.inited = false;
    wake_thread();
    if (g_ai.thread.joinable()) {
        g_ai.thread.join();
    }
    std::lock_guard<std::mutex> guard(g_ai.lock);
    drop_cache();
    return OPRT_OK;
}

// No type: the motion start caches no picture.
OPERATE_RET ravu_ipc_ai_detect_storage_start(VOID_T)
{
    return record_start(-1);
}

OPERATE_RET ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_E type)
{
    return record_start(type);
}

// Keeps the start's type and trigger time, so a later start in the same second is still recognised
// as the same motion.
OPERATE_RET ravu_ipc_ai_detect_storage_stop(VOID_T)
{
    if (!g_ai.inited) {
        return OPRT_COM_ERROR;
    }
    const MotionInfo m = unpack_motion(g_ai.motion.load());
    g_ai.motion = pack_motion(MOTION_STOP, m.basic_type, m.trigger_time);
    wake_thread();
    PR_DEBUG("stop DONE");
    return OPRT_OK;
}

AI_DETECT_STATUS_T ai_detect_status(VOID_T)
{
    return static_cast<AI_DETECT_STATUS_T>(g_ai.status.load());
}

AI_CMD_TYPE_E ai_detect_cmd(VOID_T)
{
    return g_ai.cmd;
}

const CHAR_T* ai_detect_session_id(VOID_T)
{
    return g_ai.session_id.c_str();
}
