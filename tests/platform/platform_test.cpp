#include "platform/device_path.h"
#include "platform/mono_clock.h"
#include "platform/resolver.h"
#include "platform/secure_random.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

TEST(DevicePath, PrefixesAbsolutePathsWithDeviceRoot)
{
    setenv("DEVICE_ROOT", "/tmp/ravu-root/", 1);
    EXPECT_EQ(plat_device_path("/etc/Fw.conf"), "/tmp/ravu-root/etc/Fw.conf");
    EXPECT_EQ(plat_device_path("relative/file"), "relative/file");
    unsetenv("DEVICE_ROOT");
    EXPECT_EQ(plat_device_path("/dev/ttyAMA1"), "./device-root/dev/ttyAMA1");

    char small[8];
    EXPECT_EQ(plat_device_path_c("/DeviceInfo/device.conf", small, sizeof(small)), -2);
}

TEST(DevicePath, EnteringTheRootMakesItAbsoluteAndTheWorkingFolder)
{
    const std::filesystem::path before = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravu-enter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::current_path("/tmp");
    setenv("DEVICE_ROOT", std::filesystem::path(tmpl).filename().c_str(), 1); // relative to /tmp
    ASSERT_EQ(plat_enter_device_root(), 0);
    EXPECT_EQ(std::filesystem::current_path().string(), tmpl);
    EXPECT_EQ(plat_device_path("/etc/x"), std::string(tmpl) + "/etc/x"); // still right from inside
    setenv("DEVICE_ROOT", "/tmp/ravu-enter-missing-root", 1);
    EXPECT_EQ(plat_enter_device_root(), -1);
    unsetenv("DEVICE_ROOT");
    std::filesystem::current_path(before);
    std::filesystem::remove_all(tmpl);
}

TEST(Resolver, MapFromSettingTakesNameAddressPairsOnly)
{
    plat_resolver_reset();
    plat_setting_reset();
    ASSERT_EQ(plat_setting_set(
                  "platform.resolver_map",
                  "api.test=198.51.100.7, broker.test=127.0.0.1 =1.2.3.4 bad=x nopair media.test=1.2.3"),
              0);
    EXPECT_EQ(plat_resolver_map_from_setting(), 2);
    plat_resolver_set_offline(true);
    uint32_t addr = 0;
    ASSERT_EQ(plat_resolve_ipv4("API.test", &addr), 0);
    EXPECT_EQ(addr, 0xC6336407u);
    ASSERT_EQ(plat_resolve_ipv4("broker.test", &addr), 0);
    EXPECT_EQ(addr, 0x7F000001u);
    EXPECT_NE(plat_resolve_ipv4("media.test", &addr), 0);
    EXPECT_NE(plat_resolve_ipv4("bad", &addr), 0);
    plat_resolver_reset();
    plat_setting_reset();
}

TEST(SecureRandom, FillsWholeBuffer)
{
    std::array<unsigned char, 4096> a{};
    std::array<unsigned char, 4096> b{};
    ASSERT_EQ(plat_random_bytes(a.data(), a.size()), 0);
    ASSERT_EQ(plat_random_bytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
}

TEST(MonoClock, TickCrossesThe32BitWrapThroughTheSeam)
{
    // Far enough before the wrap that a moment off the processor (a loaded
    // machine, an emulator) does not carry t0 past it; the wait is bounded.
    plat_tick_set_now(0xFFFFFFFFu - 200);
    const uint64_t before = plat_monotonic_ms();
    const uint32_t t0 = plat_tick_ms();
    EXPECT_GE(t0, 0xFFFFFFFFu - 200);
    uint32_t t = t0;
    while (t >= t0 && plat_monotonic_ms() - before < 60000) { // wraps within 200 ms
        t = plat_tick_ms();
    }
    EXPECT_LT(t, 1000u);
    EXPECT_GT(plat_monotonic_ms(), before); // the 64-bit source never goes back
    plat_tick_set_offset(0);
}

TEST(Settings, OverrideEnvironmentFileAndDefault)
{
    plat_setting_reset();
    EXPECT_EQ(plat_setting("kv.key", "designed"), "designed");
    setenv("RAVU_SETTING_KV_KEY", "from-env", 1);
    EXPECT_EQ(plat_setting("kv.key", "designed"), "from-env");
    ASSERT_EQ(plat_setting_set("kv.key", "override"), 0);
    EXPECT_EQ(plat_setting("kv.key", "designed"), "override");
    EXPECT_EQ(plat_setting_set("", "x"), -2);
    unsetenv("RAVU_SETTING_KV_KEY");
    plat_setting_reset();
}

} // namespace
