// Ring channels 0 and 1 read through a reader slot no service uses and
// written as raw H.264, one file per channel, while the dump lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RingDump
{
public:
    // Files "<prefix>0.h264" and "<prefix>1.h264".
    explicit RingDump(const std::string& prefix);
    ~RingDump();
    RingDump(const RingDump&) = delete;
    RingDump& operator=(const RingDump&) = delete;

    // Stops reading and closes the files.
    void Stop();
    // Frames written so far (any thread).
    size_t Count(int channel) const { return counts_[channel].load(); }
    std::string File(int channel) const { return prefix_ + std::to_string(channel) + ".h264"; }
    // Each written frame's time stamp (us), in the file's order.
    std::vector<uint64_t> Stamps(int channel);

private:
    void Read(int channel);

    std::string prefix_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> counts_[2]{};
    std::mutex stamps_lock_;
    std::vector<uint64_t> stamps_[2];
    std::thread readers_[2];
};

// One line per frame of a raw H.264 file, from ffprobe with the signalstats
// filter: key frame, width, height, mean luma.
struct ProbedFrame {
    bool key = false;
    int width = 0;
    int height = 0;
    double luma = -1;
};
std::vector<ProbedFrame> ProbeFrames(const std::string& h264);
// True when ffmpeg decodes the whole file without an error.
bool DecodesCleanly(const std::string& h264, std::string* errors);
