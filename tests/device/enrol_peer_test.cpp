// Enrolment against the local cloud (cloudsrv with the "api" and "enrol"
// plugins on 443 in a network namespace of the test's own): the chain from
// the credentials handed over to the stored activation, and the cloud's
// refusals step by step.
#include "device_env.h"
#include "enrol_world.h"
#include "unlinked_service_fakes.h"

#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"
#include "cloud/cloud_peers.h"
#include "cloud/cloud_test_env.h"
#include "cloud/tls/ravu_tls.h"
#include "common/fileio/fio_fault.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/enrol/gw_enrol.h"
#include "device/enrol/gw_reset.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/reboot.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace enrol_peer_test
{

#define ENROL_IN_OWN_NAMESPACE()                                                                             \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());                                      \
        return;                                                                                              \
    }

namespace
{

using enroltest::count_of;
using enroltest::Device;
using enroltest::OnlineCloud;
using enroltest::status_seen;

// Set in the second device process of a restart.
constexpr const char* kSecondEnv = "RAVU_ENROL_SECOND_PROCESS";
// The cloud's clock: 2026-01-01 00:00:00 UTC.
constexpr TIME_T kCloudTime = 1767225600;

std::mutex g_nw_m;
std::vector<int> g_nw;

// The second process of a restart, on the folder the first one left (its
// DEVICE_ROOT inherited): online with the stored activation, the activated
// step the only status.
void second_process_online()
{
    devtest::wifi_reset();
    devtest::set_station_ip("192.0.2.10");
    unlinked::reset();
    plat_resolver_map("broker.test", 0x7F000001);
    plat_resolver_map("media.test", 0x7F000001);
    plat_setting_set(RAVU_TLS_CA_SETTING, "/DeviceInfo/ravu/ca.pem");
    ASSERT_EQ(OPRT_OK, ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16));
    ASSERT_TRUE(enroltest::start_device());
    EXPECT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }));
    EXPECT_EQ(std::vector<int>{3}, status_seen());
    EXPECT_EQ(GW_ACTIVED, get_gw_wsm_stat());
    enroltest::stop_device();
    ws_db_uninit();
}

class EnrolPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ravu_test::LoopbackNamespace::inside()) {
            return;
        }
        cloudtest::base_up(); // the log lines kept for the checks
        devtest::start_runners();
        plat_reboot_set_catcher([] { ++enroltest::reboots(); });
        plat_resolver_map("api.test", 0x7F000001);
        plat_setting_set("cloud.region.AY.api", "https://api.test/d.json");
    }
    void TearDown() override { plat_reboot_set_catcher(nullptr); }
};

