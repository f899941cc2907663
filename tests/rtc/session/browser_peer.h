// The browser-side peers of the browser-session tests: aiortc in a
// namespace, the device's feeder of the 360p fixture and the 440 Hz tone,
// and the judges (the fixture's frame digests, a tone's frequency, the
// device's statistics reports).
#pragma once

#include "p2p_client_peer.h"

#include "media/codec/g711_codec.h"
#include "rtc/rtc_test_util.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace rtctest
{

// The peer options that make its offer's "auth" from the device's credentials.
inline std::vector<std::string> right_auth()
{
    return {"--passwd", kBrowserPasswd, "--local-key", kBrowserLocalKey};
}

inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class AiortcPeer : public SignalingChild
{
public:
    explicit AiortcPeer(const std::string& ns, const std::vector<std::string>& extra = {},
                        const std::vector<std::string>& auth = right_auth())
        : SignalingChild(netns_python(ns, "tests/rtc/browser/aiortc_peer.py", joined(auth, extra)))
    {
    }
};

class ChromiumPeer : public SignalingChild
{
public:
    explicit ChromiumPeer(const std::string& ns, const std::vector<std::string>& extra = {})
        : SignalingChild(netns_python(ns, "tests/rtc/browser/chromium_peer.py", joined(right_auth(), extra)))
    {
    }
};

// A member of the video part of Chromium's last stats (-1 without any).
inline double chromium_video(SignalingChild& peer, const char* member)
{
    const std::vector<std::string> stats = peer.find_all("stats");
    if (stats.empty()) {
        return -1;
    }
    const Json last(stats.back());
    const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(last.j, "video"), member);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// Received u-law audio of a browser session, decoded to 16-bit samples.
inline void read_audio(int handle, std::vector<int16_t>& heard)
{
    std::array<uint8_t, 512> buf{};
    ravu_p2p_rtc_frame_t f{buf.data(), static_cast<uint32_t>(buf.size()), 0, 0, 0, 0};
    int n = 0;
    while ((n = ravu_p2p_rtc_recv_frame(handle, &f)) > 0) {
        std::array<uint8_t, 1024> lin{};
        UINT_T out = 0;
        ravu_g711_decode(1, buf.data(), static_cast<UINT_T>(n), lin.data(), &out);
        const auto* s = reinterpret_cast<const int16_t*>(lin.data());
        heard.insert(heard.end(), s, s + out / 2);
    }
}

// The dominant frequency of 16-bit samples at rate (a DFT in 10 Hz steps
// from 100 Hz to 3 kHz is enough for a tone).
inline double tone_of(const std::vector<int16_t>& pcm, double rate)
{
    double best = 0;
    double best_power = -1;
    for (double f = 100; f <= 3000; f += 10) {
        std::complex<double> acc = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            acc +=
                static_cast<double>(pcm[i]) * std::polar(1.0, -2 * M_PI * f * static_cast<double>(i) / rate);
        }
        if (std::norm(acc) > best_power) {
            best_power = std::norm(acc);
            best = f;
        }
    }
    return best;
}

// Feeds the 360p fixture at 25 fps and the 440 Hz tone as 20 ms u-law frames
// into the session until stopped or the session's lists close.
class Feeder
{
public:
    Feeder(int handle, std::vector<std::string> units, std::string pcm)
        : handle_(handle), units_(std::move(units)), pcm_(std::move(pcm))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
    }
    int last_rc() const { return last_rc_; }
    // Video frames handed to the session so far.
    int sent() const { return sent_; }

