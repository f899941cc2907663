// The application's side of the SD-card services for tests: a scriptable card
// (status and capacity sequences, recording mode, remount counter), the
// session calls recorded with their thread, and data-point reports.
#pragma once

#include "media/media_session_hooks.h"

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
