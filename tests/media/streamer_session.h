// The streamer singleton driven as the application drives it: orders as the
// module channel hands them over, the device's records as after activation,
// the spies as its callbacks, and a feeder of the ring on one pts clock.
#pragma once

#include "common/media_fixtures.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "h264_units.h"
#include "media/ring/ring_buffer.h"
#include "media/streamer/tstreamer.h"
#include "streamer_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace media_test
{

// A "wg" order for the fixture's session.
inline std::string streamer_order(const std::string& port, int streamType = 7,
                                  const std::string& host = "127.0.0.1")
{
    return std::string(R"({"header":{"type":"start","sessionId":")") + StreamerFixture::kSession +
           R"(","moto_id":"m1"},"msg":{"mode":"wg","username":")" + StreamerFixture::kUser +
           R"(","password":")" + StreamerFixture::kPassword + R"(","streamType":)" +
           std::to_string(streamType) + R"(,"port":)" + port + R"(,"host":")" + host + R"("}})";
}

inline bool send_streamer_order(const std::string& json)
{
    cJSON* o = cJSON_Parse(json.c_str());
    const bool ok = o != nullptr && ProcessMqttMessage(o) == OPRT_OK;
    cJSON_Delete(o);
    return ok;
}

inline int event_count(int event)
{
    const auto v = Spy::get().event_ids();
    return static_cast<int>(std::count(v.begin(), v.end(), event));
}

inline bool wait_events(int event, int n, std::chrono::milliseconds limit = ravu_test::kHungRunLimit)
{
    return ravu_test::wait_until([&] { return event_count(event) == n; }, limit);
}

inline bool streaming()
{
    INT_T flag = 0;
    PushStreamingStatus(&flag);
    return flag == 1;
}

inline void set_device_keys(const std::string& devId, const std::string& localKey)
{
    GW_CNTL_S* cntl = get_gw_cntl();
    snprintf(cntl->gw_if.id, sizeof(cntl->gw_if.id), "%s", devId.c_str());
    snprintf(cntl->gw_actv.local_key, sizeof(cntl->gw_actv.local_key), "%s", localKey.c_str());
}

// The fixture's device (records as after activation, the encryptor holding
// its cloud key) unless the test brought its own, the media described, the
// singleton up with the spies as its callbacks. The thread takes the device
// id and local key once, when it starts, for the whole process: it is always
// started with the fixture's, which every test's gateway names.
inline TSTREAMER_S* start_streamer(bool fixtureDevice = true)
{
    if (fixtureDevice) {
        fixture_encryptor();
    }
    const GW_CNTL_S* cntl = get_gw_cntl();
    const std::string ownId = cntl->gw_if.id;
    const std::string ownKey = cntl->gw_actv.local_key;
    set_device_keys(StreamerFixture::kDevId, StreamerFixture::kLocalKey);
    STREAMER_MEDIA_INFO_S media{};
    media.kind[0] = {101, 0, 0, 0, 8000, 16};
    media.kind[1] = {2, 1280, 720, 25, 0, 0};
    media.kind[2] = {2, 640, 360, 25, 0, 0};
    media.videoFreq = 90000;
    TSTREAMER_S* s = GetTStreamerInstance();
    if (!fixtureDevice) {
        EXPECT_TRUE(ravu_test::wait_until([] { return tstreamer_thread_turns() > 0; }))
            << "the streamer thread did not start";
        set_device_keys(ownId, ownKey);
    }
    s->SetMediaSetting(&media);
    Spy::get().clear();
    s->RegisterCb(Spy::on_event, Spy::on_audio);
    return s;
}

// The 720p and 360p H.264 fixtures and the PCM tone on channels 0, 1 and 9,
// looped, on one pts clock at 25 frames a second, sped up.
class Feeder
{
public:
    Feeder()
    {
        const std::string d = ravu_test::make_media_fixtures(
            "media_fixtures", {"1280x720.h264", "640x360.h264", "8000_mono.pcm"});
        main_ = ringtest::split_frames(ringtest::read_file(d + "/1280x720.h264"));
        sub_ = ringtest::split_frames(ringtest::read_file(d + "/640x360.h264"));
        pcm_ = ringtest::read_file(d + "/8000_mono.pcm");
        ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr);
        ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_SUB, 512, 25, 0, nullptr);
        ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    // The ring goes with the feeder, so the next test (in this process too)
    // sets it up afresh: no session may read it by then.
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
        StopStreaming();
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

private:
    static void append(INT_T channel, const ringtest::AccessUnit& au, uint64_t pts)
    {
        ravu_ipc_ring_buffer_append_data(channel, au.bytes.data(), static_cast<UINT_T>(au.bytes.size()),
                                         au.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts);
    }
    void run()
    {
        const size_t pcmFrames = pcm_.size() / 640;
        for (uint64_t n = 0; !stop_ && !main_.empty() && !sub_.empty() && pcmFrames > 0; ++n) {
            const uint64_t pts = 1000000 + n * 40000;
            append(E_CHANNEL_VIDEO_MAIN, main_[n % main_.size()], pts);
            append(E_CHANNEL_VIDEO_SUB, sub_[n % sub_.size()], pts);
            ravu_ipc_ring_buffer_append_data(
                E_CHANNEL_AUDIO, reinterpret_cast<const uint8_t*>(pcm_.data()) + (n % pcmFrames) * 640, 640,
                E_AUDIO_FRAME, pts);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<ringtest::AccessUnit> main_;
    std::vector<ringtest::AccessUnit> sub_;
    std::string pcm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace media_test
