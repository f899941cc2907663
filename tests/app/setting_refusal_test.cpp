// A text setting with a wrong value (empty, too short or long, a control
// byte) is refused with one line that names it, and its value unless it is a
// secret, and the reader takes the designed default: at each place the device
// reads one.
#include "app/config/device_conf.h"
#include "cloud/api/cloud_region.h"
#include "device/lan/lan_keys.h"
#include "device/prov/ez_key.h"
#include "device_root.h"
#include "platform/settings.h"
#include "rtc/transfer/phone/p2p_credentials.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace
{

// What the reader took from the setting, as text.
using Reader = std::function<std::string()>;

std::string p2p_name()
{
    CHAR_T out[P2P_NAME_LEN + 1] = {};
    ravu_ipc_p2p_get_name(out);
    return out;
}

std::string passwd_prefix()
{
    CHAR_T out[P2P_PASSWD_LEN + 1] = {};
    p2p_make_passwd(out);
    return std::string(out, 2);
}

std::string ez_key()
{
    const std::array<BYTE_T, 16> k = ez_key_get();
    return std::string(k.begin(), k.end());
}

std::string app_key1()
{
    BYTE_T key[LAN_KEY_LEN] = {};
    lan_app_key(1, key);
    return std::string(key, key + LAN_KEY_LEN);
}

std::string region_api()
{
    CHAR_T out[128] = {};
    return cloud_region_api_url("AY", out, sizeof out) == OPRT_OK ? out : "(refused)";
}

std::string device_uuid()
{
    CHAR_T uuid[DEVICE_UUID_SIZE];
    CHAR_T key[DEVICE_AUTHKEY_SIZE];
    ReadDeviceCredentials(uuid, key);
    return uuid;
}

std::string device_authkey()
{
    CHAR_T uuid[DEVICE_UUID_SIZE];
    CHAR_T key[DEVICE_AUTHKEY_SIZE];
    ReadDeviceCredentials(uuid, key);
    return key;
}

struct Row {
    const char* key;
    std::string value;
    bool secret;
    Reader read;
};

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(SettingRefusal, AWrongTextIsNamedOnceAndTheDefaultTaken)
{
    DeviceRoot root; // no device.conf: the credentials come from their settings
    const Row rows[] = {
        {"p2p.user_name", "", false, p2p_name},
        {"p2p.user_name", "admin2", false, p2p_name},
        {"p2p.user_name", "ad\x1bm", false, p2p_name},
        {"p2p.passwd_prefix", "r", false, passwd_prefix},
        {"p2p.passwd_prefix", "rvx", false, passwd_prefix},
        {"ez.key", "short-key", true, ez_key},
        {"ez.key", "k5n2v8q1x6w3r9t4X", true, ez_key},
        {"lan.app_key1", "", true, app_key1},
        {"lan.app_key1", "0123456789abcde\n", true, app_key1},
        {"cloud.region.AY.api", "https://" + std::string(200, 'a') + "/d.json", false, region_api},
        {"cloud.region.AY.api", "", false, region_api},
        {"uuid", std::string(DEVICE_UUID_SIZE, 'u'), false, device_uuid},
        {"authkey", "", true, device_authkey},
        {"authkey", std::string(DEVICE_AUTHKEY_SIZE, 'k'), true, device_authkey},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " = " + r.value);
        plat_setting_reset();
        const std::string designed = r.read(); // unset: the designed value, with no line
        ASSERT_EQ(0, plat_setting_set(r.key, r.value));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string took = r.read();
        const std::string log =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(designed, took);
        EXPECT_EQ(1u, count_of(log, std::string("setting ") + r.key + " value")) << log;
        if (r.secret) {
            // Not even a part of it.
            const std::string part = r.value.substr(0, 4);
            EXPECT_TRUE(part.empty() || log.find(part) == std::string::npos) << log;
        } else if (r.value.find_first_of("\x1b\n") == std::string::npos) {
            EXPECT_NE(std::string::npos, log.find(r.value.substr(0, 60))) << log;
        } else {
            EXPECT_NE(std::string::npos, log.find("\\x1b")) << log;
        }
    }
    plat_setting_reset();
}

// The designed value and a good one take no line.
TEST(SettingRefusal, AFittingTextTakesNoLine)
{
    DeviceRoot root;
    plat_setting_reset();
    ASSERT_EQ(0, plat_setting_set("p2p.user_name", "guest"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ("guest", p2p_name());
    EXPECT_EQ("rv", passwd_prefix());
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, count_of(log, "setting ")) << log;
    plat_setting_reset();
}

} // namespace