TEST_F(EnrolPeer, FactoryToOnlineAndAfterAPowerCycle)
{
    ENROL_IN_OWN_NAMESPACE();
    if (std::getenv(kSecondEnv) != nullptr) {
        second_process_online();
        return;
    }
    // mosquitto checks the device's password derivation from the key the
    // cloud issues.
    OnlineCloud peers;
    ASSERT_TRUE(peers.ok()) << peers.output();
    cloudtest::CloudSim& cloud = peers.cloud();
    cloudtest::DeviceBroker& broker = peers.broker();
    const std::string dev_id = peers.dev_id();
    cloud.state("api",
                R"({"results":{"ravu.device.dynamic.config.get 1.0":)"
                R"({"config":{"stdTimeZone":"+05:30","dstIntervals":[[1000,2000]]},"ackId":"ack-1"}}})");
    cloud.state("api", R"({"clock":{"mode":"fixed","value":)" + std::to_string(kCloudTime) + "}}");

    Device dev(cloudtest::Pki::get().file("ca.pem"));
    ASSERT_TRUE(dev.ok());
    get_gw_cntl()->get_wf_nw_stat_cb = [](GW_WIFI_NW_STAT_E st) {
        std::lock_guard<std::mutex> lock(g_nw_m);
        g_nw.push_back(st);
    };

    // The open access point "Lumivale-" with the MAC's last two bytes.
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        return !devtest::wifi().ap_ssid.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        EXPECT_EQ("Lumivale-AB0C", devtest::wifi().ap_ssid);
        EXPECT_EQ(WAAM_OPEN, devtest::wifi().ap_auth);
    }
    get_gw_cntl()->gw_if.sync = TRUE; // versions to send, as after a firmware change
    ASSERT_TRUE(dev.hand_over());
    ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_wsm_stat() == GW_ACTIVED; })) << cloud.output();
    // Factory state at start-up, activation stored, cloud services started.
    ASSERT_TRUE(ravu_test::wait_until([] { return status_seen().size() >= 3; }));
    EXPECT_EQ((std::vector<int>{2, 1, 3}), status_seen());
    {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        EXPECT_TRUE(devtest::wifi().ap_ssid.empty()); // stopped
        EXPECT_EQ(std::vector<std::string>{"home"}, devtest::wifi().connects);
    }
    EXPECT_EQ(1, count_of(cloud, "ravu.device.config.get 4.1"));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
    GW_WORK_STAT_MAG_S wsm{};
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
    EXPECT_EQ(GW_ACTIVED, wsm.stat);
    GW_ACTV_IF_S ai{};
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&ai));
    cJSON* st = cJSON_Parse(cloud.state("api").c_str());
    const cJSON* issued = cJSON_GetObjectItem(st, "issued");
    EXPECT_STREQ(cJSON_GetObjectItem(issued, "secKey")->valuestring, ai.key);
    EXPECT_STREQ(cJSON_GetObjectItem(issued, "localKey")->valuestring, ai.local_key);
    cJSON_Delete(st);
    EXPECT_STREQ("broker.test", ai.mq_proto_url);
    EXPECT_STREQ("+01:00", ai.time_zone);
    // The clock from the cloud's "t", local time by the zone and summer
    // table the lookup gave.
    const TIME_T now = uni_time_get_posix();
    EXPECT_TRUE(now >= kCloudTime && now < kCloudTime + 60) << now;
    // The zone and summer table land from their own cloud job, which may
    // finish just after the link is up.
    POSIX_TM_S local{};
    ravu_test::wait_until([&] { return uni_local_time_get(&local) == OPRT_OK && local.tm_hour == 2; });
    ASSERT_EQ(OPRT_OK, uni_local_time_get(&local));
    EXPECT_EQ(2, local.tm_hour);
    GW_DESC_IF_S di{};
    ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di));
    EXPECT_STREQ("devid0a1b2c3d", di.id);
    EXPECT_STREQ("sch1", di.schema_id);
    EXPECT_EQ(1u, unlinked::calls("timer_task_init").size());
    EXPECT_EQ(1u, unlinked::calls("iot_gw_skill_result_cb").size());
    // The secrets never reach the log in clear.
    const std::string log = cloudtest::LogCapture::get().text();
    EXPECT_NE(std::string::npos, log.find("region:AY token:****** regkey:******"));
    EXPECT_EQ(std::string::npos, log.find("home-pw"));
    EXPECT_EQ(std::string::npos, log.find("abcdefgh"));

    // With the versions to send ("sync" of a new description): versions, then
    // skills, and "sync" cleared.
    // "sync" is the enrolment thread's: read once its closing line is logged.
    EXPECT_TRUE(ravu_test::wait_until(
        [] {
            return cloudtest::LogCapture::get().text().find("gateway versions update <<--") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(get_gw_cntl()->gw_if.sync);
    EXPECT_EQ(1, count_of(cloud, "ravu.device.versions.update 4.1"));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.skill.update 1.0"));

    // Online: logged in to mosquitto, network status 11, and a cloud command
    // with "ackId" answered with protocol 26.
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; })) << broker.log_text();
    EXPECT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> lock(g_nw_m);
        return !g_nw.empty() && g_nw.back() == STAT_MQTT_ONLINE;
    }));
    {
        cloudtest::MqttCloud mq(dev_id, ai.local_key);
        ASSERT_TRUE(mq.ok());
        // The version the activation announced.
        ASSERT_TRUE(mq.follow(get_gw_cntl()->gw_if.prtl_ver));
        ASSERT_TRUE(
            mq.command(R"({"op":"send","protocol":5,"data":{"dps":{"1":true}},"extra":{"ackId":"e2e-1"}})"));
        EXPECT_FALSE(mq.wait_line("\"protocol\": 26").empty()) << mq.output();
        EXPECT_TRUE(unlinked::wait("sf_send_gw_dev_cmd"));
    }
    // 10 s after the activated step: the reset log and the dynamic
    // configuration, whose zone and summer table apply and whose "ackId" is
    // acknowledged.
    devtest::advance_clock_ms(10000);
    EXPECT_TRUE(
        ravu_test::wait_until([&] { return count_of(cloud, "ravu.device.dynamic.config.ack 1.0") == 1; }));
    EXPECT_EQ(1, count_of(cloud, "vorn.online.debug.log "));
    INT_T zone = 0;
    ASSERT_EQ(OPRT_OK, uni_get_time_zone_seconds(&zone));
    EXPECT_EQ(5 * 3600 + 30 * 60, zone);
    EXPECT_TRUE(uni_is_in_sum_zone(1500));
    EXPECT_STREQ("+05:30", get_gw_cntl()->gw_actv.time_zone);
    ASSERT_EQ(OPRT_OK, uni_local_time_get(&local));
    EXPECT_EQ(5, local.tm_hour);
    EXPECT_EQ(30, local.tm_min);

    // The independent reader finds the activation stored.
    const auto recs = dev.py_records();
    ASSERT_TRUE(recs.count("gw_wsm") == 1 && recs.count("gw_ai") == 1);
    const auto value = [](const std::string& typed) { return typed.substr(typed.find(':') + 1); };
    EXPECT_EQ("2", value(devtest::members(recs.at("gw_wsm"))["stat"])) << recs.at("gw_wsm");
    EXPECT_EQ(std::string("\"") + ai.key + "\"", value(devtest::members(recs.at("gw_ai"))["key"]));

    // Power off, and a second process on the same folder comes online with
    // no lookup and no activation.
    const size_t logins = broker.log_count("as " + dev_id);
    dev.power_off();
    int rc = -1;
    const std::string out =
        ravu_test::run_child(ravu_test::self_command("EnrolPeer.FactoryToOnlineAndAfterAPowerCycle",
                                                     std::string(ravu_test::LoopbackNamespace::kInsideEnv) +
                                                         "=1 " + kSecondEnv + "=1"),
                             &rc);
    EXPECT_EQ(0, rc) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    EXPECT_GT(broker.log_count("as " + dev_id), logins);
    EXPECT_EQ(1, count_of(cloud, "ravu.device.config.get 4.1"));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
}

