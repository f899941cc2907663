// The fake application of the media tests: a scriptable card (status and
// capacity sequences, recording mode, remount counter, mount path), the
// snapshot it hands out, the doorbell words it was given, the session calls
// recorded with their thread, data-point reports, and the SDK callbacks
// (status, data-point commands, upgrade offers) with the thread that called them.
#pragma once

#include "media/facade/ravu_ipc_sdk.h"
#include "media/hooks/media_session_hooks.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdtest
{

struct FakeCard {
    std::mutex lock;
    std::deque<int> statuses; // taken one per call; the last one stays
    int status = 1;
    std::deque<unsigned> frees; // free KB, taken one per call; the last one stays
    unsigned free_kb = 1u << 22;
    int mode = 0;
    std::atomic<int> remounts{0};
    std::atomic<int> capacity_calls{0};
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        statuses.clear();
        frees.clear();
        status = 1;
        free_kb = 1u << 22;
        mode = 0;
        remounts = 0;
        capacity_calls = 0;
    }
};
FakeCard& card();

// What ravu_ipc_get_sd_mount_path answers and ravu_ipc_get_snapshot_cb hands
// out (no bytes: a count of 0); the doorbell words seen.
struct AppKnobs {
    std::mutex lock;
    std::string mount_path = "/tmp/ravu_sd_mount";
    std::vector<uint8_t> snapshot;
    std::vector<std::string> doorbell_words;
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        mount_path = "/tmp/ravu_sd_mount";
        snapshot.clear();
        doorbell_words.clear();
    }
};
AppKnobs& app();

// The SDK's callbacks to the application, in order, with their thread.
struct SdkCall {
    std::string what; // "status 7", "dp_cmd <n>", "query <n>", "upgrade <url>", "reset <t>"
    std::thread::id thread;
};
struct SdkCalls {
    std::mutex lock;
    std::vector<SdkCall> calls;
    std::vector<SdkCall> all()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    size_t count(const std::string& what)
    {
        size_t n = 0;
        for (const auto& c : all()) {
            n += c.what == what ? 1 : 0;
        }
        return n;
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
    }
};
SdkCalls& sdk_calls();
// Start parameters naming the recording callbacks above.
RAVU_IPC_ENV_VAR_S app_env(const std::string& storage_path, const std::string& uuid,
                           const std::string& auth_key);

struct Handover {
    unsigned client;
    STORAGE_FRAME_HEAD_S head;
    std::vector<uint8_t> data;
    std::thread::id thread;
};

struct SessionSpy {
    std::mutex lock;
    std::vector<PLAYBACK_TIME_S> fragment_ends;
    std::vector<Handover> downloads;
    std::vector<std::pair<unsigned, unsigned>> statuses;
    int download_result = 0; // what download_data answers
    int fail_after = -1;     // answer download_result only from this frame on (-1: always)
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        fragment_ends.clear();
        downloads.clear();
        statuses.clear();
        download_result = 0;
        fail_after = -1;
    }
};
SessionSpy& session();

struct DpReports {
    std::mutex lock;
    std::vector<std::pair<unsigned, int>> reports;
    std::vector<int> values()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int> v;
        for (const auto& r : reports) {
            v.push_back(r.second);
        }
        return v;
    }
};
DpReports& dp();
OPERATE_RET record_dp(UINT_T dpid, INT_T value);

} // namespace sdtest
