#include "platform/shell_runner.h"
#include "platform/sys_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

TEST(ShellRunner, RecordsEveryVectorAndAnswersAsScripted)
{
    plat_shell_reset();
    plat_shell_script({"ifconfig", "eth0"}, "eth0 Link encap:Ethernet  HWaddr 02:00:00:00:00:01\n", 0);
    plat_shell_script({"mount", "/dev/mmcblk0p1", "/mnt/sdcard"}, "", 32);

    std::string out = "old";
    EXPECT_EQ(plat_shell_run({"ifconfig", "eth0"}, &out), 0);
    EXPECT_EQ(out, "eth0 Link encap:Ethernet  HWaddr 02:00:00:00:00:01\n");
    EXPECT_EQ(plat_shell_run({"mount", "/dev/mmcblk0p1", "/mnt/sdcard"}, &out), 32);
    EXPECT_EQ(out, "");
    // Unscripted: quiet success. A longer vector is another command.
    EXPECT_EQ(plat_shell_run({"ifconfig", "eth0", "up"}, &out), 0);
    EXPECT_EQ(out, "");
    // Text that a shell would act on stays one argument and runs nothing.
    EXPECT_EQ(plat_shell_run({"ifconfig", "eth0", "hw", "ether", "x; reboot"}), 0);
    EXPECT_EQ(plat_shell_run({}), -1);
    EXPECT_EQ(plat_shell_run({""}), -1);

    const std::vector<PLAT_ARGV> expected = {{"ifconfig", "eth0"},
                                             {"mount", "/dev/mmcblk0p1", "/mnt/sdcard"},
                                             {"ifconfig", "eth0", "up"},
                                             {"ifconfig", "eth0", "hw", "ether", "x; reboot"}};
    EXPECT_EQ(plat_shell_history(), expected);
    plat_shell_reset();
    EXPECT_TRUE(plat_shell_history().empty());
}

// Only the programs a test allows really run; the rest stay recorded and
// scripted, and an empty list turns real runs off again.
TEST(ShellRunner, AllowedProgramsRunForReal)
{
    plat_shell_reset();
    plat_shell_allow({"printf"});
    std::string out;
    EXPECT_EQ(plat_shell_run({"printf", "%s|", "a b", "c;d"}, &out), 0);
    EXPECT_EQ(out, "a b|c;d|") << "each argument stays whole";
    EXPECT_EQ(plat_shell_run({"false"}, &out), 0) << "not allowed: recorded only";
    plat_shell_allow({"false", "no-such-program-here"});
    EXPECT_EQ(plat_shell_run({"false"}), 1);
    EXPECT_EQ(plat_shell_run({"no-such-program-here"}), -1);
    EXPECT_EQ(plat_shell_spawn({"no-such-program-here"}), -1);
    plat_shell_allow({});
    EXPECT_EQ(plat_shell_run({"false"}), 0);
    EXPECT_EQ(plat_shell_history().size(), 6u);
    plat_shell_reset();
}

TEST(ShellRunner, HistoryKeepsTheLatest256)
{
    plat_shell_reset();
    for (int i = 0; i < 300; ++i) {
        plat_shell_run({"echo", std::to_string(i)});
    }
    const auto h = plat_shell_history();
    ASSERT_EQ(h.size(), 256u);
    EXPECT_EQ(h.front()[1], "44");
    EXPECT_EQ(h.back()[1], "299");
    plat_shell_reset();
}

TEST(SysClock, SettingTheClockMovesOnlyThisProcess)
{
    const time_t host_before = time(nullptr);
    const struct timeval local {
        1700003600, 0
    };
    ASSERT_EQ(plat_settimeofday(&local), 0);
    const time_t now = plat_time();
    EXPECT_GE(now, 1700003600);
    EXPECT_LE(now, 1700003602);
    EXPECT_LE(std::labs(time(nullptr) - host_before), 2) << "the host clock was touched";

    // Broken down as the board's local time, whatever the host's zone.
    setenv("TZ", "XST5", 1); // five hours west, no zone files needed
    tzset();
    plat_tzset();
    const time_t t = 1700003600;
    struct tm tm {
    };
    ASSERT_NE(plat_localtime_r(&t, &tm), nullptr);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_mday, 14);
    unsetenv("TZ");
    tzset();

    struct timeval bad {
        0, 1000000
    };
    EXPECT_EQ(plat_settimeofday(&bad), -1);
    EXPECT_EQ(plat_settimeofday(nullptr), -1);
    plat_clock_reset();
    EXPECT_LE(std::labs(plat_time() - time(nullptr)), 1);
}

} // namespace

// A time past the board's time_t (32 bits on the camera chip) is refused,
// never wrapped to 1901; where time_t has 64 bits it is set.
TEST(SysClock, SecondsPastTheBoardsTimeRangeAreRefusedNotWrapped)
{
    const bool narrow = sizeof(time_t) == 4;
    ASSERT_EQ(plat_set_clock_seconds(1700003600), 0);
    for (const int64_t t : {int64_t{2147483648}, int64_t{2208988800}}) {
        if (narrow) {
            EXPECT_EQ(plat_set_clock_seconds(t), -2) << t;
            const time_t now = plat_time();
            EXPECT_GE(now, 1700003600) << "the clock stays where it was";
            EXPECT_LE(now, 1700003602);
        } else {
            EXPECT_EQ(plat_set_clock_seconds(t), 0) << t;
            EXPECT_LE(std::labs(static_cast<long>(plat_time() - t)), 2);
        }
    }
    plat_clock_reset();
}