// A power cut at every store write from the hand-over on: the file I/O fails
// from the N-th counted call on, then the device starts again on the same
// folder with the store working. A cut before the credentials handed over are
// stored (no activation asked yet) may start provisioning again; any later
// cut, in any record of activation, ends online with those credentials,
// activating again or not. Never the factory state. From the factory state,
// and after a Wi-Fi reset of an activated device (stored `stat` 2, old
// credentials), where activation follows the lookup without the register step.
// One enrolment per store write: long, so run with the slow tests.
class EnrolPeerSlow : public EnrolPeer
{
};

TEST_F(EnrolPeerSlow, PowerCutInEnrolmentNeverLosesTheCredentials)
{
    ENROL_IN_OWN_NAMESPACE();
    OnlineCloud peers;
    ASSERT_TRUE(peers.ok()) << peers.output();
    cloudtest::CloudSim& cloud = peers.cloud();
    const std::string ca = cloudtest::Pki::get().file("ca.pem");
    const std::vector<std::pair<std::string, std::string>> kWrites = {
        {"wd_gw_wsm_write error", "gw_wsm"},     {"wd_gw_desc_if_write error", "gw_di"},
        {"wd_dev_schema_write error", "schema"}, {"__gw_lc_bind_device error", "device"},
        {"wd_gw_actv_if_write error", "gw_ai"},  {"__gw_single_dev_bind error", "device"},
    };
    // After the Wi-Fi reset the cloud issues what is stored already, so only
    // the work state's writes reach the files.
    struct Start {
        const char* name;
        bool after_wifi_reset;
        std::vector<std::string> records; // the records the cuts must meet
        UINT_T counted;                   // the file calls a cut may fall on
    };
    // Every write and sync from the factory; each sync (a point where data is
    // made durable) after the reset, which enrols twice per cut.
    const Start starts[] = {
        {"factory", false, {"gw_wsm", "gw_di", "schema", "gw_ai"}, FIO_OP_WRITE | FIO_OP_FSYNC},
        {"Wi-Fi reset of an activated device", true, {"gw_wsm"}, FIO_OP_FSYNC},
    };
    const auto online = enroltest::online;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        std::set<std::string> cut_in;
        int provisioned_again = 0;
        int cut_after_activation = 0;
        bool swept = false;
        for (UINT_T n = 1; n <= 80 && !swept; ++n) {
            SCOPED_TRACE(::testing::Message() << "cut at counted call " << n);
            ASSERT_TRUE(cloud.reset());
            Device dev(ca);
            ASSERT_TRUE(dev.ok());
            if (start.after_wifi_reset) {
                ASSERT_TRUE(dev.enrol()) << cloud.output();
                ASSERT_EQ(OPRT_OK, gw_wifi_reset(1));
                ASSERT_TRUE(ravu_test::wait_until([] { return enroltest::reboots().load() == 1; }));
                unlinked::reset();
                ASSERT_TRUE(dev.restart());
            }
            const int activations_before = count_of(cloud, "ravu.device.active 4.1");
            const size_t from = cloudtest::LogCapture::get().size();
            fio_fault_set(start.counted, n, FIO_FAULT_FAIL, TRUE, EIO);
            ASSERT_TRUE(dev.hand_over("AYabcdefgh1234", "192.0.2.10", "home2"));
            std::string failed;
            ASSERT_TRUE(ravu_test::wait_until([&] {
                const std::string log = cloudtest::LogCapture::get().text_from(from);
                for (const auto& [line, record] : kWrites) {
                    if (log.find(line) != std::string::npos) {
                        failed = record;
                        return fio_fault_fired() != FALSE;
                    }
                }
                return online();
            })) << cloud.output();
            if (fio_fault_fired() == FALSE) {
                fio_fault_clear();
                swept = true; // the whole enrolment wrote less than n times
                break;
            }
            const int activations = count_of(cloud, "ravu.device.active 4.1") - activations_before;
            cut_in.insert(failed);
            cut_after_activation += activations > 0 ? 1 : 0;
            const size_t status_from = status_seen().size();
            unlinked::reset();
            ASSERT_TRUE(dev.restart([] { fio_fault_clear(); }));
            // A cut inside the credentials' own write may land either side of
            // it; only then may provisioning start again, and a second
            // hand-over enrols.
            ASSERT_TRUE(ravu_test::wait_until([&] {
                return online() || !unlinked::calls("lan_ap_nw_cfg_start").empty();
            })) << cloud.output();
            if (!unlinked::calls("lan_ap_nw_cfg_start").empty()) {
                EXPECT_EQ(0, activations);
                ++provisioned_again;
                ASSERT_TRUE(dev.hand_over("AYabcdefgh1234", "192.0.2.10", "home2"));
            }
            EXPECT_TRUE(ravu_test::wait_until(online)) << cloud.output();
            const std::vector<int> after = status_seen();
            EXPECT_EQ(std::count(after.begin() + static_cast<long>(status_from), after.end(), 2), 0);
            GW_WORK_STAT_MAG_S wsm{};
            ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
            EXPECT_EQ(GW_ACTIVED, wsm.stat);
            EXPECT_STREQ("home2", wsm.ssid);
        }
        EXPECT_TRUE(swept);
        // The cuts met every record activation stores; the earliest ones,
        // before the credentials were stored, started provisioning again.
        for (const std::string& record : start.records) {
            EXPECT_EQ(1u, cut_in.count(record)) << record;
        }
        EXPECT_GE(provisioned_again, 1);
        EXPECT_GE(cut_after_activation, 1);
    }
}

