/*
 * Runs enrolment end to end against a local cloud simulator started with a generated fixture, plus
 * a device broker for the online stage. LocalCloud writes the fixture through Python and starts
 * the simulator; OnlineCloud adds the broker using credentials read from the simulator's files and
 * maps the broker and media host names. Device seeds the store with identity and CA, starts the
 * controller with real enrolment and MQTT hooks over recording ones, and hand_over then enrol
 * drive AP provisioning through the unlinked fake until online holds. Status and reset callbacks
 * append to shared vectors under one mutex, read back as copies.
 */
#include "enrol_world.h"

#include "unlinked_service_fakes.h"

#include "cloud/tls/ravu_tls.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device/enrol/gw_enrol.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <cJSON.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace enroltest
{

namespace
{

std::mutex g_m;
std::vector<int> g_status;
std::vector<int> g_resets;

// The fixture of the local cloud: the device's identity, what activation
// issues (keys of 16 characters from Python's secrets), the binding token;
// the zone "+01:00" with summer time through January 2026.
std::string write_fixture(const std::string& dir)
{
    // The schema string is escaped for the C++ literal and again for the shell's double quotes, so
    // Python receives plain double quotes inside its single-quoted string.
    const std::string file = dir + "/enrol_fixture.json";
    const std::string cmd = std::string(RAVU_PYTHON) +
                            " -c \"import json,secrets,sys; "
                            "k=lambda: secrets.token_hex(8); "
                            "json.dump({'api':{'identity':{'uuid':'" +
                            kUuid + "','authKey':'" + kAuthKey +
                            "','productKey':'ProdKey'},"
                            "'issued':{'devId':'devid0a1b2c3d','secKey':k(),'localKey':k(),'schemaId':'sch1',"
                            "'schema':'[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"type\\\":\\\"obj\\\","
                            "\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]'},"
                            "'urls':{'httpUrl':'http://api.test/d.json','httpsUrl':'https://api.test/d.json',"
                            "'httpsPSKUrl':'https://api.test/d.json','mqttsUrl':'broker.test',"
                            "'mqttUrl':'broker.test','mediaMqttUrl':'media.test','stdTimeZone':'+01:00',"
                            "'dstIntervals':[[1767225000,1769904000]]}},"
                            "'enrol':{'token':'abcdefgh','region':'AY'}}, open(sys.argv[1],'w'))\" " +
                            file;
    // An empty path is returned when the command fails, and the simulator then gets that empty
    // fixture argument.
    int rc = -1;
    ravu_test::run_command(cmd, &rc);
    return rc == 0 ? file : "";
}

} // namespace

std::vector<int> status_seen()
{
    // Returns a copy under the lock because the callbacks push from controller threads.
    std::lock_guard<std::mutex> lock(g_m);
    return g_status;
}

std::vector<int> resets_seen()
{
    std::lock_guard<std::mutex> lock(g_m);
    return g_resets;
}

std::atomic<int>& reboots()
{
    // A function-local static, so the counter exists before any Device is built.
    static std::atomic<int> n{0};
    return n;
}

LocalCloud::LocalCloud()
    : fx_("/tmp/ravu_enrol_fx_"),
      cloud_({"--plugin", "api", "--plugin", "enrol", "--fixture", write_fixture(fx_.path())}, 443, 80)
{
}

OnlineCloud::OnlineCloud()
{
    if (!local_.cloud().ok()) {
        return;
    }
    std::istringstream users(ravu_test::read_file(local_.cloud().file("../broker_users.txt")));
    users >> dev_id_ >> broker_pw_;
    broker_ = std::make_unique<cloudtest::DeviceBroker>(dev_id_, broker_pw_);
    plat_resolver_map("broker.test", 0x7F000001);
    plat_resolver_map("media.test", 0x7F000001);
}

std::string OnlineCloud::output()
{
    return local_.cloud().output() + (broker_ ? broker_->log_text() : "");
}

int count_of(cloudtest::CloudSim& cloud, const std::string& api)
{
    cJSON* j = cJSON_Parse(cloud.ctl("GET", "/ctl/api/counts", "").c_str());
    const cJSON* n = cJSON_GetObjectItem(j, api.c_str());
    // 0 when the API has no entry or its entry is not a number.
    const int v = cJSON_IsNumber(n) ? n->valueint : 0;
    cJSON_Delete(j);
    return v;
}

bool online()
{
    // Online needs all three: activated, MQTT connected and WAN reported valid.
    return get_gw_wsm_stat() == GW_ACTIVED && get_mqc_conn_stat() == 1 && get_gw_nw_status() == GNS_WAN_VALID;
}

bool start_device()
{
    // Recording hooks first, then real enrolment and MQTT entries over them, installed before
    // gw_cntl_init uses the table.
    devtest::install_recording_hooks();
    GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
    gw_enrol_fill_hooks(&hooks);
    mqc_app_fill_hooks(&hooks);
    gw_cntl_set_hooks(&hooks);
    QZ_IOT_CBS_S cbs{};
    cbs.gw_status_cb = [](GW_STATUS_E s) {
        std::lock_guard<std::mutex> lock(g_m);
        g_status.push_back(s);
    };
    cbs.gw_reset_cb = [](GW_RESET_TYPE_E t) {
        std::lock_guard<std::mutex> lock(g_m);
        g_resets.push_back(t);
    };
    gw_register_cbs(&cbs);
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    if (gw_cntl_init(&cfg, "ProdKey", "1.0.0", "1.0.0", 0, nullptr, 0) != OPRT_OK) {
        return false;
    }
    // The external state is set only after a successful init.
    set_gw_ext_stat(EXT_NORMAL_S);
    return true;
}

void stop_device()
{
    // Stops the controller, then MQTT, then uninitialises the controller.
    gw_cntl_stop();
    mqc_app_uninit();
    gw_cntl_uninit();
}

Device::Device(const std::string& ca)
{
    devtest::wifi_reset();
    unlinked::reset();
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_status.clear();
        g_resets.clear();
    }
    reboots() = 0;
    // The CA is copied into the store's directory, and the TLS setting names it by its device
    // path.
    std::filesystem::copy_file(ca, store_.dir() + "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    plat_setting_set(RAVU_TLS_CA_SETTING, "/DeviceInfo/ravu/ca.pem");
    // Each step runs only while ok_ is still true, so a failure skips the later steps.
    ok_ = store_.open() == OPRT_OK;
    GW_BASE_IF_S bi{};
    std::strcpy(bi.uuid, kUuid);
    std::strcpy(bi.auth_key, kAuthKey);
    ok_ = ok_ && wd_gw_base_if_write(&bi) == OPRT_OK;
    ok_ = ok_ && start_device();
}

Device::~Device()
{
    power_off();
    gw_cntl_set_hooks(nullptr);
}

void Device::power_off()
{
    stop_device();
    store_.close();
}

bool Device::power_on()
{
    return store_.open() == OPRT_OK && start_device();
}

bool Device::restart(const std::function<void()>& while_off)
{
    power_off();
    if (while_off) {
        // Runs while the controller is stopped and the store closed, so it can change stored state
        // between starts.
        while_off();
    }
    return power_on();
}

bool Device::hand_over(const char* token, const char* station_ip, const char* ssid)
{
    // Fails if AP provisioning never started or the fake captured no finish callback.
    if (!unlinked::wait("lan_ap_nw_cfg_start") || unlinked::ap_finish() == nullptr) {
        return false;
    }
    // The station address is set before the hand-over so the connect step finds it.
    devtest::set_station_ip(station_ip);
    unlinked::ap_finish()(ssid, "home-pw", token);
    return true;
}

bool Device::enrol()
{
    return hand_over() && ravu_test::wait_until(online);
}

} // namespace enroltest
