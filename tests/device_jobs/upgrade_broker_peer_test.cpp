// A firmware offer end to end, in a network namespace of the test's own: the
// Python cloud publishes protocol 15 through mosquitto, the device asks the
// API double for the offer, the application accepts, the image comes from
// nginx over TLS and the progress reaches the cloud on protocol 16.
#include "mqc_env.h"

#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "cloud/cloud_peers.h"
#include "cloud_api_test_util.h"
#include "common/file_util.h"
#include "common/loopback_namespace.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/iot/ravu_iot_upgrade.h"
#include "device/jobs/gw_upgrade.h"
#include "device/mqc/mqc_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace upgrade_broker_peer_test
{

namespace
{

// Outside the namespace: re-runs the current test inside one and returns.
#define IN_OWN_NAMESPACE()                                                                                   \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());                                      \
        return;                                                                                              \
    }

// Shared by the callbacks and the test body. The mutex guards results, which notify fills and the
// test polls. start_rc holds 1 until on_offer stores the start call's return, so the OPRT_OK check
// later means that store happened.
struct App {
    std::mutex m;
    std::string dir;
    std::vector<int> results;
    std::atomic<int> start_rc{1};
};

// on_offer gets no user pointer, so it reaches the App through this global; it is set before the
// MQTT client starts and cleared only after the download has stopped.
App* g_app = nullptr;

// Appends each block to staged.bin in the order the blocks arrive, and sets *remain to 0. It
// returns OPRT_OK even if the write fails, so a short file shows up only in the later image
// comparison.
OPERATE_RET stage(const FW_UG_S*, UINT_T, UINT_T, const BYTE_T* data, UINT_T len, UINT_T* remain, VOID_T* pri)
{
    auto* app = static_cast<App*>(pri);
    std::ofstream(app->dir + "/staged.bin", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(data), len);
    *remain = 0;
    return OPRT_OK;
}

// image.bin exists only after a result of 0; on any other result the staged file is left where it
// is.
VOID_T notify(const FW_UG_S*, INT_T result, VOID_T* pri)
{
    auto* app = static_cast<App*>(pri);
    if (result == 0) {
        std::rename((app->dir + "/staged.bin").c_str(), (app->dir + "/image.bin").c_str());
    }
    std::lock_guard<std::mutex> lock(app->m);
    app->results.push_back(result);
}

// Accepts every offer at once, with stage and notify, the App as their private pointer and
// progress reports on.
INT_T on_offer(const FW_UG_S* fw)
{
    g_app->start_rc = ravu_iot_upgrade_gw_notify(fw, stage, notify, g_app, TRUE, 4096);
    return 0;
}

TEST(UpgradeBrokerPeer, Protocol15OfferDownloadsWithProgress)
{
    // Outside a loopback namespace this re-runs the test inside one and returns, so everything
    // below runs only in that namespace.
    IN_OWN_NAMESPACE();
    cloudtest::DeviceBroker broker(mqctest::kDevId, mqctest::py_passwd(mqctest::kKey));
    ASSERT_TRUE(broker.ok());
    cloudtest::MqttCloud cloud(mqctest::kDevId, mqctest::kLocalKey);
    ASSERT_TRUE(cloud.ok());
    cloudtest::Nginx nginx;
    ASSERT_TRUE(nginx.ok());
    apitest::ApiCloud& api = apitest::ApiCloud::with_jobs();
    mqctest::Device dev;
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE(api.sim().ok());
    ASSERT_TRUE(api.sim().reset());
    api.sim().state("api", apitest::ApiCloud::state_json());
    // This second state call names the devId and secKey the double issues to the device.
    api.sim().state("api", std::string(R"({"issued":{"devId":")") + mqctest::kDevId + R"(","secKey":")" +
                               mqctest::kKey + R"("}})");
    GW_CNTL_S* gw = get_gw_cntl();
    // Points the device's API calls at the double's HTTPS address, truncated to the buffer size.
    std::snprintf(gw->gw_actv.https_url, sizeof gw->gw_actv.https_url, "%s", api.https_api().c_str());

    // 300 KiB, so that the progress crosses several 30 % steps.
    std::string image(300 * 1024, '\0');
    // Each byte depends on its position, so a block that is missing, repeated or out of place
    // changes the image compared below.
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    mkdir(nginx.www("files").c_str(), 0755);
    ravu_test::write_file(nginx.www("files/fw.bin"), image);
    api.sim().state("jobs", R"({"upgrade":{"url":"https://api.test:)" + std::to_string(nginx.https_port()) +
                                R"(/files/fw.bin","file":")" + nginx.www("files/fw.bin") +
                                R"(","version":"1.4.0"}})");

    ravu_test::TempDir dir("/tmp/ravu_ugmq_");
    App app;
    app.dir = dir.path();
    g_app = &app;
    // Only the second callback slot is filled: the offer goes to on_offer.
    const QZ_IOT_CBS_S cbs{nullptr, on_offer, nullptr, nullptr, nullptr, nullptr, nullptr};
    gw_register_cbs(&cbs);
    GW_CNTL_HOOKS_S h = {};
    gw_upgrade_fill_hooks(&h);
    // Registers the real upgrade-request handler so that protocol 15 leads to an API offer
    // request.
    ASSERT_EQ(OPRT_OK, cmmod_reg_msgcb(gw->mid_get_upgrd_if, h.get_upgrd_if_cb));

    ASSERT_EQ(OPRT_OK, mqc_app_init());
    // The fake cloud must follow the protocol version the device chose, or the protocol 15 and 16
    // messages would not match.
    ASSERT_TRUE(cloud.follow(gw->gw_if.prtl_ver)); // the version the device chose
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }));
    ASSERT_TRUE(cloud.command(R"({"op":"send","protocol":15,"data":{"firmwareType":0}})"));
    ASSERT_TRUE(ravu_test::wait_until([&] {
        std::lock_guard<std::mutex> lock(app.m);
        return !app.results.empty();
    }));
    EXPECT_EQ(OPRT_OK, app.start_rc.load());
    EXPECT_EQ(std::vector<int>{0}, app.results);
    EXPECT_TRUE(ravu_test::read_file(dir.path() + "/image.bin") == image) << "committed image differs";

    // Status 2 reached the double; every progress message stayed at or below 98.
    int downloading = 0;
    for (const apitest::Json& n : api.notes()) {
        if (apitest::text_of(n.get(), "a") == "ravu.device.upgrade.status.update" &&
            apitest::text_of(n.get(), "body_text").find(R"("upgradeStatus":2)") != std::string::npos) {
            ++downloading;
        }
    }
    // Exactly one status update with upgradeStatus 2 may appear among the notes.
    EXPECT_EQ(1, downloading);
    ASSERT_FALSE(cloud.wait_line("\"protocol\": 16,").empty());
    const auto progress = cloud.lines("\"protocol\": 16,");
    for (const std::string& l : progress) {
        cJSON* j = cJSON_Parse(l.c_str());
        const cJSON* data = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "doc"), "data");
        const cJSON* p = cJSON_GetObjectItem(data, "progress");
        ASSERT_TRUE(cJSON_IsString(p)) << l;
        // Each progress value arrives as a string and is parsed with stoi; the download's own
        // steps never report more than 98.
        EXPECT_LE(std::stoi(p->valuestring), 98) << l;
        cJSON_Delete(j);
    }
    // The download thread may still be calling into app, so it must finish before g_app is cleared
    // and app goes out of scope.
    ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
    g_app = nullptr;
    mqc_app_uninit();
}

} // namespace

} // namespace upgrade_broker_peer_test

// The next file of a unity build unit does not see it.
#undef IN_OWN_NAMESPACE