// The main channel's codec version is chosen once, at the channel's start,
// where its broker's URLs are final: a setting changed after the device's
// start, before its activation, is what the activation announces, what the
// channel speaks and what is stored, and the cloud is not asked to update it.
// A plain link, where the setting chooses ("2.1" unset, "2.2" set).
TEST_F(EnrolPeer, CodecVersionSetBeforeActivationIsTakenOnce)
{
    ENROL_IN_OWN_NAMESPACE();
    OnlineCloud peers;
    ASSERT_TRUE(peers.ok()) << peers.output();
    cloudtest::CloudSim& cloud = peers.cloud();
    cloud.state("api", R"({"urls":{"mqttsUrl":""}})");
    plat_setting_set("mqtt.codec_version", "");
    Device dev(cloudtest::Pki::get().file("ca.pem"));
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE(unlinked::wait("lan_ap_nw_cfg_start")); // started, not yet activated
    plat_setting_set("mqtt.codec_version", "2.2");
    ASSERT_TRUE(dev.hand_over());
    ASSERT_TRUE(ravu_test::wait_until(enroltest::online)) << cloud.output();
    GW_ACTV_IF_S ai{};
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&ai));
    EXPECT_STREQ("", ai.mq_tls_url);
    EXPECT_EQ("2.2\n", ravu_test::read_file(cloud.own_file("announced_pv")));
    EXPECT_STREQ("2.2", get_gw_cntl()->gw_if.prtl_ver);
    GW_DESC_IF_S di{};
    ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di));
    EXPECT_STREQ("2.2", di.prtl_ver);
    EXPECT_FALSE(di.sync);
    // The cloud speaking what was announced is understood.
    cloudtest::MqttCloud mq(peers.dev_id(), ai.local_key);
    ASSERT_TRUE(mq.ok());
    ASSERT_TRUE(mq.follow("2.2"));
    ASSERT_TRUE(
        mq.command(R"({"op":"send","protocol":5,"data":{"dps":{"1":true}},"extra":{"ackId":"v-1"}})"));
    EXPECT_FALSE(mq.wait_line("\"protocol\": 26").empty()) << mq.output();
    EXPECT_EQ(0, count_of(cloud, "ravu.device.versions.update 4.1"));
    plat_setting_set("mqtt.codec_version", "");
}

