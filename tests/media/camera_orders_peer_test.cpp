// The cloud's camera orders through mosquitto and the Python cloud
// (mqtt_cloud.py) into the recorders: a store order (300), event triggers
// (307) and doorbell-status orders (308), whose "accept" the device answers
// on protocol 308 before the application hears of it.
#include "cloud/cloud_peers.h"
#include "cloud_recorder_env.h"
#include "common/loopback_namespace.h"
#include "mqc_env.h"
#include "sd_test_app.h"

#include "base/time/uni_time.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace camera_orders_peer_test
{

namespace
{

using cstest::FakeCloud;

// A schema with one read-write bool datapoint (id 1), the only datapoint the test device is
// brought up with.
constexpr const char* kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])";

// Builds the Python cloud's command text with the data spliced in unescaped, so it must already be
// valid JSON; send(300, "{}") gives {"op":"send","protocol":300,"data":{}}.
std::string send(int protocol, const std::string& data)
{
    return R"({"op":"send","protocol":)" + std::to_string(protocol) + R"(,"data":)" + data + "}";
}

TEST(CameraOrdersPeer, StoreOrderTriggersAndDoorbellThroughMosquitto)
{
    // Outside the loopback namespace the test reruns itself inside one and passes only if that run
    // exits 0.
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    mqctest::Device dev(mqctest::Brokers{"", "broker.test", "", 2, kSchema});
    ASSERT_TRUE(dev.ok());
    cloudtest::DeviceBroker broker(mqctest::kDevId, mqctest::py_passwd(mqctest::kKey), 1883, 0);
    ASSERT_TRUE(broker.ok()) << broker.log_text();
    cloudtest::MqttCloud cloud(mqctest::kDevId, mqctest::kLocalKey);
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(std::time(nullptr)), 1));
    ASSERT_EQ(OPRT_OK, smart_frame_init());
    ASSERT_EQ(OPRT_OK, mqc_app_init());
    // The cloud is told the protocol version the device picked, so both sides use the same one.
    ASSERT_TRUE(cloud.follow(get_gw_cntl()->gw_if.prtl_ver)); // the version the device chose
    // Commands are sent only once the MQTT connection status reads 1.
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }));
    sdtest::app().reset();
    {
        std::lock_guard<std::mutex> g(sdtest::app().lock);
        // A 2000-byte snapshot, so a "pic" trigger has a picture to send.
        sdtest::app().snapshot.assign(2000, 0x4a);
    }

    FakeCloud f;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    // The doorbell answer goes out on the real channel.
    VIDEO_MSG_IO_S io = *video_msg_default_io();
    // Only the generic notification is redirected, into f.generic, where the 307 extra is read
    // back; the rest of the io stays the default.
    io.notify_generic = FakeCloud::notify_generic;
    video_msg_set_io(&io);
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 10));

    // 300: another mode refreshes the order.
    {
        std::lock_guard<std::mutex> g(f.lock);
        // "event" differs from FakeCloud's default "alltime", so the 300 order's new mode calls
        // for a configuration fetch, counted from `calls`.
        f.storeMode = "event";
    }
    const int calls = f.configCalls;
    ASSERT_TRUE(cloud.command(send(300, R"({"action":"store","storeMode":"event"})")));
    EXPECT_TRUE(ravu_test::wait_until(
        [&] { return ravu_ipc_cloud_storage_get_store_mode() == ClOUD_STORAGE_TYPE_EVENT; }));
    EXPECT_EQ(calls + 1, f.configCalls);

    // 307: too long does nothing; "pic" sends one picture notification with the extra.
    ASSERT_TRUE(cloud.command(send(307, R"({"action":"pic","duration":1801,"ext":{"devId":"far"}})")));
    ASSERT_TRUE(cloud.command(send(307, R"({"action":"pic","duration":10,"ext":{"devId":"near"}})")));
    auto generic = [&] {
        std::lock_guard<std::mutex> g(f.lock);
        return f.generic;
    };
    ASSERT_TRUE(ravu_test::wait_until([&] { return !generic().empty(); }));
    // Only the "near" extra arrives, so the 1801 order sent nothing, and the picture order leaves
    // the device-link event at none.
    EXPECT_EQ(std::vector<std::string>{R"("ext":{"devId":"near"})"}, generic());
    EXPECT_EQ(EVENT_NONE, ravu_ipc_cloud_storage_get_event_status(EVENT_TYPE_DEV_LINK));

    // 308: "accept..." is answered on 308, then the application hears every word.
    ASSERT_TRUE(cloud.command(send(308, R"({"type":"ac_doorbell","data":{"event":"accept-x","room":"1"}})")));
    // Waits up to 15 s for the first line carrying protocol 308, which must echo the event word.
    const std::string answer = cloud.wait_line("\"protocol\": 308", 1, std::chrono::seconds(15));
    EXPECT_NE(std::string::npos, answer.find("accept-x")) << answer;
    ASSERT_TRUE(cloud.command(send(308, R"({"type":"ac_doorbell","data":{"event":"stop"}})")));
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> g(sdtest::app().lock);
        return sdtest::app().doorbell_words.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> g(sdtest::app().lock);
        EXPECT_EQ((std::vector<std::string>{"accept-x", "stop"}), sdtest::app().doorbell_words);
    }
    // Only the "accept" word is answered; "stop" reaches the application without a reply on 308.
    EXPECT_EQ(1U, cloud.lines("\"protocol\": 308").size());

    // Teardown reverses the setup, and the io is reset to nullptr so later tests get the default
    // calls.
    ravu_ipc_video_msg_uninit();
    video_msg_set_io(nullptr);
    ravu_ipc_cloud_storage_uninit();
    mqc_app_uninit();
}

} // namespace

} // namespace camera_orders_peer_test
