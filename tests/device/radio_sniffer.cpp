// The fake radio's scan, channel and sniffer: the hwl_wf_* functions the
// sniffer drives, with a capture thread that plays the current channel's
// frames to the installed callback, as the device's driver thread does.
#include "device_env.h"
#include "pcap_reader.h"

#include "base/net/wifi_hwl_hooks.h"

#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace devtest
{
using Frames = std::vector<std::vector<unsigned char>>;

// Process-wide radio state shared by the capture thread and the hwl_wf_* functions. The frame
// lists are shared_ptr, so the thread keeps the list it holds while radio_set_capture replaces it.
// cb is atomic, so a callback swap needs no lock.
struct Sniffer {
    std::mutex m; // guards captures, cb and the thread handle
    std::map<int, std::shared_ptr<const Frames>> captures;
    std::atomic<SNIFFER_CALLBACK> cb{nullptr};
    std::thread thread;
    std::atomic<bool> run{false};
    std::atomic<uint64_t> played{0};
};

Sniffer& sn()
{
    static Sniffer s;
    return s;
}

// Plays the current channel's frames in a loop, taking the lock only when the channel changes. A
// channel with no frames idles in 1 ms sleeps. Each wrap-around raises pass.
void capture_loop()
{
    std::shared_ptr<const Frames> frames;
    int chan = -1;
    size_t pos = 0;
    uint32_t pass = 0;
    std::vector<unsigned char> frame;
    while (sn().run.load()) {
        const int now = wifi().channel.load();
        if (now != chan) {
            std::lock_guard<std::mutex> g(sn().m);
            auto it = sn().captures.find(now);
            frames = it != sn().captures.end() ? it->second : nullptr;
            chan = now;
            pos = 0;
        }
        if (frames == nullptr || frames->empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (pos == frames->size()) {
            pos = 0;
            ++pass;
        }
        // A copy, so the sequence rewrite never touches the shared list.
        frame = (*frames)[pos++];
        // For frames of 24 bytes or more that pass the bit checks, bytes 22-23 hold a 4-bit
        // fragment number and a 12-bit sequence number. pass × list size is added modulo 4096.
        // With 100 frames, sequence 5 on pass 2 becomes 205, so numbers keep rising across passes.
        if (frame.size() >= 24 && frame[0] != 0xFF && (frame[0] & 0x08) != 0) {
            const uint32_t sc = frame[22] | (frame[23] << 8);
            const uint32_t seq = ((sc >> 4) + pass * static_cast<uint32_t>(frames->size())) & 0x0FFF;
            frame[22] = static_cast<unsigned char>((seq << 4) | (sc & 0x0F));
            frame[23] = static_cast<unsigned char>(seq >> 4);
        }
        const SNIFFER_CALLBACK cb = sn().cb.load();
        if (cb != nullptr) {
            cb(frame.data(), static_cast<USHORT_T>(frame.size()));
            ++sn().played;
        }
        // Yields once every 64 frames.
        if ((pos & 0x3F) == 0) {
            std::this_thread::yield();
        }
    }
}

// Moves the thread out under the lock and joins outside it, because capture_loop takes the same
// mutex on a channel change and would otherwise block the join.
void stop_thread()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(sn().m);
        sn().run = false;
        t = std::move(sn().thread);
    }
    if (t.joinable()) {
        t.join();
    }
}

// The thread picks up a replaced list only at its next channel change.
void radio_set_capture(int channel, Frames frames)
{
    std::lock_guard<std::mutex> g(sn().m);
    sn().captures[channel] = std::make_shared<const Frames>(std::move(frames));
}

// Loads ch01.pcap to ch14.pcap from dir and returns how many channels got frames; a file that
// yields none leaves its channel without a capture.
int radio_load_captures(const std::string& dir)
{
    int n = 0;
    for (int ch = 1; ch <= 14; ++ch) {
        char name[16];
        snprintf(name, sizeof(name), "/ch%02d.pcap", ch);
        auto frames = provtest::read_pcap(dir + name);
        if (!frames.empty()) {
            radio_set_capture(ch, std::move(frames));
            ++n;
        }
    }
    return n;
}

