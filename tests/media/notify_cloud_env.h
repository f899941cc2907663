// The notifications' world on the real MQTT channel, shared by the tests
// that run it in a network namespace of their own: an activated device,
// mosquitto, the Python cloud (mqtt_cloud.py) and the object store with the
// API double (cloud_storage.py, "s3"); the data points
// go through the real engine and the MQTT channel, the content through the
// notification service. The detect-storage configuration and the store's
// CA come from the API double under the device's own identity, or are the
// store's fixture given directly.
#pragma once

#include "cloud/storage_test_util.h"
#include "common/file_util.h"
#include "mqc_env.h"

#include "base/net/dns_cache.h"
#include "base/time/uni_time.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app.h"
#include "media/facade/ipc_sdk_ctl.h"
#include "media/notify/notify_content.h"
#include "media/notify/ravu_ipc_notify.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace notifytest
{

constexpr const char* kSk = "s3-secret-key/0001";
constexpr const char* kToken = "s3-session-token+0001==";

// The store's "s3" fixture.
inline OPERATE_RET given_config(CLOUD_CONFIG_S* c)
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

inline OPERATE_RET ca_present(const CHAR_T*, UINT_T)
{
    return OPRT_OK;
}

// The raw value the Python cloud decoded for data point dp in its n-th
// protocol-4 report of it, as text.
inline std::string raw_dp(const cloudtest::MqttCloud& cloud, int dp, size_t n)
{
    const std::string needle = "\"" + std::to_string(dp) + "\"";
    apitest::Json line(cJSON_Parse(cloud.wait_line(needle, n, std::chrono::seconds(30)).c_str()));
    const cJSON* dps =
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "doc"), "data"), "dps");
    const cJSON* v = cJSON_GetObjectItem(dps, std::to_string(dp).c_str());
    return cJSON_IsString(v) ? cloudtest::CloudSim::unbase64(v->valuestring) : "<none>";
}

// The object paths and keys of a message's "files" ([[path, key], ...]).
inline std::vector<std::pair<std::string, std::string>> files_of(const std::string& message)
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

class CloudWorld
{
public:
    // schema: the device's data points (the notifications' raw ones among
    // them); fromApi: the configuration and the CA fetched from the API double.
    explicit CloudWorld(const std::string& schema, bool fromApi = false)
        : fromApi_(fromApi), dev(mqctest::Brokers{"", "broker.test", "", 2, schema}),
          broker(mqctest::kDevId, mqctest::py_passwd(mqctest::kKey), 1883, 0),
          cloud(mqctest::kDevId, mqctest::kLocalKey),
          store({"--plugin", "api", "--plugin", "storage"}, 443, 80)
    {
    }
    ~CloudWorld()
    {
        notification_set_io(nullptr);
        mqc_app_uninit();
    }
    CloudWorld(const CloudWorld&) = delete;
    CloudWorld& operator=(const CloudWorld&) = delete;

    // Everything up and the device online; call under ASSERT_NO_FATAL_FAILURE.
    void up()
    {
        ASSERT_TRUE(dev.ok());
        if (!fromApi_) {
            // The store's CA as the built-in one: the broker link is plain.
            std::filesystem::copy_file(cloudtest::Pki::get().file("storage_ca1.pem"), dev.dir() + "ca.pem",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        ASSERT_TRUE(broker.ok()) << broker.log_text();
        ASSERT_TRUE(cloud.ok()) << cloud.output();
        ASSERT_TRUE(store.ok()) << store.output();
        if (fromApi_) {
            // The device's identity as the double knows it; pictures, audio and video accepted.
            store.state(
                "api",
                std::string(R"({"identity":{"uuid":"uuidA","authKey":"authA","productKey":"ProdKey"},)") +
                    R"("issued":{"devId":")" + mqctest::kDevId + R"(","secKey":")" + mqctest::kKey +
                    R"(","localKey":")" + mqctest::kLocalKey + R"("}})");
            store.state("storage", R"({"use":"s3","msg_type":7})");
        } else {
            store.state("storage", R"({"use":"s3"})");
        }
        plat_resolver_map(storagetest::kS3Host, 0x7F000001);
        unw_init_dns_cache();
        // The device's clock as set from the cloud: the store checks the signing time.
        ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(std::time(nullptr)), 1));
        ASSERT_EQ(OPRT_OK, smart_frame_init());
        ASSERT_EQ(OPRT_OK, mqc_app_init());
        ASSERT_TRUE(cloud.follow(get_gw_cntl()->gw_if.prtl_ver)); // the version the device chose
        ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(30)));
        IPC_SDK_CTL_S* ctl = ipc_sdk_ctl();
        if (ctl->notify_mutex == nullptr) {
            ASSERT_EQ(OPRT_OK, CreateMutexAndInit(&ctl->notify_mutex));
        }
        if (!fromApi_) {
            NOTIFY_IO_S io = *notification_io();
            io.get_config = given_config;
            io.require_ca = ca_present;
            notification_set_io(&io);
        }
    }

    // The body the store keeps under an object path of the bucket, or "<none>".
    std::string object(const std::string& path)
    {
        apitest::Json o(cJSON_Parse(store.ctl("GET", "/ctl/storage/objects", "").c_str()));
        const cJSON* e = cJSON_GetObjectItem(o.get(), (std::string(storagetest::kS3Host) + path).c_str());
        return e == nullptr ? "<none>" : cloudtest::CloudSim::unbase64(apitest::text_of(e, "b64"));
    }

private:
    bool fromApi_;

public:
    mqctest::Device dev;
    cloudtest::DeviceBroker broker;
    cloudtest::MqttCloud cloud;
    cloudtest::CloudSim store;
};

} // namespace notifytest
