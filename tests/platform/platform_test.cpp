/*
 * Tests the platform layer: mapping device paths under the DEVICE_ROOT folder and entering it, a
 * resolver map read from a setting, random bytes, the 32-bit tick crossing its wrap, and settings
 * lookup order and numeric parsing. Resolver, setting and tick state is process-wide, so the tests
 * that change it reset it before and after. Tests that check refusal lines point the log sink at
 * g_plat_lines just around the call under test, then remove it.
 */
#include "platform/device_path.h"
#include "platform/mono_clock.h"
#include "platform/plat_log.h"
#include "platform/resolver.h"
#include "platform/secure_random.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

TEST(DevicePath, PrefixesAbsolutePathsWithDeviceRoot)
{
    // The root's trailing slash is not doubled: "/tmp/ravu-root/" joined with "/etc/Fw.conf" gives
    // "/tmp/ravu-root/etc/Fw.conf". Relative paths come back unchanged.
    setenv("DEVICE_ROOT", "/tmp/ravu-root/", 1);
    EXPECT_EQ(plat_device_path("/etc/Fw.conf"), "/tmp/ravu-root/etc/Fw.conf");
    EXPECT_EQ(plat_device_path("relative/file"), "relative/file");
    // With DEVICE_ROOT unset, the root falls back to "./device-root".
    unsetenv("DEVICE_ROOT");
    EXPECT_EQ(plat_device_path("/dev/ttyAMA1"), "./device-root/dev/ttyAMA1");

    char small[8];
    // The mapped path does not fit in 8 bytes, so the C form returns -2.
    EXPECT_EQ(plat_device_path_c("/DeviceInfo/device.conf", small, sizeof(small)), -2);
}

TEST(DevicePath, EnteringTheRootMakesItAbsoluteAndTheWorkingFolder)
{
    const std::filesystem::path before = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravu-enter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The root is given as a bare folder name, so the working folder must be /tmp for it to
    // resolve.
    std::filesystem::current_path("/tmp");
    setenv("DEVICE_ROOT", std::filesystem::path(tmpl).filename().c_str(), 1); // relative to /tmp
    ASSERT_EQ(plat_enter_device_root(), 0);
    EXPECT_EQ(std::filesystem::current_path().string(), tmpl);
    // A relative root would now point inside itself; the absolute result shows that entering
    // stored the root as an absolute path.
    EXPECT_EQ(plat_device_path("/etc/x"), std::string(tmpl) + "/etc/x"); // still right from inside
    setenv("DEVICE_ROOT", "/tmp/ravu-enter-missing-root", 1);
    // A root folder that does not exist gives -1.
    EXPECT_EQ(plat_enter_device_root(), -1);
    unsetenv("DEVICE_ROOT");
    // The working folder is restored before the temporary root is removed.
    std::filesystem::current_path(before);
    std::filesystem::remove_all(tmpl);
}

// The platform's lines while a test's sink is set.
std::vector<std::string> g_plat_lines;

TEST(Resolver, MapFromSettingTakesNameAddressPairsOnly)
{
    plat_resolver_reset();
    plat_setting_reset();
    // Items are split on commas and spaces. Only api.test and broker.test are name=IPv4 pairs. The
    // rest have an empty name, a non-address, no '=', a three-part address, or a control byte and
    // a backslash.
    ASSERT_EQ(plat_setting_set("platform.resolver_map",
                               "api.test=198.51.100.7, broker.test=127.0.0.1 =1.2.3.4 bad=x nopair "
                               "media.test=1.2.3 ctl\x01\\=x"),
              0);
    g_plat_lines.clear();
    plat_log_set_sink([](const char*, int, const char* text) { g_plat_lines.emplace_back(text); });
    EXPECT_EQ(plat_resolver_map_from_setting(), 2);
    plat_log_set_sink(nullptr);
    // One line for each bad item, naming it escaped.
    const char* const bad[] = {"\"=1.2.3.4\"", "\"bad=x\"", "\"nopair\"", "\"media.test=1.2.3\"",
                               "\"ctl\\x01\\x5c=x\""};
    // Each of the five refused items gets exactly one line, in the order given.
    ASSERT_EQ(std::size(bad), g_plat_lines.size());
    for (size_t i = 0; i < std::size(bad); ++i) {
        EXPECT_NE(std::string::npos, g_plat_lines[i].find(bad[i])) << g_plat_lines[i];
    }
    // Offline, lookups are answered only from the map.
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
    // The loop ends when the tick drops below t0, which is the wrap. Sixty seconds of the 64-bit
    // clock bound the wait.
    while (t >= t0 && plat_monotonic_ms() - before < 60000) { // wraps within 200 ms
        t = plat_tick_ms();
    }
    EXPECT_LT(t, 1000u);
    EXPECT_GT(plat_monotonic_ms(), before); // the 64-bit source never goes back
    // Sets the tick offset back to zero so later tests see the plain tick.
    plat_tick_set_offset(0);
}

