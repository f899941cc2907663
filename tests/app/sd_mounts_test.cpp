/*
 * Table test for sd_mounts_find, which scans mount-table text for a card mounted exactly at
 * /mnt/sdcard from an mmcblk device and reports the device name. A vfat mount with rw comes back
 * SD_MOUNT_OK, and errors=remount-ro does not count as ro. A read-only mount (ro first or last) or
 * a non-vfat one comes back SD_MOUNT_BAD, with the device still named. Anything else comes back
 * SD_MOUNT_NONE, with the name left empty.
 */
#include "app/sd/sd_mounts.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(SdMounts, Table)
{
    const std::string rootfs = "/dev/root / squashfs ro,relatime 0 0\nproc /proc proc rw,relatime 0 0\n";
    std::string filler;
    // Each filler line is about forty bytes, so the loop stops once past 1100 and the card line
    // begins after more than 1 KB of other mounts.
    while (filler.size() < 1100) {
        filler += "tmpfs /tmp/f" + std::to_string(filler.size()) + " tmpfs rw,relatime 0 0\n";
    }
    const struct {
        const char* what;
        std::string mounts;
        SD_MOUNT_E result;
        const char* device;
    } cases[] = {
        {"normal", rootfs + "/dev/mmcblk0 /mnt/sdcard vfat rw,relatime,fmask=0022 0 0\n", SD_MOUNT_OK,
         "/dev/mmcblk0"},
        {"partition", "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0", SD_MOUNT_OK, "/dev/mmcblk0p1"},
        {"read-only", "/dev/mmcblk0 /mnt/sdcard vfat ro,relatime 0 0\n", SD_MOUNT_BAD, "/dev/mmcblk0"},
        {"ro last", "/dev/mmcblk0 /mnt/sdcard vfat relatime,ro 0 0\n", SD_MOUNT_BAD, "/dev/mmcblk0"},
        {"not vfat", "/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n", SD_MOUNT_BAD, "/dev/mmcblk0p1"},
        {"errors=remount-ro with rw", "/dev/mmcblk0 /mnt/sdcard vfat rw,errors=remount-ro,dirsync 0 0\n",
         SD_MOUNT_OK, "/dev/mmcblk0"},
        {"card after 1 KB of mounts", filler + "/dev/mmcblk0 /mnt/sdcard vfat rw 0 0\n", SD_MOUNT_OK,
         "/dev/mmcblk0"},
        {"other mount point", "/dev/mmcblk0 /mnt/sdcard2 vfat rw 0 0\n/dev/mmcblk0 /mnt vfat rw 0 0\n",
         SD_MOUNT_NONE, ""},
        {"other device", "/dev/sda1 /mnt/sdcard vfat rw 0 0\n", SD_MOUNT_NONE, ""},
        {"nothing", rootfs, SD_MOUNT_NONE, ""},
        {"short line", "/dev/mmcblk0 /mnt/sdcard\n", SD_MOUNT_NONE, ""},
        {"empty", "", SD_MOUNT_NONE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dev;
        EXPECT_EQ(sd_mounts_find(c.mounts, &dev), c.result);
        EXPECT_EQ(dev, c.device);
    }
}

} // namespace
