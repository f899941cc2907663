// Browser-session module messages over the device's real MQTT channel:
// mosquitto and the Python cloud (tools/cloudsim/mqtt_cloud.py) in a loopback
// namespace of the test's own. The cloud sends a "webrtc" module message on
// protocol 312; the running session changes (the speaker is let go and taken
// back) and the reply comes back to the cloud on protocol 312 on the module's
// topic, its texts intact and from and to swapped.
#include "cloud/cloud_peers.h"
#include "common/loopback_namespace.h"
#include "device/ipc/moto_mqtt.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "media/ring/ring_buffer.h"
#include "module_env.h"
#include "rtc/transfer/browser/webrtc_session.h"
#include "webrtc_pass_driver.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace webrtc_module_msg_peer_test
{

namespace
{

using namespace transfertest;

constexpr const char* kBrokerKey = "secKey0123456789";
constexpr INT_T kMain = 0;
constexpr INT_T kSub = 1;
constexpr INT_T kAudio = 9;

std::mutex g_events_mutex;
std::vector<int> g_events;

std::vector<int> events()
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    return g_events;
}

INT_T on_event(TRANSFER_EVENT_E event, VOID_T*)
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(event);
    return 0;
}

// The engine side is not under test here: frames are taken and dropped.
int take_frame(int, ravu_p2p_rtc_frame_t*)
{
    return 0;
}
int no_talkback(int, ravu_p2p_rtc_frame_t*)
{
    return 0;
}
int close_session(int, int)
{
    return 0;
}

std::string speaker_request(const std::string& tid, int value, const std::string& session = "w1")
{
    cJSON* data = cJSON_CreateObject();
    cJSON* header = cJSON_AddObjectToObject(data, "header");
    const std::pair<const char*, std::string> members[] = {
        {"type", "speaker"},  {"from", "app9"}, {"to", get_gw_cntl()->gw_if.id}, {"sessionId", session},
        {"moto_id", "moto7"}, {"tid", tid},     {"sub_dev_id", "sub1"}};
    for (const auto& [k, v] : members) {
        cJSON_AddStringToObject(header, k, v.c_str());
    }
    cJSON* msg = cJSON_AddObjectToObject(data, "msg");
    cJSON_AddStringToObject(msg, "mode", "webrtc");
    cJSON_AddNumberToObject(msg, "cmdValue", value);
    char* text = cJSON_PrintUnformatted(data);
    std::string out = std::string(R"({"op":"send","protocol":312,"data":)") + text + "}";
    cJSON_free(text);
    cJSON_Delete(data);
    return out;
}

// The channel online against mosquitto and the cloud; the service with one
// running session over the ring buffers.
class ModuleMsgWorld
{
public:
    ModuleMsgWorld()
        : env_(kPasswd, true),
          broker_(get_gw_cntl()->gw_if.id, cloudtest::broker_passwd(kBrokerKey), 1883, 0),
          cloud_(get_gw_cntl()->gw_if.id, kLocalKey)
    {
        aim_channel_at_test_broker(kBrokerKey);
        MotoMqttReset();
        ok_ = broker_.ok() && cloud_.ok() && mqc_app_init() == OPRT_OK &&
              cloud_.follow(get_gw_cntl()->gw_if.prtl_ver) &&
              ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(20));
        for (INT_T ch : {kMain, kSub}) {
            ok_ = ok_ && ravu_ipc_ring_buffer_init(ch, 256, 25, 4, nullptr) == 0;
        }
        ok_ = ok_ && ravu_ipc_ring_buffer_init(kAudio, 64, 25, 4, nullptr) == 0;
        const WEBRTC_ENGINE_OPS_S ops{take_frame, no_talkback, close_session, nullptr,
                                      ravu_test::WebrtcPassDriver::wake};
        ravu_ipc_webrtc_set_engine_ops(&ops);
        IPC_MEDIA_INFO_S info{};
        info.audio_codec[kAudio] = RAVU_CODEC_AUDIO_PCM;
        info.audio_sample[kAudio] = 8000;
        ravu_ipc_webrtc_audio_init([](TRANSFER_AUDIO_FRAME_S*, UINT_T) {}, on_event, &info);
        ravu_ipc_webrtc_init(nullptr);
        __webRtc_play_pause_set(0);
    }
    ~ModuleMsgWorld()
    {
        ravu_ipc_webrtc_stop();
        EXPECT_TRUE(ravu_test::wait_until([] {
            INT_T n = -1;
            ravu_ipc_webrtc_alive_cnt(&n);
            return n == 0;
        }));
        ravu_ipc_webrtc_set_engine_ops(nullptr);
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
        mqc_app_uninit(); // the channel goes before the cloud and the broker
        MotoMqttReset();
    }
    ModuleMsgWorld(const ModuleMsgWorld&) = delete;
    ModuleMsgWorld& operator=(const ModuleMsgWorld&) = delete;

    bool ok() const { return ok_; }
    std::string why() const { return broker_.log_text() + "\n" + env_.log(); }
    cloudtest::MqttCloud& cloud() { return cloud_; }