// The ways back from an online device: only a local reset outside method 2
// tells the cloud ("reset"), then the reboot; unregistration also deletes the
// device records.
TEST_F(EnrolPeer, WaysBackTellTheCloudOfALocalResetOnly)
{
    ENROL_IN_OWN_NAMESPACE();
    OnlineCloud peers;
    ASSERT_TRUE(peers.ok()) << peers.output();
    cloudtest::CloudSim& cloud = peers.cloud();
    struct Row {
        const char* name;
        bool remote;
        bool unregister;
        int want_reset_requests;
        int want_stat;
        int want_reset_cb;
    };
    const Row rows[] = {
        {"local unactivation", false, false, 1, GW_REGISTERED, 2},
        {"remote unactivation", true, false, 0, GW_REGISTERED, 1},
        {"local unregistration", false, true, 1, GW_UNREGISTERED, 0},
        {"remote unregistration", true, true, 0, GW_UNREGISTERED, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(cloud.reset());
        Device dev(cloudtest::Pki::get().file("ca.pem"));
        ASSERT_TRUE(dev.ok() && dev.enrol()) << cloud.output();
        const GW_RESET_S rst{static_cast<BYTE_T>(r.remote ? 1 : 0)};
        ASSERT_EQ(OPRT_OK, r.unregister ? gw_unregister(&rst) : gw_unactive(&rst));
        ASSERT_TRUE(ravu_test::wait_until([] { return enroltest::reboots().load() == 1; }));
        EXPECT_EQ(r.want_reset_requests, count_of(cloud, "ravu.device.reset 4.0"));
        GW_WORK_STAT_MAG_S wsm{};
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
        EXPECT_EQ(r.want_stat, wsm.stat);
        EXPECT_STREQ("", wsm.ssid);
        EXPECT_STREQ("", wsm.token);
        EXPECT_EQ(1u, unlinked::calls("iot_gw_reset_cb").size());
        EXPECT_EQ(std::vector<int>{r.want_reset_cb}, enroltest::resets_seen());
    }
}

// A failing dynamic configuration: asked again after a random 5 to 10
// minutes, 20 times in all, then no more.
TEST_F(EnrolPeer, DynamicConfigurationRetriesThenStops)
{
    ENROL_IN_OWN_NAMESPACE();
    OnlineCloud peers;
    ASSERT_TRUE(peers.ok()) << peers.output();
    cloudtest::CloudSim& cloud = peers.cloud();
    cloud.ctl(
        "POST", "/ctl/api/fault",
        R"({"api":"ravu.device.dynamic.config.get","kind":"error","errorCode":"SYSTEM_BUSY","times":0})");
    Device dev(cloudtest::Pki::get().file("ca.pem"));
    ASSERT_TRUE(dev.ok() && dev.enrol()) << cloud.output();
    const auto failures = [] {
        GW_ENROL_FAILURES_S f{};
        gw_enrol_get_failures(&f);
        return f;
    };
    const GW_ENROL_FAILURES_S base = failures();
    const auto retries = [&] { return failures().dynamic_cfg_retries - base.dynamic_cfg_retries; };
    devtest::advance_clock_ms(10000);
    for (int i = 1; i < 20; ++i) {
        SCOPED_TRACE(i);
        // The line comes just before the timer is armed: the clock moves on
        // once the timer runs, or the arming would count from the moved clock.
        ASSERT_TRUE(ravu_test::wait_until(
            [&] {
                return retries() == static_cast<UINT_T>(i) &&
                       IsThisSysTimerRun(get_gw_cntl()->tmm_gw_ugcfg->timer);
            },
            std::chrono::seconds(60)));
        const UINT_T mins = failures().dynamic_cfg_next_min;
        EXPECT_TRUE(mins >= 5 && mins <= 10) << mins;
        devtest::advance_clock_ms(static_cast<int64_t>(mins) * 60 * 1000);
        ASSERT_TRUE(ravu_test::wait_until(
            [&] { return count_of(cloud, "ravu.device.dynamic.config.get 1.0") == i + 1; },
            std::chrono::seconds(60)));
    }
    // The 20th failure sets no timer.
    ASSERT_TRUE(ravu_test::wait_until([&] { return failures().dynamic_cfg - base.dynamic_cfg >= 20u; },
                                      std::chrono::seconds(60)));
    devtest::advance_clock_ms(11 * 60 * 1000);
    EXPECT_EQ(19u, retries());
    EXPECT_EQ(20, count_of(cloud, "ravu.device.dynamic.config.get 1.0"));
    EXPECT_EQ(0, count_of(cloud, "ravu.device.dynamic.config.ack 1.0"));
}

// The cloud's refusals, one device start per row.
TEST_F(EnrolPeer, RefusalTable)
{
    ENROL_IN_OWN_NAMESPACE();
    enroltest::LocalCloud local;
    cloudtest::CloudSim& cloud = local.cloud();
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    const std::string ca = cloudtest::Pki::get().file("ca.pem");

    {
        SCOPED_TRACE("DEV_ID_ILLEGAL: registered again and activated");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault",
                  R"({"api":"ravu.device.active","kind":"error","errorCode":"DEV_ID_ILLEGAL"})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_wsm_stat() == GW_ACTIVED; }));
        EXPECT_EQ(2, count_of(cloud, "ravu.device.active 4.1"));
    }
    {
        SCOPED_TRACE("DEVICE_ALREADY_BIND: refused, no further request");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl(
            "POST", "/ctl/api/fault",
            R"({"api":"ravu.device.active","kind":"error","errorCode":"DEVICE_ALREADY_BIND","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_ext_stat() == EXT_CLOUD_REFUSED; }));
        GW_WIFI_NW_STAT_E nw = STAT_LOW_POWER;
        ASSERT_EQ(OPRT_OK, get_wf_gw_nw_status(&nw));
        EXPECT_EQ(STAT_UNPROVISION_AP_STA_UNCFG, nw);
        devtest::advance_clock_ms(5000);
        EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
    }
    {
        SCOPED_TRACE("unknown code: unactivated and rebooted");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault",
                  R"({"api":"ravu.device.active","kind":"error","errorCode":"SOMETHING_NEW","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return enroltest::reboots().load() == 1; }));
        GW_WORK_STAT_MAG_S wsm{};
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
        EXPECT_EQ(GW_REGISTERED, wsm.stat);
        EXPECT_EQ(std::vector<int>{2}, enroltest::resets_seen());
    }
    {
        SCOPED_TRACE("no localKey: one activation, nothing stored");
        ASSERT_TRUE(cloud.reset());
        cloud.state("enrol", R"({"drop":"localKey"})");
        GW_ENROL_FAILURES_S before{};
        gw_enrol_get_failures(&before);
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([&before] {
            GW_ENROL_FAILURES_S now{};
            gw_enrol_get_failures(&now);
            return now.incomplete == before.incomplete + 1;
        }));
        devtest::advance_clock_ms(60000);
        EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
        EXPECT_EQ(GW_REGISTERED, get_gw_wsm_stat());
        EXPECT_EQ(std::string::npos, cloudtest::LogCapture::get().text().find("data format error:{"));
    }
    // Retries run on the tick seam: after each failure the step logs (marker)
    // the clock moves by a second, never while a request is under way.
    // The failures of one step so far (GW_ENROL_FAILURES_S member).
    const auto failures = [](UINT_T GW_ENROL_FAILURES_S::*step) {
        GW_ENROL_FAILURES_S f{};
        gw_enrol_get_failures(&f);
        return f.*step;
    };
    const auto until_ext_stat = [&failures](GW_EXT_STAT_T want, UINT_T GW_ENROL_FAILURES_S::*step) {
        const UINT_T from = failures(step);
        UINT_T seen = 0;
        return ravu_test::wait_until(
            [&] {
                const UINT_T n = failures(step) - from;
                if (n > seen) {
                    seen = n;
                    devtest::advance_clock_ms(1000);
                }
                return get_gw_ext_stat() == want;
            },
            std::chrono::seconds(60));
    };
    {
        SCOPED_TRACE("10 failed lookups: enrolment ends, no 11th");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault",
                  R"({"api":"ravu.device.config.get","kind":"sign_bad","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(until_ext_stat(EXT_REG_FAIL, &GW_ENROL_FAILURES_S::url_lookup));
        devtest::advance_clock_ms(3000);
        EXPECT_EQ(10, count_of(cloud, "ravu.device.config.get 4.1"));
    }
    {
        SCOPED_TRACE("20 failed activations: enrolment ends");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault", R"({"api":"ravu.device.active","kind":"sign_bad","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(until_ext_stat(EXT_REG_FAIL, &GW_ENROL_FAILURES_S::activation));
        EXPECT_EQ(20, count_of(cloud, "ravu.device.active 4.1"));
    }
    {
        SCOPED_TRACE("no station address: the 82nd round ends enrolment without a lookup");
        ASSERT_TRUE(cloud.reset());
        const UINT_T before = failures(&GW_ENROL_FAILURES_S::no_network);
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over("AYabcdefgh1234", ""));
        ASSERT_TRUE(until_ext_stat(EXT_REG_FAIL, &GW_ENROL_FAILURES_S::no_network));
        EXPECT_EQ(82u, failures(&GW_ENROL_FAILURES_S::no_network) - before);
        EXPECT_EQ(0, count_of(cloud, "ravu.device.config.get 4.1"));
    }
    {
        SCOPED_TRACE("router not found: the LAN service starts and the lookup is made");
        ASSERT_TRUE(cloud.reset());
        devtest::wifi().connect_result = -1006;
        Device dev(ca);
        devtest::wifi().connect_result = -1006;
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_wsm_stat() == GW_ACTIVED; }));
        EXPECT_EQ(1u, unlinked::calls("lan_pro_cntl_init").size());
        EXPECT_EQ("0", unlinked::calls("lan_pro_cntl_init")[0].arg);
    }
}

} // namespace

} // namespace enrol_peer_test

// The next file of a unity build unit does not see it.
#undef ENROL_IN_OWN_NAMESPACE
