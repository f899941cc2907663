/*
 * Answers the recorder's SD-card questions from the card's device node and /proc/mounts, and keeps
 * the chosen device name and the sleep hook behind one mutex. ravu_ipc_sd_get_status records the
 * device it found through set_device. SdDeviceName hands that name to remount and format, so their
 * target follows the most recent status check. Capacity comes from statvfs on the mount folder.
 */
#include "app/sd/sd_hooks.h"

#include "app/sd/sd_mounts.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "media/hooks/media_app_hooks.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace
{

struct SdHooks {
    std::mutex lock;
    // The whole-disk node is used until a status check records another device.
    std::string device = SD_DEVICE_NODE;
    VOID_T (*sleep_ms)(UINT_T) = nullptr;
};

SdHooks& sd()
{
    static SdHooks s;
    return s;
}

bool node_opens(const std::string& device_path)
{
    // The node is opened read-only and non-blocking only to probe it, and is closed at once.
    const int fd = plat_open(device_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool node_exists(const char* device_path)
{
    return ::access(plat_device_path(device_path).c_str(), F_OK) == 0;
}

// The whole table: a card listed after many other mounts is still found.
bool read_mounts(std::string* text)
{
    FILE* f = plat_fopen("/proc/mounts", "r");
    if (f == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n = 0;
    // The file is read in 4096-byte chunks until fread returns 0.
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text->append(buf, n);
    }
    std::fclose(f);
    return true;
}

void set_device(const std::string& dev)
{
    std::lock_guard<std::mutex> guard(sd().lock);
    sd().device = dev;
}

void first_line(const std::string& out, const char* what)
{
    PR_NOTICE("%s: %s", what, log_esc(out.substr(0, out.find('\n')).c_str()).s);
}

} // namespace

std::string SdDeviceName(VOID_T)
{
    std::lock_guard<std::mutex> guard(sd().lock);
    return sd().device;
}

VOID_T SdSetSleep(VOID_T (*sleep_ms)(UINT_T ms))
{
    std::lock_guard<std::mutex> guard(sd().lock);
    sd().sleep_ms = sleep_ms;
}

VOID_T SdSleepMs(UINT_T ms)
{
    // The pointer is copied under the lock and called outside it, so a long pause does not hold
    // the lock.
    VOID_T (*pause)(UINT_T) = nullptr;
    {
        std::lock_guard<std::mutex> guard(sd().lock);
        pause = sd().sleep_ms;
    }
    if (pause != nullptr) {
        pause(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

INT_T ravu_ipc_sd_get_status(VOID_T)
{
    // A card whose node cannot be opened counts as absent.
    if (!node_opens(SD_DEVICE_NODE)) {
        return SD_STATUS_NOT_EXIST;
    }
    // The partition node is preferred when it exists; this choice is replaced below if the mount
    // table names a device.
    set_device(node_exists(SD_PARTITION_NODE) ? SD_PARTITION_NODE : SD_DEVICE_NODE);
    std::string mounts;
    if (!read_mounts(&mounts)) {
        // An unreadable mount table gives UNKNOWN, not ABNORMAL.
        return SD_STATUS_UNKNOWN;
    }
    std::string dev;
    const SD_MOUNT_E m = sd_mounts_find(mounts, &dev);
    // A card that is present but not mounted on the folder is ABNORMAL.
    if (m == SD_MOUNT_NONE) {
        return SD_STATUS_ABNORMAL;
    }
    // The mounted device is recorded even when its mount is BAD, so remount and format act on it.
    set_device(dev);
    if (m == SD_MOUNT_BAD) {
        return SD_STATUS_ABNORMAL;
    }
    // A mount that looks correct still needs a device node that opens.
    return node_opens(dev) ? SD_STATUS_NORMAL : SD_STATUS_ABNORMAL;
}

VOID_T ravu_ipc_sd_remount(VOID_T)
{
    // Remount happens only when the status is not NORMAL, and that status check also refreshes
    // SdDeviceName.
    if (ravu_ipc_sd_get_status() == SD_STATUS_NORMAL) {
        PR_NOTICE("sd don't need to remount!");
        return;
    }
    PR_NOTICE("remount_sd_card ..... ");
    const std::string dev = plat_device_path(SdDeviceName());
    (void)plat_shell_run({"umount", dev});
    SdSleepMs(1000);
    std::string out;
    if (plat_shell_run({"mount", "-t", "auto", dev, plat_device_path(SD_MOUNT_PATH)}, &out) < 0) {
        PR_ERR("remount_sd_card failed");
        return;
    }
    first_line(out, "remount_sd_card");
}

VOID_T ravu_ipc_sd_get_capacity(UINT_T* total, UINT_T* used, UINT_T* free_kb)
{
    if (total == nullptr || used == nullptr || free_kb == nullptr) {
        return;
    }
    struct statvfs st {
    };
    if (::statvfs(plat_device_path(SD_MOUNT_PATH).c_str(), &st) != 0) {
        PR_ERR("statfs failed!");
        *total = *used = *free_kb = 0;
        return;
    }
    // The fragment size is used when set, otherwise the block size. For 1000 blocks of 4096 bytes
    // the total is 4000 KB.
    const uint64_t bs = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    *total = static_cast<UINT_T>(static_cast<uint64_t>(st.f_blocks) * bs / 1024);
    *used = static_cast<UINT_T>(static_cast<uint64_t>(st.f_blocks - st.f_bfree) * bs / 1024);
    *free_kb = static_cast<UINT_T>(static_cast<uint64_t>(st.f_bavail) * bs / 1024);
    PR_DEBUG("sd capacity: total: %u KB, used %u KB, free %u KB", *total, *used, *free_kb);
}

CHAR_T* ravu_ipc_get_sd_mount_path(VOID_T)
{
    // A static array keeps the returned pointer valid after the call.
    static CHAR_T path[] = SD_MOUNT_PATH;
    return path;
}