private:
    void run()
    {
        uint64_t pts = 0;
        size_t unit = 0;
        size_t at = 0;
        while (!stop_) {
            std::string& au = units_[unit % units_.size()];
            const bool idr = au.find(std::string("\x00\x00\x01\x65", 4)) != std::string::npos;
            ravu_p2p_rtc_frame_t v{reinterpret_cast<uint8_t*>(au.data()),
                                   static_cast<uint32_t>(au.size()),
                                   static_cast<uint32_t>(au.size()),
                                   pts,
                                   pts,
                                   idr ? 2 : 1};
            last_rc_ = ravu_p2p_rtc_send_frame(handle_, &v);
            ++sent_;
            for (int k = 0; k < 2; ++k) { // 40 ms of audio a video frame
                if (at + 320 > pcm_.size()) {
                    at = 0;
                }
                std::array<uint8_t, 160> ulaw{};
                UINT_T n = 0;
                ravu_g711_encode(1, reinterpret_cast<const UCHAR_T*>(pcm_.data() + at), 320, ulaw.data(), &n);
                at += 320;
                ravu_p2p_rtc_frame_t a{ulaw.data(), n, n, pts, pts, 0};
                ravu_p2p_rtc_send_frame(handle_, &a);
            }
            if (last_rc_ == -13) {
                return;
            }
            ++unit;
            pts += 40000;
            std::this_thread::sleep_for(std::chrono::milliseconds(40)); // the camera's pace
        }
    }

    int handle_;
    std::vector<std::string> units_;
    std::string pcm_;
    std::atomic<bool> stop_{false};
    std::atomic<int> last_rc_{0};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// The 360p fixture: its access units and, in the same order, the MD5 of
// each decoded picture (ffmpeg's framemd5).
struct Fixture360 {
    std::string dir;
    std::vector<std::string> units;
    std::vector<std::string> md5;
    Fixture360()
    {
        dir = ravu_test::make_media_fixtures("media_fixtures", {"640x360.h264", "8000_mono.pcm"});
        units = access_units(ravu_test::read_file(dir + "/640x360.h264"), false);
        const std::string frames = framemd5(dir + "/640x360.h264", "h264");
        size_t pos = 0;
        while ((pos = frames.find('\n', pos)) != std::string::npos) {
            const size_t start = frames.rfind(',', pos);
            std::string m = frames.substr(start + 1, pos - start - 1);
            m.erase(0, m.find_first_not_of(' '));
            md5.push_back(m);
            ++pos;
        }
    }
    std::string pcm() const { return ravu_test::read_file(dir + "/8000_mono.pcm"); }
};

struct FrameJudgement {
    size_t frames = 0;
    int wrong_size = 0;
    int misses = 0; // not a picture of the fixture
    int jumps = 0;  // not the picture after the one before
};

// Every "frame" event of the peer against the fixture's order.
inline FrameJudgement judge_frames(SignalingChild& peer, const Fixture360& fx)
{
    FrameJudgement j;
    long prev = -1;
    for (const std::string& e : peer.find_all("frame")) {
        Json f(e);
        ++j.frames;
        j.wrong_size += f.num("w") == 640 && f.num("h") == 360 ? 0 : 1;
        const auto at = std::find(fx.md5.begin(), fx.md5.end(), f.str("md5"));
        if (at == fx.md5.end()) {
            ++j.misses;
            continue;
        }
        const long index = at - fx.md5.begin();
        if (prev >= 0 && index != (prev + 1) % static_cast<long>(fx.md5.size())) {
            ++j.jumps;
        }
        prev = index;
    }
    return j;
}

// A member of the video part of the device's last statistics report (-1 when
// none was sent).
inline double last_report_video(const char* member)
{
    double v = -1;
    for (const Sent& m : Collector::get().all()) {
        if (m.cb != "mqtt" || m.text.find("\"type\":\"report\"") == std::string::npos) {
            continue;
        }
        Json j(m.text);
        const cJSON* info = cJSON_GetObjectItem(cJSON_GetObjectItem(j.j, "msg"), "info");
        const cJSON* item =
            cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(info, "out"), "video"), member);
        if (cJSON_IsNumber(item)) {
            v = item->valuedouble;
        }
    }
    return v;
}

} // namespace rtctest
