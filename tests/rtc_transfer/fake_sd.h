// The SD-card services as the transfer module sees them: on the playback-start
// event a thread pushes a clip through the playback calls, reports a fragment
// end and finishes the playback; on the download-start event a thread pushes
// the clip's frames through the download call and reports 99, then 100.
#pragma once

#include "module_env.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace transfertest
{

class FakeSd
{
public:
    static constexpr uint64_t kFirstPts = 5000000; // microseconds
    static constexpr uint64_t kFirstMs = 1650000000000ULL;

    // frames: access units (I-frames marked in key); installs itself as the
    // application's event follower.
    FakeSd(std::vector<std::string> frames, std::vector<bool> key);
    ~FakeSd();
    FakeSd(const FakeSd&) = delete;
    FakeSd& operator=(const FakeSd&) = delete;

    // Waits until the pushing thread ended; false on time-out.
    bool wait_done();
    // Results of the calls, in order: one per frame (playback: video, then
    // audio), then fragment end (or the 99 status), finish (or the 100
    // status), and for playback a frame pushed after the finish.
    std::vector<int> results();
    const std::vector<std::string>& frames() const { return frames_; }

    PLAYBACK_TIME_S fragment{100, 200};
    // The download pushed from the start event itself, as a service that has
    // its clip at hand does before the command's thread runs on.
    bool at_once = false;
    // G.711 u-law frames a playback pushes after its video, once the client
    // turned playback audio on (set before the start event).
    std::vector<std::string> audio;

private:
    void on_event(const Event& e);
    void playback(UINT_T client);
    void download(UINT_T client);

    std::vector<std::string> frames_;
    std::vector<bool> key_;
    std::mutex m_;
    std::vector<int> results_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace transfertest
