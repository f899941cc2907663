// links: media device cloud device_core base platform GTest::gtest OpenSSL::Crypto
// sources: tests/device/mqc_env.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device_dp/unlinked_service_fakes_real_engine.cpp tests/base/kv_test_util.cpp
// A doorbell press until the Python cloud (mqtt_cloud.py behind mosquitto)
// has decoded data point 154: the doorbell event over the real MQTT channel,
// the snapshot PUT over TLS to the local object store, the presigned URL
// through the real data-point engine. Beside it, in the same run, one curl PUT
// of the same JPEG to the same store plus one mosquitto_pub that the same
// Python cloud logs. The configuration is given (it is cached for 600 s on a
// device, so a steady press never fetches it). Runs in a network namespace of
// its own (needs root): the store takes port 443, the broker 1883.
#include "bench_cloud_source.h"

#include "../tests/device/mqc_env.h"
#include "base/net/dns_cache.h"
#include "cloud/cloud_peers.h"
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app.h"
#include "media/facade/ipc_sdk_ctl.h"
#include "media/notify/notify_content.h"
#include "media/notify/ravu_ipc_notify.h"
#include "platform/resolver.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <string>

namespace
{

constexpr const char* kHost = "camacct.blob.storage.test";
constexpr const char* kToken = "?sv=2020-08-04&ss=b&sig=c2FzLXNpZw%3D%3D";
constexpr const char* kSchema =
    R"([{"id":1,"mode":"rw","property":{"type":"bool"}},{"id":154,"mode":"ro","type":"raw"}])";

OPERATE_RET given_config(CLOUD_CONFIG_S* c)
{
    *c = CLOUD_CONFIG_S{};
    std::strcpy(c->provider, "azure");
    std::strcpy(c->ak, "camacct");
    std::strcpy(c->sk, "unused");
    std::strcpy(c->endpoint, ".blob.storage.test");
    std::strcpy(c->bucket, "cam-container");
    std::strcpy(c->region, "az-test");
    std::strcpy(c->token, kToken);
    std::strcpy(c->detect_path, "/detect");
    c->msg_type = 1 | 2 | 4;
    return OPRT_OK;
}

OPERATE_RET ca_present(const CHAR_T*, UINT_T)
{
    return OPRT_OK;
}

struct World {
    World()
    {
        if (unshare(CLONE_NEWNET) != 0 || ravu_test::run_command("ip link set lo up; echo $?") != "0\n") {
            return;
        }
        dev = std::make_unique<mqctest::Device>(mqctest::Brokers{"", "broker.test", "", 2, kSchema});
        // The store's CA as the built-in one: the broker link is plain.
        std::filesystem::copy_file(cloudtest::Pki::get().file("storage_ca1.pem"), dev->dir() + "ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        broker = std::make_unique<cloudtest::DeviceBroker>(mqctest::kDevId, mqctest::py_passwd(mqctest::kKey),
                                                           1883, 0);
        cloud = std::make_unique<cloudtest::MqttCloud>(mqctest::kDevId, mqctest::kLocalKey);
        store = std::make_unique<cloudtest::CloudSim>(
            std::vector<std::string>{"--plugin", "api", "--plugin", "storage"}, 443, 80);
        plat_resolver_map(kHost, 0x7F000001);
        unw_init_dns_cache();
        const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"1280x720.jpg"});
        jpeg_file = dir + "/1280x720.jpg";
        jpeg = ravu_test::read_file(jpeg_file);
        if (!dev->ok() || !broker->ok() || !cloud->ok() || !store->ok() || jpeg.empty() ||
            smart_frame_init() != OPRT_OK || mqc_app_init() != OPRT_OK ||
            !ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(20))) {
            return;
        }
        store->state("storage", R"({"use":"azure"})");
        IPC_SDK_CTL_S* ctl = ipc_sdk_ctl();
        if (ctl->notify_mutex == nullptr && CreateMutexAndInit(&ctl->notify_mutex) != OPRT_OK) {
            return;
        }
        NOTIFY_IO_S io = *notification_io();
        io.get_config = given_config;
        io.require_ca = ca_present;
        notification_set_io(&io);
        ok = true;
    }
    std::unique_ptr<mqctest::Device> dev;
    std::unique_ptr<cloudtest::DeviceBroker> broker;
    std::unique_ptr<cloudtest::MqttCloud> cloud;
    std::unique_ptr<cloudtest::CloudSim> store;
    std::string jpeg_file;
    std::string jpeg;
    bool ok = false;
};

World& world()
{
    static World w;
    return w;
}

void BM_DoorbellPressToDataPoint154(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("no world (needs root for a network namespace)");
        return;
    }
    size_t seen = w.cloud->lines("\"154\"").size();
    for (auto _ : state) {
        if (ravu_ipc_notify_door_bell_press(w.jpeg.data(), static_cast<UINT_T>(w.jpeg.size()),
                                            NOTIFICATION_CONTENT_JPEG) != OPRT_OK ||
            w.cloud->wait_line("\"154\"", ++seen).empty()) {
            state.SkipWithError("the press did not reach the cloud");
            return;
        }
    }
}

void BM_CurlPutPlusMosquittoPub(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("no world (needs root for a network namespace)");
        return;
    }
    const std::string url = std::string("https://") + kHost + "/cam-container/curl.jpg" + kToken;
    size_t seen = w.cloud->lines("bench-pub").size();
    for (auto _ : state) {
        const int put =
            ravu_test::run({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "-T", w.jpeg_file, "-H",
                            "Content-Type: image/jpeg", "-H", "x-ms-version: 2020-08-04", "-H",
                            "x-ms-blob-type: BlockBlob", "--resolve", std::string(kHost) + ":443:127.0.0.1",
                            "--cacert", cloudtest::Pki::get().file("storage_ca1.pem"), url});
        const int pub = ravu_test::run(
            {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-q", "1", "-u",
             cloudtest::DeviceBroker::kCloudUser, "-P", cloudtest::DeviceBroker::kCloudPass, "-t",
             std::string("smart/device/out/") + mqctest::kDevId, "-m", R"({"bench-pub":1})"});
        if (put != 0 || pub != 0 || w.cloud->wait_line("bench-pub", ++seen).empty()) {
            state.SkipWithError("curl or mosquitto_pub failed");
            return;
        }
    }
}

} // namespace

// The engine's flow control lets 200 reports of one data point through per
// window: a fixed count of presses stays well below it.
BENCHMARK(BM_DoorbellPressToDataPoint154)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_CurlPutPlusMosquittoPub)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
