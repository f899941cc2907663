/*
 * Formats the SD card on a detached worker thread and answers the recorder's question about the
 * wanted write mode. IPC_APP_format_sd_card starts format_job only when the atomic running flag
 * was clear, and the job clears the flag at its very end. The job copies the ops table installed
 * by SdFormatSetOps under the lock. It then reports progress while it switches recording off,
 * stops playbacks, deletes recordings and runs ravu_ipc_sd_format, and finally switches continuous
 * recording back on. ravu_ipc_sd_format works on the device that the last SD status check
 * recorded.
 */
#include "app/sd/sd_format.h"

// The recorder's types first: its status enumeration shares names with the
// SD hooks' status values.
#include "media/stream_storage/ss_types.h"

#include "app/controller/controller_hooks.h"
#include "app/dp/camera_settings.h"
#include "app/dp/dp_handlers.h"
#include "app/sd/sd_hooks.h"
#include "app/sd/sd_mounts.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"
#include "platform/thread_name.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace
{

struct SdFormat {
    std::mutex lock;
    SD_FORMAT_OPS_S ops{};
    std::atomic<bool> running{false};
};

SdFormat& fmt()
{
    // The static is built on first use and shared by the format command, the job and
    // SdFormatSetOps.
    static SdFormat f;
    return f;
}

// Runs one step; its first output line (or the failure) goes to the log.
void step(const PLAT_ARGV& argv)
{
    PR_NOTICE("execute: %s", plat_shell_text(argv).c_str());
    std::string out;
    const int rc = plat_shell_run(argv, &out);
    // A negative rc means the command could not be run, and a nonzero rc means it exited with an
    // error. Both are only logged, so the format goes on to its next step.
    if (rc < 0) {
        PR_ERR("format_sd_card failed");
        return;
    }
    if (rc != 0) {
        PR_ERR("%s exited with %d", argv[0].c_str(), rc);
    }
    if (!out.empty()) {
        // Only the first output line is logged, escaped by log_esc.
        PR_NOTICE("%s", log_esc(out.substr(0, out.find('\n')).c_str()).s);
    }
}

void call(OPERATE_RET (*fn)(VOID_T), const char* name)
{
    if (fn == nullptr) {
        PR_ERR("%s not wired", name);
        return;
    }
    const OPERATE_RET rc = fn();
    if (rc != OPRT_OK) {
        PR_ERR("%s: %d", name, rc);
    }
}

void progress(INT_T percent)
{
    IPC_APP_report_sd_format_status(percent);
}

void format_job()
{
    plat_thread_name("sd_format");
    SD_FORMAT_OPS_S ops;
    {
        std::lock_guard<std::mutex> guard(fmt().lock);
        // The table is copied under the lock, so a SdFormatSetOps call during the job cannot
        // change the entries partway through.
        ops = fmt().ops;
    }
    progress(0);
    SdSleepMs(1000);
    progress(10);
    (void)CtrlHookSdSetWriteMode(SS_WRITE_MODE_NONE);
    call(ops.pb_stop_all, "pb_stop_all");
    SdSleepMs(1000);
    progress(30);
    call(ops.delete_all, "delete_all");
    SdSleepMs(1000);
    ravu_ipc_sd_format();
    progress(80);
    (void)CtrlHookSdSetWriteMode(SS_WRITE_MODE_ALL);
    SdSleepMs(1000);
    IPC_APP_report_sd_storage();
    progress(100);
    // The flag is cleared only after the 100 report, so a format command during the job returns
    // early.
    fmt().running = false;
}

} // namespace

INT_T ravu_ipc_sd_get_mode_config(VOID_T)
{
    if (!IPC_APP_get_sd_record_onoff()) {
        return SS_WRITE_MODE_NONE;
    }
    // Any nonzero stored mode gives SS_WRITE_MODE_ALL.
    return IPC_APP_get_sd_record_mode() != 0 ? SS_WRITE_MODE_ALL : SS_WRITE_MODE_EVENT;
}

VOID_T ravu_ipc_sd_format(VOID_T)
{
    PR_NOTICE("sd format begin");
    const std::string dev = plat_device_path(SdDeviceName());
    const std::string mnt = plat_device_path(SD_MOUNT_PATH);
    step({"umount", dev});
    step({"mkfs.vfat", dev});
    // A failure to make the folder is logged, and the mount is still tried.
    if (plat_mkdirs(SD_MOUNT_PATH) != 0) {
        PR_ERR("cannot make %s", SD_MOUNT_PATH);
    }
    step({"mount", "-t", "auto", dev, mnt});
    PR_NOTICE("sd format end");
}

VOID_T IPC_APP_format_sd_card(VOID_T)
{
    PR_RAW_NOTICE("start to format sd_card");
    // exchange returns the previous value, so only the caller that finds it false starts a job.
    if (fmt().running.exchange(true)) {
        PR_NOTICE("sd format already running");
        return;
    }
    std::thread(format_job).detach();
}

VOID_T SdFormatSetOps(const SD_FORMAT_OPS_S* ops)
{
    std::lock_guard<std::mutex> guard(fmt().lock);
    // NULL installs a zeroed table, so both entries become null and call() logs them as not wired.
    fmt().ops = ops != nullptr ? *ops : SD_FORMAT_OPS_S{};
}

BOOL_T SdFormatRunning(VOID_T)
{
    return fmt().running.load() ? TRUE : FALSE;
}
