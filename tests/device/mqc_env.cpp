/*
 * Builds the activated device the MQTT channel tests run against, plus the permit hook the RTC
 * layer calls before a login. The constructor seeds the identity, network, device, activation and
 * schema records into a fresh store and opens it. It then installs the CA and host mappings and
 * merges the recording hooks with the channel's own hooks, with the two reset handlers replaced by
 * ones that only note the request. Last, it brings the control block up. The destructor takes the
 * channel down, then the control block and the store, and clears the hooks last.
 */
#include "mqc_env.h"

#include "cloud/cloud_peers.h"
#include "cloud/cloud_test_env.h"
#include "cloud/tls/ravu_tls.h"
#include "common/subprocess.h"
#include "device/device_hooks.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include "base/mem/mem_pool.h"
#include "device_core/upgrade_state.h"
#include "unlinked_service_fakes.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// gw_rst_tp of a posted reset request, as text; the handler frees the copy.
std::string reset_arg(MESSAGE* m)
{
    // A missing message or an empty payload gives "?" and frees nothing.
    if (m == nullptr || m->pMsgData == nullptr || m->msgDataLen < 1) {
        return "?";
    }
    // Only the first payload byte is read, as the reset type.
    const std::string arg = std::to_string(static_cast<const unsigned char*>(m->pMsgData)[0]);
    // The handler owns the posted copy, so it frees it here after reading.
    Free(m->pMsgData);
    return arg;
}

} // namespace

// Each call is counted. When address_lost_at_login is set and the channel already reports state 1,
// the station address is cleared before the scripted result is returned.
INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    ++mqctest::permit_calls();
    if (mqctest::address_lost_at_login() && get_mqc_conn_stat() == 1) {
        devtest::set_station_ip("");
    }
    return mqctest::permit_result();
}

namespace mqctest
{

// A function-local static, so every test reads and writes the same value through this reference.
std::atomic<int>& permit_result()
{
    static std::atomic<int> r{0};
    return r;
}

std::atomic<int>& permit_calls()
{
    static std::atomic<int> n{0};
    return n;
}

std::atomic<bool>& address_lost_at_login()
{
    static std::atomic<bool> lost{false};
    return lost;
}

std::string py_passwd(const std::string& key)
{
    return cloudtest::broker_passwd(key);
}

std::string log_text()
{
    return cloudtest::LogCapture::get().text();
}

// The store root is built from the inverse of disk_store.
Device::Device(const Brokers& b) : store_(!b.disk_store)
{
    cloudtest::base_up();
    devtest::start_runners();
    unlinked::reset();
    // Scripted permit state is reset so that one test's settings never reach the next.
    permit_result() = 0;
    address_lost_at_login() = false;
    const std::string bi = R"({"uuid":"uuidA","auth_key":"authA","country_code":"US","prod_test":false})";
    const std::string di =
        std::string(R"({"abi":0,"id":")") + kDevId +
        R"(","swv":"1.0.0","bv":"30.01","pv":"2.2","lpv":"3.3","pk":"ProdKey",)"
        R"("cadv":"1.0.1","cdv":"1.0.0","dev_swv":"2.0.0","s_id":"sch1","dtp":0,"sync":0,"attr_num":0})";
    const std::string ai = std::string(R"({"key":")") + kKey + R"(","lckey":")" + kLocalKey +
                           R"(","h_url":"https://api.test/d.json","mqs_url":")" + b.tls + R"(","mq_url":")" +
                           b.proto + R"(","mqm_url":")" + b.media + R"(","time_z":"+08:00"})";
    const std::string wsm = R"({"nc_tp":4,"ssid":"c3NpZA==","passwd":"cHc=","md":0,"wfb64":1,"stat":)" +
                            std::to_string(b.stat) + R"(,"token":"tok"})";
    // If seeding or opening fails, the constructor stops here and ok_ stays false. The destructor
    // still runs its uninit calls.
    if (!store_.seed({{"gw_bi", bi}, {"gw_wsm", wsm}, {"gw_di", di}, {"gw_ai", ai}, {"sch1", b.schema}}) ||
        store_.open() != OPRT_OK) {
        return;
    }
    // The test CA is the built-in CA, a device path under the store's root.
    std::filesystem::copy_file(cloudtest::Pki::get().file("ca.pem"), store_.dir() + "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    plat_setting_set(RAVU_TLS_CA_SETTING, "/DeviceInfo/ravu/ca.pem");
    plat_resolver_map("broker.test", 0x7F000001);
    plat_resolver_map("api.test", 0x7F000001);
    devtest::wifi_reset();
    devtest::set_station_ip("192.0.2.10");
    devtest::install_recording_hooks();
    // The hooks are copied after the recording hooks are installed, and the channel fills its
    // entries into that copy. The two reset handlers are set last, so they replace whatever the
    // earlier steps put there.
    GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
    mqc_app_fill_hooks(&hooks);
    // The resets the channel asks for arrive through the real posting calls;
    // their handlers only note the request.
    hooks.gw_unregister_cb = [](MESSAGE* m) { unlinked::note("gw_unregister", reset_arg(m)); };
    hooks.gw_unactive_cb = [](MESSAGE* m) { unlinked::note("gw_unactive", reset_arg(m)); };
    gw_cntl_set_hooks(&hooks);
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    // ok_ is true only when the control block came up.
    ok_ = gw_cntl_init(&cfg, "ProdKey", "1.0.0", "2.0.0", 0, nullptr, 0) == OPRT_OK;
    // Starts in the normal state with no upgrade recorded, as each handler test expects.
    set_gw_ext_stat(EXT_NORMAL_S);
    upgrade_state_clear();
}

Device::~Device()
{
    mqc_app_uninit();
    gw_cntl_uninit();
    store_.close();
    // The hooks are cleared only after the channel and control block are down.
    gw_cntl_set_hooks(nullptr);
}

} // namespace mqctest