TEST(Settings, OverrideEnvironmentFileAndDefault)
{
    plat_setting_reset();
    // A set override wins, then RAVU_SETTING_ followed by the key upper-cased with '.' turned into
    // '_', then the default.
    EXPECT_EQ(plat_setting("kv.key", "designed"), "designed");
    setenv("RAVU_SETTING_KV_KEY", "from-env", 1);
    EXPECT_EQ(plat_setting("kv.key", "designed"), "from-env");
    ASSERT_EQ(plat_setting_set("kv.key", "override"), 0);
    EXPECT_EQ(plat_setting("kv.key", "designed"), "override");
    // An empty key is refused with -2.
    EXPECT_EQ(plat_setting_set("", "x"), -2);
    unsetenv("RAVU_SETTING_KV_KEY");
    plat_setting_reset();
}

// A numeric setting is whole decimal digits up to its bound; anything else
// gives the default and one refusal line that names the setting.
struct UintRow {
    const char* value;
    unsigned long max;
    unsigned long want; // the default is 7
    // Whether exactly one refusal line is expected.
    bool refused;
};

class SettingUint : public ::testing::TestWithParam<UintRow>
{
};

TEST_P(SettingUint, WholeDigitsWithinTheBoundOrTheDefault)
{
    const UintRow& r = GetParam();
    plat_setting_reset();
    ASSERT_EQ(plat_setting_set("test.number", r.value), 0);
    g_plat_lines.clear();
    plat_log_set_sink([](const char*, int, const char* text) { g_plat_lines.emplace_back(text); });
    EXPECT_EQ(r.want, plat_setting_uint("test.number", 7, r.max));
    plat_log_set_sink(nullptr);
    ASSERT_EQ(r.refused ? 1u : 0u, g_plat_lines.size());
    if (r.refused) {
        EXPECT_NE(std::string::npos, g_plat_lines[0].find("test.number")) << g_plat_lines[0];
        // The row values are printable, so escaping leaves them as written inside the quotes.
        EXPECT_NE(std::string::npos, g_plat_lines[0].find(std::string("\"") + r.value + "\""))
            << g_plat_lines[0];
    }
    plat_setting_reset();
}

// Leading zeros are accepted ("0042" gives 42), and the bound is inclusive. One past the bound, an
// overflowing value, a sign, a space, an exponent, hex or a trailing letter all give the default,
// 7.
INSTANTIATE_TEST_SUITE_P(Values, SettingUint,
                         ::testing::Values(UintRow{"0", 255, 0, false}, UintRow{"255", 255, 255, false},
                                           UintRow{"0042", 255, 42, false}, UintRow{"256", 255, 7, true},
                                           UintRow{"3", 2, 7, true}, UintRow{"2", 2, 2, false},
                                           UintRow{"4294967295", 4294967295UL, 4294967295UL, false},
                                           UintRow{"4294967296", 4294967295UL, 7, true},
                                           UintRow{"99999999999999999999999", 4294967295UL, 7, true},
                                           UintRow{"", 255, 7, true}, UintRow{"-1", 255, 7, true},
                                           UintRow{"+1", 255, 7, true}, UintRow{" 1", 255, 7, true},
                                           UintRow{"1 ", 255, 7, true}, UintRow{"1e2", 255, 7, true},
                                           UintRow{"0x10", 255, 7, true}, UintRow{"12abc", 255, 7, true}));

// A refused value is shown escaped: control bytes and the backslash as
// "\xNN", and no more than its first 64 bytes.
TEST(Settings, RefusedNumberShownEscapedAndCut)
{
    const struct {
        std::string value;
        std::string shown;
    } rows[] = {
        {"1\n2\x7f\\", "\"1\\x0a2\\x7f\\x5c\""},
        {"\xff\x1b[2J", "\"\\xff\\x1b[2J\""},
        {std::string(64, 'a') + "b", "\"" + std::string(64, 'a') + "...\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        plat_setting_reset();
        ASSERT_EQ(plat_setting_set("test.number", r.value), 0);
        g_plat_lines.clear();
        plat_log_set_sink([](const char*, int, const char* text) { g_plat_lines.emplace_back(text); });
        EXPECT_EQ(7u, plat_setting_uint("test.number", 7, 255));
        plat_log_set_sink(nullptr);
        ASSERT_EQ(1u, g_plat_lines.size());
        EXPECT_NE(std::string::npos, g_plat_lines[0].find(r.shown)) << g_plat_lines[0];
    }
    plat_setting_reset();
}

// Unset, the default is taken without a line.
TEST(Settings, UnsetNumberIsTheDefaultWithoutALine)
{
    plat_setting_reset();
    g_plat_lines.clear();
    plat_log_set_sink([](const char*, int, const char* text) { g_plat_lines.emplace_back(text); });
    // An unset key gives its default, 100, without a refusal line.
    EXPECT_EQ(100u, plat_setting_uint("test.unset_number", 100, 255));
    plat_log_set_sink(nullptr);
    EXPECT_TRUE(g_plat_lines.empty());
}

} // namespace
