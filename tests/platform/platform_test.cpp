#include "platform/device_path.h"
#include "platform/mono_clock.h"
#include "platform/secure_random.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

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
    plat_tick_set_now(0xFFFFFFFFu - 5);
    const uint64_t before = plat_monotonic_ms();
    const uint32_t t0 = plat_tick_ms();
    EXPECT_GE(t0, 0xFFFFFFFFu - 5);
    uint32_t t = t0;
    while (t >= t0) { // wraps to a small value within a few milliseconds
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
