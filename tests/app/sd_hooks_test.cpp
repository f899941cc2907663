/*
 * Checks the SD hooks against a DeviceRoot tree: card status from the device nodes and
 * /proc/mounts, remounting only when the status is not normal, and capacity compared with Python's
 * statvfs. SetUp clears the recorded shell commands, replaces the SD sleep with a no-op and
 * creates /proc and the mount directory. TearDown restores the sleep and clears the shell again.
 */
#include "app/sd/sd_hooks.h"
#include "app/sd/sd_mounts.h"
#include "common/subprocess.h"
#include "device_root.h"
#include "media/hooks/media_app_hooks.h"
#include "platform/shell_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

VOID_T no_wait(UINT_T) {}

class SdHooks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plat_shell_reset();
        SdSetSleep(no_wait);
        std::filesystem::create_directories(root_.Path("/proc"));
        // The mount directory must exist because the capacity test runs statvfs on it.
        std::filesystem::create_directories(root_.Path(SD_MOUNT_PATH));
    }
    void TearDown() override
    {
        SdSetSleep(nullptr);
        plat_shell_reset();
    }
    DeviceRoot root_;
};

TEST_F(SdHooks, StatusTable)
{
    const std::string normal = "/dev/mmcblk0 /mnt/sdcard vfat rw,relatime 0 0\n";
    std::string filler;
    // Filler goes past 1100 bytes, so the card's line in the "card after 1 KB of mounts" case
    // starts after the first kilobyte of the file.
    while (filler.size() < 1100) {
        filler += "tmpfs /run/x" + std::to_string(filler.size()) + " tmpfs rw 0 0\n";
    }
    const struct {
        const char* what;
        bool node;
        bool partition;
        const char* mounts; // nullptr: unreadable
        INT_T status;
        const char* device;
    } cases[] = {
        {"no card node", false, false, normal.c_str(), SD_STATUS_NOT_EXIST, SD_DEVICE_NODE},
        {"normal", true, false, normal.c_str(), SD_STATUS_NORMAL, SD_DEVICE_NODE},
        {"read-only", true, false, "/dev/mmcblk0 /mnt/sdcard vfat ro,relatime 0 0\n", SD_STATUS_ABNORMAL,
         SD_DEVICE_NODE},
        {"not vfat", true, false, "/dev/mmcblk0 /mnt/sdcard ext4 rw 0 0\n", SD_STATUS_ABNORMAL,
         SD_DEVICE_NODE},
        {"errors=remount-ro with rw", true, false, "/dev/mmcblk0 /mnt/sdcard vfat rw,errors=remount-ro 0 0\n",
         SD_STATUS_NORMAL, SD_DEVICE_NODE},
        {"card after 1 KB of mounts", true, false, nullptr, SD_STATUS_NORMAL, SD_DEVICE_NODE},
        {"partition present, not mounted", true, true, "", SD_STATUS_ABNORMAL, SD_PARTITION_NODE},
        {"partition mounted", true, true, "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n", SD_STATUS_NORMAL,
         SD_PARTITION_NODE},
        {"mounted device node gone", true, false, "/dev/mmcblk0p2 /mnt/sdcard vfat rw 0 0\n",
         SD_STATUS_ABNORMAL, "/dev/mmcblk0p2"},
        {"mounts unreadable", true, false, nullptr, SD_STATUS_UNKNOWN, SD_DEVICE_NODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no node, no partition and no mounts file, so nothing left by the
        // previous case carries over.
        std::filesystem::remove(root_.Path(SD_DEVICE_NODE));
        std::filesystem::remove(root_.Path(SD_PARTITION_NODE));
        std::filesystem::remove(root_.Path("/proc/mounts"));
        if (c.node) {
            root_.Write(SD_DEVICE_NODE, "");
        }
        if (c.partition) {
            root_.Write(SD_PARTITION_NODE, "");
        }
        if (c.mounts != nullptr) {
            root_.Write("/proc/mounts", c.mounts);
        } else if (std::string(c.what) == "card after 1 KB of mounts") {
            root_.Write("/proc/mounts", filler + normal);
        }
        EXPECT_EQ(ravu_ipc_sd_get_status(), c.status);
        // The device name is checked only when a card node exists. In "mounted device node gone"
        // it is the mount's /dev/mmcblk0p2, which has no node.
        if (c.node) {
            EXPECT_EQ(SdDeviceName(), c.device);
        }
    }
}

TEST_F(SdHooks, RemountOnlyWhenNotNormal)
{
    root_.Write(SD_DEVICE_NODE, "");
    root_.Write("/proc/mounts", "/dev/mmcblk0 /mnt/sdcard vfat rw 0 0\n");
    // With the card mounted read-write the status is normal, so no shell command is recorded.
    ravu_ipc_sd_remount();
    EXPECT_TRUE(plat_shell_history().empty());

    // Read-only makes the status abnormal, so the remount runs umount and then mount on the card
    // node.
    root_.Write("/proc/mounts", "/dev/mmcblk0 /mnt/sdcard vfat ro 0 0\n");
    ravu_ipc_sd_remount();
    const std::vector<PLAT_ARGV> expected = {
        {"umount", root_.Path(SD_DEVICE_NODE)},
        {"mount", "-t", "auto", root_.Path(SD_DEVICE_NODE), root_.Path(SD_MOUNT_PATH)},
    };
    EXPECT_EQ(plat_shell_history(), expected);
}

TEST_F(SdHooks, CapacityAsPythonSeesIt)
{
    UINT_T total = 0;
    UINT_T used = 0;
    UINT_T free_kb = 0;
    ravu_ipc_sd_get_capacity(&total, &used, &free_kb);
    // Python prints f_blocks times f_frsize, in whole kilobytes, followed by a newline; total must
    // match that string exactly.
    const std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) +
        " -c 'import os,sys;s=os.statvfs(sys.argv[1]);print(s.f_blocks*s.f_frsize//1024)' " +
        root_.Path(SD_MOUNT_PATH));
    EXPECT_EQ(std::to_string(total) + "\n", out);
    EXPECT_GT(total, 0u);
    EXPECT_LE(used, total);
    EXPECT_LE(free_kb, total);

    // With the mount directory gone, total, used and free all come back as 0.
    std::filesystem::remove_all(root_.Path("/mnt"));
    ravu_ipc_sd_get_capacity(&total, &used, &free_kb);
    EXPECT_EQ(total + used + free_kb, 0u);
    // The mount path given out is the device path, not the one under root_.
    EXPECT_STREQ(ravu_ipc_get_sd_mount_path(), "/mnt/sdcard");
}

} // namespace
