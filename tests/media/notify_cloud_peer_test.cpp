// The notifications through the real MQTT channel: mosquitto and the Python
// cloud (mqtt_cloud.py) in a network namespace of the test's own, the
// pictures PUT over TLS to the local object store, the data points through
// the real engine. The Python cloud's decoding is the judge: the doorbell
// event (protocol 43), then data point 154 whose URL the phone-side fetch
// turns into the exact JPEG; data point 115 for motion and 185 for a generic
// notification, each a message naming an object the store holds. The log of
// all of it never holds a key, a token or a URL's query.
#include "cloud/storage_test_util.h"
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "mqc_env.h"

#include "base/net/dns_cache.h"
#include "base/time/uni_time.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app.h"
#include "media/facade/ipc_sdk_ctl.h"
#include "media/notify/notify_content.h"
#include "media/notify/ravu_ipc_notify.h"
#include "phone_fetch.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char* kSk = "s3-secret-key/0001";
constexpr const char* kToken = "s3-session-token+0001==";
constexpr const char* kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":115,"mode":"ro","type":"raw"},{"id":154,"mode":"ro","type":"raw"},)"
                                R"({"id":185,"mode":"ro","type":"raw"}])";

// The store's "s3" fixture: the configuration fetch has its own peer test.
OPERATE_RET given_config(CLOUD_CONFIG_S* c)
{
    *c = CLOUD_CONFIG_S{};
    std::strcpy(c->provider, "s3");
    std::strcpy(c->ak, "AKIDS3TEST0001");
    std::strcpy(c->sk, kSk);
    std::strcpy(c->token, kToken);
    std::strcpy(c->bucket, "cam-bucket");
    std::strcpy(c->endpoint, "s3.storage.test");
    std::strcpy(c->region, "eu-test-1");
    std::strcpy(c->detect_path, "/detect");
    c->msg_type = 1 | 2 | 4;
    return OPRT_OK;
}

OPERATE_RET ca_present(const CHAR_T*, UINT_T)
{
    return OPRT_OK;
}

// The raw value the Python cloud decoded for data point dp in its n-th
// protocol-4 report of it, as text.
std::string raw_dp(const cloudtest::MqttCloud& cloud, int dp, size_t n)
{
    const std::string needle = "\"" + std::to_string(dp) + "\"";
    apitest::Json line(cJSON_Parse(cloud.wait_line(needle, n, std::chrono::seconds(30)).c_str()));
    const cJSON* dps =
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "doc"), "data"), "dps");
    const cJSON* v = cJSON_GetObjectItem(dps, std::to_string(dp).c_str());
    return cJSON_IsString(v) ? cloudtest::CloudSim::unbase64(v->valuestring) : "<none>";
}

// The object paths and keys of a message's "files" ([[path, key], ...]).
std::vector<std::pair<std::string, std::string>> files_of(const std::string& message)
{
    std::vector<std::pair<std::string, std::string>> out;
    apitest::Json m(cJSON_Parse(message.c_str()));
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, cJSON_GetObjectItem(m.get(), "files"))
    {
        const cJSON* path = cJSON_GetArrayItem(f, 0);
        const cJSON* key = cJSON_GetArrayItem(f, 1);
        out.emplace_back(cJSON_IsString(path) ? path->valuestring : "",
                         cJSON_IsString(key) ? key->valuestring : "");
    }
    return out;
}

TEST(NotifyMqttPeer, DoorbellMotionAndGenericReachThePythonCloud)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    mqctest::Device dev(mqctest::Brokers{"", "broker.test", "", 2, kSchema});
    ASSERT_TRUE(dev.ok());
    // The store's CA as the built-in one: the broker link is plain.
    std::filesystem::copy_file(cloudtest::Pki::get().file("storage_ca1.pem"), dev.dir() + "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    cloudtest::DeviceBroker broker(mqctest::kDevId, mqctest::py_passwd(mqctest::kKey), 1883, 0);
    ASSERT_TRUE(broker.ok()) << broker.log_text();
    cloudtest::MqttCloud cloud(mqctest::kDevId, mqctest::kLocalKey);
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    cloudtest::CloudSim store({"--plugin", "api", "--plugin", "storage"}, 443, 80);
    ASSERT_TRUE(store.ok()) << store.output();
    store.state("storage", R"({"use":"s3"})");
    plat_resolver_map(storagetest::kS3Host, 0x7F000001);
    unw_init_dns_cache();
    // The device's clock as set from the cloud: the store checks the signing time.
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(std::time(nullptr)), 1));
    ASSERT_EQ(OPRT_OK, smart_frame_init());
    ASSERT_EQ(OPRT_OK, mqc_app_init(FALSE));
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(30)));
    IPC_SDK_CTL_S* ctl = ipc_sdk_ctl();
    if (ctl->notify_mutex == nullptr) {
        ASSERT_EQ(OPRT_OK, CreateMutexAndInit(&ctl->notify_mutex));
    }
    NOTIFY_IO_S io = *notification_io();
    io.get_config = given_config;
    io.require_ca = ca_present;
    notification_set_io(&io);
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
    const std::string objects = store.ctl("GET", "/ctl/storage/objects", "");
    for (const auto& f : {motion[0], generic[0]}) {
        EXPECT_NE(std::string::npos, objects.find(f.first))
            << f.first << " not in " << objects.substr(0, 400);
    }

    // No secret in the log of all three flows.
    const std::string text = mqctest::log_text();
    ASSERT_NE(std::string::npos, text.find("###url:")) << "the capture missed the flows";
    for (const std::string& secret :
         std::vector<std::string>{mqctest::kKey, mqctest::kLocalKey, kSk, "s3-session-token",
                                  url.substr(url.find('?')), keys[0], keys[1]}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << "logged: " << secret;
    }
    notification_set_io(nullptr);
    mqc_app_uninit();
}

} // namespace
