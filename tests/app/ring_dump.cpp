/*
 * Two reader threads, one per ring channel, start with the dump. Each polls the ring buffer
 * through slot kFreeReader, copies each frame into a 1 MiB buffer and appends it to its channel's
 * file. It then records the frame's pts under stamps_lock_ and bumps that channel's atomic count.
 * Stop sets stop_ and joins both threads; the destructor calls it. ProbeFrames and DecodesCleanly
 * run ffprobe and ffmpeg on a written file.
 */
#include "ring_dump.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/subprocess.h"
#include "media/ring/ring_buffer.h"

namespace
{

constexpr int kFreeReader = 15; // no service of the device reads through slot 15

} // namespace

RingDump::RingDump(const std::string& prefix) : prefix_(prefix)
{
    for (int c = 0; c < 2; ++c) {
        // The slot is cleared before the channel's reader thread starts reading through it.
        ravu_ipc_ring_buffer_clean_user_state(c, kFreeReader);
        readers_[c] = std::thread([this, c] { Read(c); });
    }
}

RingDump::~RingDump()
{
    Stop();
}

void RingDump::Stop()
{
    stop_ = true;
    // The joinable check keeps a second Stop, such as the destructor's after an explicit one, from
    // joining twice.
    for (std::thread& t : readers_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void RingDump::Read(int channel)
{
    std::ofstream out(File(channel), std::ios::binary);
    std::vector<BYTE_T> buf(1 << 20);
    while (!stop_.load()) {
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(channel, kFreeReader, FALSE);
        if (n == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (ravu_ipc_ring_buffer_copy_frame(n, buf.data(), static_cast<UINT_T>(buf.size())) != 0) {
            continue; // lapped: the reader skips ahead to the next I-frame
        }
        out.write(reinterpret_cast<const char*>(buf.data()), n->size);
        out.flush();
        {
            // The stamp is pushed before the count is raised, so a Count read elsewhere never
            // exceeds the stamps already stored.
            std::lock_guard<std::mutex> lk(stamps_lock_);
            stamps_[channel].push_back(n->pts);
        }
        ++counts_[channel];
    }
}

std::vector<uint64_t> RingDump::Stamps(int channel)
{
    std::lock_guard<std::mutex> lk(stamps_lock_);
    // A copy is returned, so the caller can iterate while the readers keep appending.
    return stamps_[channel];
}

std::vector<ProbedFrame> ProbeFrames(const std::string& h264)
{
    int rc = 0;
    const std::string out =
        ravu_test::run_command("ffprobe -v error -f lavfi -i 'movie=" + h264 +
                                   ":f=h264,signalstats' -show_entries "
                                   "frame=key_frame,width,height:frame_tags=lavfi.signalstats.YAVG "
                                   "-of csv=p=0 2>/dev/null",
                               &rc);
    std::vector<ProbedFrame> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        ProbedFrame f;
        int key = 0;
        // Lines without all four fields are dropped; "1,640,360,16.5" gives a key frame of 640x360
        // with luma 16.5.
        if (std::sscanf(line.c_str(), "%d,%d,%d,%lf", &key, &f.width, &f.height, &f.luma) == 4) {
            f.key = key == 1;
            frames.push_back(f);
        }
    }
    return frames;
}

bool DecodesCleanly(const std::string& h264, std::string* errors)
{
    int rc = 0;
    *errors = ravu_test::run_command(
        "ffmpeg -nostdin -v error -xerror -f h264 -i " + h264 + " -f null - 2>&1", &rc);
    return rc == 0 && errors->empty();
}