// Stops the thread before clearing anything it reads, then takes sn().m and wifi().m in that
// order.
void radio_reset()
{
    stop_thread();
    sn().cb = nullptr;
    sn().played = 0;
    std::lock_guard<std::mutex> g(sn().m);
    sn().captures.clear();
    std::lock_guard<std::mutex> w(wifi().m);
    wifi().scan_result = 0;
    wifi().scan.clear();
    wifi().scans = 0;
    wifi().channel = 1;
    wifi().channel_log.clear();
}

uint64_t radio_frames_played()
{
    return sn().played.load();
}

bool radio_sniffing()
{
    return sn().run.load();
}

AP_IF_S radio_ap(const std::string& ssid, std::array<unsigned char, 6> bssid, int channel)
{
    AP_IF_S ap{};
    ap.channel = static_cast<BYTE_T>(channel);
    std::memcpy(ap.bssid, bssid.data(), 6);
    snprintf(reinterpret_cast<char*>(ap.ssid), sizeof(ap.ssid), "%s", ssid.c_str());
    ap.s_len = static_cast<BYTE_T>(ssid.size());
    return ap;
}

} // namespace devtest

using devtest::wifi;

// Every call is counted, failed ones too, and the outputs are cleared first. A non-zero
// scan_result is returned as the error. Otherwise the list is a calloc copy for the caller to free
// with hwl_wf_release_ap.
OPERATE_RET hwl_wf_all_ap_scan(AP_IF_S** ap_ary, UINT_T* num)
{
    if (ap_ary == nullptr || num == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> g(wifi().m);
    ++wifi().scans;
    *ap_ary = nullptr;
    *num = 0;
    if (wifi().scan_result != 0) {
        return wifi().scan_result;
    }
    if (!wifi().scan.empty()) {
        // A copy the caller releases, as the hardware layer hands it out.
        auto* copy = static_cast<AP_IF_S*>(calloc(wifi().scan.size(), sizeof(AP_IF_S)));
        std::memcpy(copy, wifi().scan.data(), wifi().scan.size() * sizeof(AP_IF_S));
        *ap_ary = copy;
        *num = static_cast<UINT_T>(wifi().scan.size());
    }
    return OPRT_OK;
}

OPERATE_RET hwl_wf_release_ap(AP_IF_S* ap)
{
    free(ap);
    return OPRT_OK;
}

// Channels outside 1 to 14 are refused and not logged; the capture thread sees the new channel
// through the atomic.
OPERATE_RET hwl_wf_set_cur_channel(const BYTE_T chan)
{
    if (chan < 1 || chan > 14) {
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> g(wifi().m);
    wifi().channel = chan;
    wifi().channel_log.push_back(chan);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_get_cur_channel(BYTE_T* chan)
{
    if (chan == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *chan = static_cast<BYTE_T>(wifi().channel.load());
    return OPRT_OK;
}

// TRUE starts the capture thread (or, running, swaps the callback); FALSE stops and joins it.
OPERATE_RET hwl_wf_sniffer_set(const BOOL_T en, const SNIFFER_CALLBACK cb)
{
    using devtest::sn;
    // Disabling joins the thread before the callback is cleared.
    if (!en) {
        devtest::stop_thread();
        sn().cb = nullptr;
        return OPRT_OK;
    }
    if (cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The callback is stored before the thread starts, so the first frame already reaches it.
    sn().cb = cb;
    std::lock_guard<std::mutex> g(sn().m);
    if (!sn().run.load()) {
        sn().run = true;
        sn().thread = std::thread(devtest::capture_loop);
    }
    return OPRT_OK;
}
