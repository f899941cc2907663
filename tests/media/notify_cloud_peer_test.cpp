// The notifications through the real MQTT channel: mosquitto and the Python
// cloud (mqtt_cloud.py) in a network namespace of the test's own, the
// pictures PUT over TLS to the local object store, the data points through
// the real engine. The Python cloud's decoding is the judge: the doorbell
// event (protocol 43), then data point 154 whose URL the phone-side fetch
// turns into the exact JPEG; data point 115 for motion and 185 for a generic
// notification, each a message naming an object the store holds. The log of
// all of it never holds a key, a token or a URL's query.
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "notify_cloud_env.h"
#include "phone_fetch.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char* kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":115,"mode":"ro","type":"raw"},{"id":154,"mode":"ro","type":"raw"},)"
                                R"({"id":185,"mode":"ro","type":"raw"}])";

using notifytest::files_of;
using notifytest::raw_dp;

TEST(NotifyMqttPeer, DoorbellMotionAndGenericReachThePythonCloud)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    notifytest::CloudWorld world(kSchema);
    ASSERT_NO_FATAL_FAILURE(world.up());
    cloudtest::MqttCloud& cloud = world.cloud;
    const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"1280x720.jpg"});
    std::string jpeg = ravu_test::read_file(dir + "/1280x720.jpg");
    ASSERT_GT(jpeg.size(), 1000U);
    std::vector<std::string> keys;

    // Doorbell: the event first, then the URL the phone fetches.
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_door_bell_press(jpeg.data(), jpeg.size(), NOTIFICATION_CONTENT_JPEG));
    apitest::Json event(cJSON_Parse(cloud.wait_line("\"protocol\": 43").c_str()));
    const cJSON* edoc = cJSON_GetObjectItem(cJSON_GetObjectItem(event.get(), "doc"), "data");
    EXPECT_STREQ("doorbell", apitest::text_of(edoc, "etype").c_str()) << cloud.output();
    EXPECT_STREQ(mqctest::kDevId, apitest::text_of(edoc, "devId").c_str());
    const std::string url = raw_dp(cloud, NOTIFY_DP_DOORBELL, 1);
    std::string body;
    EXPECT_EQ(200, media_test::phone_fetch(url, &body)) << url;
    EXPECT_TRUE(body == jpeg) << "the fetched body differs from the JPEG";

    // Motion: one picture under a fresh key, named in data point 115.
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_motion_detect(jpeg.data(), jpeg.size(), NOTIFICATION_CONTENT_JPEG));
    const auto motion = files_of(raw_dp(cloud, NOTIFY_DP_MOTION, 1));
    ASSERT_EQ(1U, motion.size());
    EXPECT_EQ(16U, motion[0].second.size());
    keys.push_back(motion[0].second);

    // Generic: a picture under the caller's key, named in data point 185.
    std::vector<char> mem(sizeof(NOTIFICATION_DATA_GENERIC_T) + sizeof(NOTIFICATION_UNIT_T), 0);
    auto* n = reinterpret_cast<NOTIFICATION_DATA_GENERIC_T*>(mem.data());
    n->unit_count = 1;
    n->name = NOTIFICATION_NAME_HUMAN;
    std::strcpy(n->type, "image");
    std::strcpy(n->with, "resources");
    n->unit[0] = {reinterpret_cast<BYTE_T*>(jpeg.data()), static_cast<INT_T>(jpeg.size()), "genericKey012345",
                  NOTIFICATION_CONTENT_JPEG};
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_generic(n));
    const auto generic = files_of(raw_dp(cloud, NOTIFY_DP_GENERIC, 1));
    ASSERT_EQ(1U, generic.size());
    keys.push_back(generic[0].second);

    // Every object a message names is in the store.
    const std::string objects = world.store.ctl("GET", "/ctl/storage/objects", "");
    for (const auto& f : {motion[0], generic[0]}) {
        EXPECT_NE(std::string::npos, objects.find(f.first))
            << f.first << " not in " << objects.substr(0, 400);
    }

    // No secret in the log of all three flows.
    const std::string text = mqctest::log_text();
    ASSERT_NE(std::string::npos, text.find("###url:")) << "the capture missed the flows";
    for (const std::string& secret :
         std::vector<std::string>{mqctest::kKey, mqctest::kLocalKey, notifytest::kSk, "s3-session-token",
                                  url.substr(url.find('?')), keys[0], keys[1]}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << "logged: " << secret;
    }
}

} // namespace