private:
    ModuleEnv env_;
    cloudtest::DeviceBroker broker_;
    cloudtest::MqttCloud cloud_;
    ravu_test::WebrtcPassDriver passes_; // the engine loop's passes
    bool ok_ = false;
};

// The n-th protocol-312 message the cloud received, parsed (null if none came).
cJSON* reply_at(cloudtest::MqttCloud& cloud, size_t n)
{
    std::vector<std::string> lines;
    if (!ravu_test::wait_until(
            [&] {
                lines = cloud.lines("\"protocol\": 312");
                return lines.size() > n;
            },
            std::chrono::seconds(10))) {
        return nullptr;
    }
    return cJSON_Parse(lines[n].c_str());
}

std::string str(const cJSON* obj, const char* name)
{
    const cJSON* item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

TEST(WebrtcModuleMsgPeer, SpeakerRowThroughMosquittoAndTheCloud)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    ModuleMsgWorld world;
    ASSERT_TRUE(world.ok()) << world.why();
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    // The session takes the speaker at its start.
    ASSERT_TRUE(ravu_test::wait_until([] { return events() == std::vector<int>{TRANS_SPEAKER_START}; }));

    const std::string tid = "t\"1\\";
    ASSERT_TRUE(world.cloud().command(speaker_request(tid, 0)));
    cJSON* line = reply_at(world.cloud(), 0);
    ASSERT_NE(line, nullptr) << world.why();
    EXPECT_EQ(str(line, "topic"), std::string("/av/moto/moto7/d/") + get_gw_cntl()->gw_if.id);
    const cJSON* data = cJSON_GetObjectItem(cJSON_GetObjectItem(line, "doc"), "data");
    const cJSON* header = cJSON_GetObjectItem(data, "header");
    EXPECT_EQ(str(header, "tid"), tid);
    EXPECT_EQ(str(header, "from"), get_gw_cntl()->gw_if.id);
    EXPECT_EQ(str(header, "to"), "app9");
    EXPECT_EQ(str(header, "sessionid"), "w1");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msg"), "resCode")->valueint, 0);
    cJSON_Delete(line);
    EXPECT_TRUE(ravu_test::wait_until([] {
        return events() == std::vector<int>{TRANS_SPEAKER_START, TRANS_SPEAKER_STOP};
    }));

    // Taken back through the cloud; a session that does not exist gets -1.
    ASSERT_TRUE(world.cloud().command(speaker_request("t2", 1)));
    line = reply_at(world.cloud(), 1);
    ASSERT_NE(line, nullptr);
    data = cJSON_GetObjectItem(cJSON_GetObjectItem(line, "doc"), "data");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msg"), "resCode")->valueint, 0);
    cJSON_Delete(line);
    ASSERT_TRUE(world.cloud().command(speaker_request("t3", 1, "nobody")));
    line = reply_at(world.cloud(), 2);
    ASSERT_NE(line, nullptr);
    data = cJSON_GetObjectItem(cJSON_GetObjectItem(line, "doc"), "data");
    EXPECT_EQ(str(cJSON_GetObjectItem(data, "header"), "tid"), "t3");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msg"), "resCode")->valueint, -1);
    cJSON_Delete(line);
    EXPECT_EQ(events(), (std::vector<int>{TRANS_SPEAKER_START, TRANS_SPEAKER_STOP, TRANS_SPEAKER_START}));
}

} // namespace

} // namespace webrtc_module_msg_peer_test
