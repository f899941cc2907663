#include "app/system/upgrade.h"

#include "app/controller/app_state.h"
#include "app/controller/controller_loop.h"
#include "app/media/video_pipeline.h"
#include "app/system/peripheral.h"
#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/util/download_percent.h"
#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"
#include "device_core/upgrade_state.h"
#include "platform/device_path.h"
#include "platform/reboot.h"
#include "platform/shell_runner.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace
{

constexpr BYTE_T kLedUpgrade = 4;

struct UpgradeCtl {
    std::mutex lock;
    FILE* image = nullptr;
    UPGRADE_SDK_OPS_S sdk{};
    UPGRADE_MEMORY_OPS_S memory{};
    UPGRADE_RESUME_FN resume = nullptr;
    BYTE_T led_before = 0;   // LedStatus before the upgrade set 4
    bool under_way = false;  // one upgrade at a time, until it fails or the board restarts
    bool link_taken = false; // the services are stopped for this download
    // Read by anyone (UpgradeGetFailures).
    std::atomic<UINT_T> nothing_stopped{0}, resumed{0}, rebooted{0};
};

UpgradeCtl& ug()
{
    static UpgradeCtl c;
    return c;
}

OPERATE_RET report_progress(UINT_T percent)
{
    OPERATE_RET (*fn)(UINT_T) = nullptr;
    {
        std::lock_guard<std::mutex> guard(ug().lock);
        fn = ug().sdk.progress;
    }
    return fn != nullptr ? fn(percent) : OPRT_COM_ERROR;
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The cached pages are dropped so the download has the memory (on the host
// this lands in the device root, never in the host's /proc).
void drop_caches()
{
    FILE* f = plat_fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) {
        PR_DEBUG("drop_caches not written");
        return;
    }
    std::fputs("1\n", f);
    std::fclose(f);
}

// The image is removed. The link, the media and audio were stopped for the
// download: they are started again where start-up installed how, and the
// door commands are taken again; only when that fails (or nothing is
// installed) does a reboot bring the device back.
void give_up(const char* why)
{
    (void)fio_remove(plat_device_path(UPGRADE_FILE_PATH).c_str());
    UPGRADE_RESUME_FN resume = nullptr;
    BYTE_T led = 0;
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(ug().lock);
        resume = ug().resume;
        led = ug().led_before;
        taken = ug().link_taken;
        ug().link_taken = false;
        ug().under_way = false;
    }
    if (!taken) {
        // The host never answered with the image: nothing was stopped.
        ++ug().nothing_stopped;
        PR_ERR("upgrade failed: %s, nothing was stopped", why);
        return;
    }
    if (resume != nullptr) {
        // Before the serial thread starts: its first order carries the LED state.
        RAVU_APP_State()->LedStatus = led;
        if (resume() == 0) {
            upgrade_state_clear();
            ++ug().resumed;
            PR_ERR("upgrade failed: %s, services started again", why);
            return;
        }
    }
    ++ug().rebooted;
    PR_ERR("upgrade failed: %s, rebooting", why);
    plat_reboot();
}

} // namespace

VOID_T UpgradeGetFailures(UPGRADE_FAILURES_S* out)
{
    out->nothing_stopped = ug().nothing_stopped.load();
    out->resumed = ug().resumed.load();
    out->rebooted = ug().rebooted.load();
}

