#include "app/controller/doorbell_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/controller/controller_hooks.h"
#include "app/media/video_para.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/system.h"
#include "capture/sample_comm.h"
#include "platform/device_path.h"
#include "platform/thread_name.h"

namespace
{

constexpr UINT_T kSettleMs = 1000;
constexpr UINT_T kRetryMs = 2000;

// One ring's picture is sent at a time: while the cloud does not answer,
// later rings wait behind it as one, since the snapshot file holds only the
// newest ring's picture anyway. Snapshots are taken one at a time too, with
// at most one more waiting: so a call holds at most two "doorbell_pic"
// threads, however many calls come while the cloud or the video path is slow.
struct PictureCtl {
    std::atomic<DOORBELL_WAIT_FN> wait{nullptr};
    std::atomic<INT_T> running{0};
    std::mutex queue_lock;
    bool sending = false;       // a sender thread runs
    INT_T rings_waiting = 0;    // rings come while it sent
    bool capturing = false;     // a snapshot thread runs
    bool capture_again = false; // and takes one more snapshot once done
    std::mutex snap_lock;
    std::condition_variable snap_taken; // a snapshot was taken: a sender between tries looks at once
    uint64_t snaps = 0;                 // snapshots taken, under snap_lock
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

uint64_t SnapshotsTaken()
{
    std::lock_guard<std::mutex> lock(s_pic.snap_lock);
    return s_pic.snaps;
}

// The wait between two tries ends early when a snapshot is taken after
// `seen`: the picture goes as soon as it exists, not up to a try later.
void WaitForSnapshot(UINT_T ms, uint64_t seen)
{
    if (s_pic.wait.load() != nullptr) {
        Wait(ms);
        return;
    }
    std::unique_lock<std::mutex> lock(s_pic.snap_lock);
    s_pic.snap_taken.wait_for(lock, std::chrono::milliseconds(ms), [seen] { return s_pic.snaps != seen; });
}

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// The whole file in a buffer of its own size; empty when it is larger than a
// notification takes (its first part would be a broken JPEG). A buffer of the
// largest size for every call would, once freed, raise the allocator's mmap
// threshold and stay in the thread's arena.
std::vector<CHAR_T> ReadWhole(FILE* f, const CHAR_T* name)
{
    struct stat st {
    };
    if (fstat(fileno(f), &st) != 0) {
        PR_ERR("doorbell picture %s: cannot stat it", log_esc(name).s);
        return {};
    }
    if (st.st_size > DOORBELL_PICTURE_MAX) {
        PR_ERR("doorbell picture %s refused: %lld bytes, at most %d", log_esc(name).s,
               static_cast<long long>(st.st_size), DOORBELL_PICTURE_MAX);
        return {};
    }
    std::vector<CHAR_T> buf(static_cast<size_t>(st.st_size));
    buf.resize(std::fread(buf.data(), 1, buf.size(), f));
    return buf;
}

// Removes the snapshot once read (a refused one too: the next call takes a
// new one), unless a later ring's snapshot has taken its place meanwhile.
void RemoveSnapshotRead(FILE* f)
{
    struct stat read {
    }, now{};
    const std::string path = plat_device_path(SNAP_FILE);
    if (fstat(fileno(f), &read) == 0 && stat(path.c_str(), &now) == 0 && read.st_ino == now.st_ino &&
        read.st_dev == now.st_dev) {
        unlink(path.c_str());
    }
}

// The snapshot once it exists (a whole file: the snapshot is renamed into
// place), else after the last try the logo; the logo too when the snapshot is
// refused; empty when neither can be read.
std::vector<CHAR_T> TakePicture()
{
    for (int i = 0; i < DOORBELL_PICTURE_TRIES; ++i) {
        const uint64_t seen = SnapshotsTaken(); // before the look: a snapshot after it ends the wait
        File snap(plat_fopen(SNAP_FILE, "rb"));
        if (snap != nullptr) {
            Wait(kSettleMs);
            std::vector<CHAR_T> picture = ReadWhole(snap.get(), SNAP_FILE);
            RemoveSnapshotRead(snap.get());
            if (!picture.empty()) {
                return picture;
            }
            break;
        }
        WaitForSnapshot(kRetryMs, seen);
    }
    File logo(plat_fopen(DOORBELL_LOGO_FILE, "rb"));
    if (logo == nullptr) {
        return {};
    }
    return ReadWhole(logo.get(), DOORBELL_LOGO_FILE);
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
        PR_RAW_INFO("size is %d", static_cast<int>(picture.size()));
        CtrlHookNotifyDoorBell(picture.data(), static_cast<UINT_T>(picture.size()));
    }
    PR_RAW_INFO("SendImageThread End");
    return nullptr;
}

VOID_T* threadCapturePicture(VOID_T* /*arg*/)
{
    Wait(kSettleMs);
    CapturePicture();
    {
        std::lock_guard<std::mutex> lock(s_pic.snap_lock);
        ++s_pic.snaps;
    }
    s_pic.snap_taken.notify_all();
    return nullptr;
}

VOID_T StartSendImageThread(VOID_T)
{
    {
        std::lock_guard<std::mutex> lock(s_pic.queue_lock);
        if (s_pic.sending) {
            if (s_pic.rings_waiting > 0) {
                PR_WARN(
                    "doorbell ring: %d earlier ring(s) waiting for a picture share this ring's, which goes "
                    "once the one on its way is sent",
                    s_pic.rings_waiting);
            } else {
                PR_NOTICE("doorbell ring: its picture goes once the one on its way is sent");
            }
            ++s_pic.rings_waiting;
            return;
        }
        s_pic.sending = true;
    }
    StartDetached([](VOID_T*) -> VOID_T* {
        INT_T rings = 1; // the rings this pass's picture stands for
        for (;;) {
            SendImageThread(nullptr);
            std::lock_guard<std::mutex> lock(s_pic.queue_lock);
            if (s_pic.rings_waiting > 0) {
                rings = s_pic.rings_waiting;
                s_pic.rings_waiting = 0;
            } else if (rings > 1 && access(plat_device_path(SNAP_FILE).c_str(), F_OK) == 0) {
                // The newest of the rings that shared a picture had its
                // snapshot taken only after that picture was read.
                PR_NOTICE("doorbell picture: a snapshot came after the shared one was read, it goes too");
                rings = 1;
            } else {
                s_pic.sending = false;
                return nullptr;
            }
        }
    });
}

VOID_T StartCapturePictureThread(VOID_T)
{
    {
        std::lock_guard<std::mutex> lock(s_pic.queue_lock);
        if (s_pic.capturing) {
            if (s_pic.capture_again) {
                // The waiting one is taken after this request anyway.
                PR_WARN("doorbell snapshot request dropped: one is being taken and one more waits");
            } else {
                PR_NOTICE("doorbell snapshot: one is being taken, this request's goes after it");
                s_pic.capture_again = true;
            }
            return;
        }
        s_pic.capturing = true;
    }
    StartDetached([](VOID_T*) -> VOID_T* {
        for (;;) {
            threadCapturePicture(nullptr);
            std::lock_guard<std::mutex> lock(s_pic.queue_lock);
            if (!s_pic.capture_again) {
                s_pic.capturing = false;
                return nullptr;
            }
            s_pic.capture_again = false;
        }
    });
}

INT_T DoorbellPictureThreadsRunning(VOID_T)
{
    return s_pic.running.load();
}

VOID_T DoorbellPictureSetWait(DOORBELL_WAIT_FN wait)
{
    s_pic.wait = wait;
}
