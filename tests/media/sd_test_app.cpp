/*
 * Implements the fake application that the media tests link against. Process-wide singletons hold
 * the scripted card, the app knobs, the session spy, the data-point reports and the SDK call log;
 * the ravu_ipc_* hooks read them or append to them. Each singleton is a function-local static, so
 * all tests in the process share it until they clear it with reset(). Every hook that touches a
 * container takes that struct's mutex, so it can be called from other threads. Recordings keep the
 * caller's thread id.
 */
#include "sd_test_app.h"

#include "media/hooks/media_app_hooks.h"

#include <cstdio>
#include <cstring>

namespace sdtest
{

FakeCard& card()
{
    // Function-local static: built on first call (thread-safe since C++11) and kept for the whole
    // process, so its state carries across tests until reset() is called.
    static FakeCard c;
    return c;
}

SessionSpy& session()
{
    static SessionSpy s;
    return s;
}

DpReports& dp()
{
    static DpReports d;
    return d;
}

AppKnobs& app()
{
    static AppKnobs a;
    return a;
}

SdkCalls& sdk_calls()
{
    static SdkCalls c;
    return c;
}

namespace
{

// Appends under the log's mutex together with the calling thread's id, so tests can check which
// thread ran each SDK callback.
void note_call(const std::string& what)
{
    std::lock_guard<std::mutex> g(sdk_calls().lock);
    sdk_calls().calls.push_back({what, std::this_thread::get_id()});
}

} // namespace

RAVU_IPC_ENV_VAR_S app_env(const std::string& storage_path, const std::string& uuid,
                           const std::string& auth_key)
{
    // Value-initialised, so every field not set below is zero; each snprintf truncates to its
    // field and always NUL-terminates.
    RAVU_IPC_ENV_VAR_S env{};
    std::snprintf(env.storage_path, sizeof env.storage_path, "%s", storage_path.c_str());
    std::snprintf(env.product_key, sizeof env.product_key, "%s", "ProdKey");
    std::snprintf(env.uuid, sizeof env.uuid, "%s", uuid.c_str());
    std::snprintf(env.auth_key, sizeof env.auth_key, "%s", auth_key.c_str());
    std::snprintf(env.p2p_id, sizeof env.p2p_id, "%s", "p2p-test");
    std::snprintf(env.dev_sw_version, sizeof env.dev_sw_version, "%s", "1.2.3");
    std::snprintf(env.dev_serial_num, sizeof env.dev_serial_num, "%s", "SN0001");
    // Captureless lambdas convert to the plain function pointers the struct holds; each only logs
    // a line, e.g. status 7 logs "status 7".
    env.status_changed_cb = [](BYTE_T status) { note_call("status " + std::to_string(status)); };
    env.dev_obj_dp_cb = [](const QZ_RECV_OBJ_DP_S*) { note_call("dp_cmd"); };
    env.dev_dp_query_cb = [](const QZ_DP_QUERY_S*) { note_call("query"); };
    // Logs the offered URL and answers 0 to the offer.
    env.gw_ug_cb = [](const FW_UG_S* fw) {
        note_call(std::string("upgrade ") + fw->fw_url);
        return 0;
    };
    env.gw_rst_cb = [](GW_RESET_TYPE_E t) { note_call("reset " + std::to_string(t)); };
    return env;
}

// Keeps the pairs in arrival order and always answers 0.
OPERATE_RET record_dp(UINT_T dpid, INT_T value)
{
    std::lock_guard<std::mutex> g(dp().lock);
    dp().reports.emplace_back(dpid, value);
    return 0;
}

} // namespace sdtest

using sdtest::card;
using sdtest::session;

INT_T ravu_ipc_sd_get_status(VOID_T)
{
    std::lock_guard<std::mutex> g(card().lock);
    // Scripted statuses are used up one per call; once the queue is empty, the last one taken
    // keeps being answered (1 after reset()).
    if (!card().statuses.empty()) {
        card().status = card().statuses.front();
        card().statuses.pop_front();
    }
    return card().status;
}

