#include "app/controller/doorbell_picture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/controller/controller_hooks.h"
#include "app/media/video_para.h"
#include "base/log/log.h"
#include "base/sys/system.h"
#include "capture/sample_comm.h"
#include "platform/device_path.h"
#include "platform/thread_name.h"

namespace
{

constexpr UINT_T kSettleMs = 1000;
constexpr UINT_T kRetryMs = 2000;

struct PictureCtl {
    std::atomic<DOORBELL_WAIT_FN> wait{nullptr};
    std::atomic<INT_T> running{0};
};
PictureCtl s_pic;

void Wait(UINT_T ms)
{
    const DOORBELL_WAIT_FN fn = s_pic.wait.load();
    if (fn != nullptr) {
        fn(ms);
    } else {
        SystemSleep(ms);
    }
}

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

std::vector<CHAR_T> ReadUpTo(FILE* f)
{
    std::vector<CHAR_T> buf(DOORBELL_PICTURE_MAX);
    buf.resize(std::fread(buf.data(), 1, buf.size(), f));
    return buf;
}

// The snapshot once it exists (a whole file: the snapshot is renamed into
// place), else after the last try the logo; empty when neither can be read.
std::vector<CHAR_T> TakePicture()
{
    for (int i = 0; i < DOORBELL_PICTURE_TRIES; ++i) {
        File snap(plat_fopen(SNAP_FILE, "rb"));
        if (snap != nullptr) {
            Wait(kSettleMs);
            return ReadUpTo(snap.get());
        }
        Wait(kRetryMs);
    }
    File logo(plat_fopen(DOORBELL_LOGO_FILE, "rb"));
    if (logo == nullptr) {
        return {};
    }
    return ReadUpTo(logo.get());
}

template <class Body> void StartDetached(Body body)
{
    ++s_pic.running;
    std::thread([body]() {
        plat_thread_name("doorbell_pic");
        body(nullptr);
        --s_pic.running;
    }).detach();
}

} // namespace

VOID_T* SendImageThread(VOID_T* /*arg*/)
{
    const std::vector<CHAR_T> picture = TakePicture();
    if (picture.empty()) {
        // The phone still learns of the ring from the doorbell data point.
        PR_ERR("no doorbell picture: neither %s nor %s readable", SNAP_FILE, DOORBELL_LOGO_FILE);
    } else {
        PrintLogRaw("\n\n size is %d\n\n", static_cast<int>(picture.size()));
        CtrlHookNotifyDoorBell(picture.data(), static_cast<UINT_T>(picture.size()));
        unlink(plat_device_path(SNAP_FILE).c_str());
    }
    PrintLogRaw("SendImageThread End\n");
    return nullptr;
}

VOID_T* threadCapturePicture(VOID_T* /*arg*/)
{
    Wait(kSettleMs);
    CapturePicture();
    return nullptr;
}

VOID_T StartSendImageThread(VOID_T)
{
    StartDetached(SendImageThread);
}

VOID_T StartCapturePictureThread(VOID_T)
{
    StartDetached(threadCapturePicture);
}

INT_T DoorbellPictureThreadsRunning(VOID_T)
{
    return s_pic.running.load();
}

VOID_T DoorbellPictureSetWait(DOORBELL_WAIT_FN wait)
{
    s_pic.wait = wait;
}