namespace
{

FILE* take_image()
{
    std::lock_guard<std::mutex> guard(ug().lock);
    FILE* f = ug().image;
    ug().image = nullptr;
    return f;
}

// The host answered with the offered size and its first bytes are here:
// only now are the door commands refused and the link, the media and audio
// stopped, so a host that never answers (or answers wrong) leaves the doors
// usable for as long as the download waits on it.
void take_link(const FW_UG_S* fw)
{
    {
        std::lock_guard<std::mutex> guard(ug().lock);
        if (ug().link_taken) {
            return;
        }
        ug().link_taken = true;
        ug().led_before = RAVU_APP_State()->LedStatus.load();
    }
    upgrade_state_image_arriving();
    PR_NOTICE("upgrade to %s: the host answered, services stopped for the image",
              log_esc(fw != nullptr ? fw->sw_ver : "").s);
    for (INT_T led = 0; led < 3; ++led) {
        Per_CtrLed(led, 0);
    }
    RAVU_APP_State()->LedStatus = kLedUpgrade;
    (void)HisiUninit();
    drop_caches();
}

OPERATE_RET on_block(const FW_UG_S* fw, UINT_T total_len, UINT_T offset, const BYTE_T* data, UINT_T len,
                     UINT_T* remain_len, VOID_T* /*pri_data*/)
{
    take_link(fw);
    (void)report_progress(download_percent(offset, total_len));
    if (remain_len != nullptr) {
        *remain_len = 0;
    }
    std::lock_guard<std::mutex> guard(ug().lock);
    if (ug().image == nullptr || (len != 0 && data == nullptr)) {
        return OPRT_COM_ERROR;
    }
    if (fio_write(ug().image, data, len) != len) {
        PR_ERR("upgrade image write failed at %u", offset);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// The image must be durable (data and its directory entry) before the marker
// exists: the marker makes the system flash whatever the file holds.
bool commit_image(FILE* f)
{
    const std::string image = plat_device_path(UPGRADE_FILE_PATH);
    const bool synced = fio_fsync(f) == 0;
    const bool closed = fio_close(f) == 0;
    return synced && closed && fio_fsync_dir(folder_of(image).c_str()) == 0;
}

bool create_marker()
{
    const std::string marker = plat_device_path(UPGRADE_MARKER_PATH);
    FILE* m = fio_open(marker.c_str(), "wb", nullptr);
    if (m == nullptr) {
        return false;
    }
    const bool synced = fio_fsync(m) == 0;
    return fio_close(m) == 0 && synced && fio_fsync_dir(folder_of(marker).c_str()) == 0;
}

VOID_T on_result(const FW_UG_S* fw, INT_T download_result, VOID_T* /*pri_data*/)
{
    FILE* f = take_image();
    if (download_result != 0) {
        if (f != nullptr) {
            (void)fio_close(f);
        }
        PR_ERR("upgrade download result %d", download_result);
        give_up("download");
        return;
    }
    if (f == nullptr || !commit_image(f)) {
        give_up("image not durable");
        return;
    }
    (void)report_progress(100);
    // Remembered before the marker exists: the marker makes the board flash
    // and restart at once, and a restart that still runs this version must
    // not take the same offer again.
    OPERATE_RET (*stored)(const FW_UG_S*) = nullptr;
    {
        std::lock_guard<std::mutex> guard(ug().lock);
        stored = ug().memory.offer_stored;
    }
    if (fw != nullptr && stored != nullptr && stored(fw) != OPRT_OK) {
        PR_ERR("upgrade offer %s not remembered as stored", log_esc(fw->sw_ver).s);
    }
    if (!create_marker()) {
        (void)fio_remove(plat_device_path(UPGRADE_MARKER_PATH).c_str());
        give_up("marker");
        return;
    }
    {
        // From here the marker refuses further offers until the board flashes.
        std::lock_guard<std::mutex> guard(ug().lock);
        ug().under_way = false;
    }
    PR_NOTICE("upgrade image stored, marker %s created", UPGRADE_MARKER_PATH);
}

bool marker_exists()
{
    struct stat st {
    };
    return ::stat(plat_device_path(UPGRADE_MARKER_PATH).c_str(), &st) == 0;
}

} // namespace

VOID_T UpgradeRemovePartialImage(VOID_T)
{
    if (marker_exists()) {
        return;
    }
    const std::string image = plat_device_path(UPGRADE_FILE_PATH);
    struct stat st {
    };
    if (::stat(image.c_str(), &st) != 0) {
        return;
    }
    if (fio_remove(image.c_str()) != 0) {
        PR_ERR("partial upgrade image %s not removed", UPGRADE_FILE_PATH);
        return;
    }
    PR_NOTICE("partial upgrade image removed: %lld bytes", static_cast<long long>(st.st_size));
}

VOID_T UpgradeSetSdkOps(const UPGRADE_SDK_OPS_S* ops)
{
    std::lock_guard<std::mutex> guard(ug().lock);
    ug().sdk = ops != nullptr ? *ops : UPGRADE_SDK_OPS_S{};
}

VOID_T UpgradeSetMemoryOps(const UPGRADE_MEMORY_OPS_S* ops)
{
    std::lock_guard<std::mutex> guard(ug().lock);
    ug().memory = ops != nullptr ? *ops : UPGRADE_MEMORY_OPS_S{};
}

VOID_T UpgradeSetResume(UPGRADE_RESUME_FN fn)
{
    std::lock_guard<std::mutex> guard(ug().lock);
    ug().resume = fn;
}

INT_T HisiUninit(VOID_T)
{
    ControllerLoopStop();
    PR_NOTICE("stop talk thread");
    Video_UnInit();
    const HI_S32 unbind = SAMPLE_COMM_AUDIO_AoUnbindAdec(0, 0, 0);
    if (unbind != HI_SUCCESS) {
        PrintLogRaw("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<unsigned>(unbind), __FUNCTION__, __LINE__);
        return -1;
    }
    HI_S32 ret = SAMPLE_COMM_AUDIO_DestoryTrdAencAdec(0);
    if (ret != HI_SUCCESS) {
        PrintLogRaw("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<unsigned>(ret), __FUNCTION__, __LINE__);
    }
    ret = SAMPLE_COMM_AUDIO_StopAo(0, 1, HI_FALSE);
    if (ret != HI_SUCCESS) {
        PrintLogRaw("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<unsigned>(ret), __FUNCTION__, __LINE__);
    }
    ret = SAMPLE_COMM_AUDIO_StopAdec(0);
    if (ret != HI_SUCCESS) {
        PrintLogRaw("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<unsigned>(ret), __FUNCTION__, __LINE__);
    }
    SAMPLE_COMM_SYS_Exit();
    (void)plat_shell_run({plat_device_path(UPGRADE_MODULE_RELOAD), "-r", "-osmem", "40M"});
    return 0;
}

INT_T IPC_APP_Upgrade_Inform_cb(const FW_UG_S* fw)
{
    if (fw == nullptr) {
        return -1;
    }
    // One upgrade at a time: a second offer while one downloads (or after its
    // image is stored) would truncate the image the first one writes.
    {
        std::lock_guard<std::mutex> guard(ug().lock);
        if (ug().under_way || marker_exists()) {
            PR_ERR("upgrade to %s refused: an upgrade is under way", log_esc(fw->sw_ver).s);
            return -1;
        }
        ug().under_way = true;
        ug().link_taken = false;
    }
    PR_NOTICE("upgrade to %s, %u bytes", log_esc(fw->sw_ver).s, fw->file_size);

    const std::string image = plat_device_path(UPGRADE_FILE_PATH);
    FILE* f = fio_open(image.c_str(), "wb+", nullptr);
    if (f == nullptr) {
        give_up("image file");
        return -1;
    }
    OPERATE_RET (*start)(const FW_UG_S*, GET_FILE_DATA_CB, UPGRADE_NOTIFY_CB, VOID_T*) = nullptr;
    VOID_T (*image_dir)(const CHAR_T*) = nullptr;
    {
        std::lock_guard<std::mutex> guard(ug().lock);
        if (ug().image != nullptr) {
            (void)fio_close(ug().image); // a download that never ended
        }
        ug().image = f;
        start = ug().sdk.start;
        image_dir = ug().memory.image_dir;
    }
    // The download checks this folder's room for the offered size first.
    if (image_dir != nullptr) {
        image_dir(folder_of(image).c_str());
    }
    if (start == nullptr) {
        PR_ERR("upgrade start not wired");
    }
    const OPERATE_RET rc = start != nullptr ? start(fw, on_block, on_result, nullptr) : OPRT_COM_ERROR;
    if (rc != OPRT_OK) {
        PR_ERR("upgrade download not started: %d", rc);
        FILE* left = take_image();
        if (left != nullptr) {
            (void)fio_close(left);
        }
        give_up("download start");
        return -1;
    }
    return 0;
}