INT_T ravu_ipc_sd_get_mode_config(VOID_T)
{
    std::lock_guard<std::mutex> g(card().lock);
    return card().mode;
}

VOID_T ravu_ipc_sd_remount(VOID_T)
{
    // remounts is atomic, so counting needs no lock.
    ++card().remounts;
}

VOID_T ravu_ipc_sd_get_capacity(UINT_T* total, UINT_T* used, UINT_T* free_kb)
{
    std::lock_guard<std::mutex> g(card().lock);
    ++card().capacity_calls;
    // Uses the same one-per-call queue as the status. Total is fixed at 1<<23 KB, so with the
    // default free of 1<<22 KB, used comes to 4194304 KB.
    if (!card().frees.empty()) {
        card().free_kb = card().frees.front();
        card().frees.pop_front();
    }
    *total = 1u << 23;
    *free_kb = card().free_kb;
    *used = *total - *free_kb;
}

CHAR_T* ravu_ipc_get_sd_mount_path(VOID_T)
{
    // Static buffer: each call overwrites the text returned before, and paths longer than 255
    // characters are cut.
    static char path[256];
    std::lock_guard<std::mutex> g(sdtest::app().lock);
    std::snprintf(path, sizeof path, "%s", sdtest::app().mount_path.c_str());
    return path;
}

VOID_T ravu_ipc_get_snapshot_cb(BYTE_T* buf, UINT_T* size)
{
    std::lock_guard<std::mutex> g(sdtest::app().lock);
    const auto& snap = sdtest::app().snapshot;
    *size = 0;
    // An empty snapshot, or one of 102400 bytes or more, is reported as size 0 and nothing is
    // copied into buf.
    if (!snap.empty() && snap.size() < 102400) {
        std::memcpy(buf, snap.data(), snap.size());
        *size = static_cast<UINT_T>(snap.size());
    }
}

VOID_T ravu_ipc_cancel_doorbell_event(CHAR_T* action)
{
    std::lock_guard<std::mutex> g(sdtest::app().lock);
    // A null action is recorded as an empty string, so there is still one entry per call.
    sdtest::app().doorbell_words.emplace_back(action != nullptr ? action : "");
}

INT_T ravu_ipc_playback_send_fragment_end(UINT_T client, PLAYBACK_TIME_S* fgmt)
{
    // A null block answers -2 before any lock is taken and is not recorded; client is never kept.
    if (fgmt == nullptr) {
        return -2;
    }
    std::lock_guard<std::mutex> g(session().lock);
    session().fragment_ends.push_back(*fgmt);
    (void)client;
    return 0;
}

INT_T ravu_ipc_4_app_download_data(UINT_T client, STORAGE_FRAME_HEAD_S* head, BYTE_T* data)
{
    if (head == nullptr || data == nullptr) {
        return -2;
    }
    std::lock_guard<std::mutex> g(session().lock);
    // With download_result set, frames are recorded until fail_after of them are held; after that,
    // every call answers the result. Failed frames are not stored, so the count stays there:
    // fail_after 2 records two frames and fails the third and all later calls, while -1 fails from
    // the first.
    auto& s = session();
    if (s.download_result != 0 &&
        (s.fail_after < 0 || static_cast<int>(s.downloads.size()) >= s.fail_after)) {
        return s.download_result;
    }
    // Copies head->size bytes of data along with the header and the calling thread.
    s.downloads.push_back(
        {client, *head, std::vector<uint8_t>(data, data + head->size), std::this_thread::get_id()});
    return 0;
}

INT_T ravu_ipc_4_app_download_status(UINT_T client, UINT_T percent)
{
    std::lock_guard<std::mutex> g(session().lock);
    // Each call is kept as a (client, percent) pair, in order.
    session().statuses.emplace_back(client, percent);
    return 0;
}
