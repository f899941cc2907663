// The upgrade as the SDK drives it: a stand-in download feeds the image in
// blocks; the marker appears only after a durable image, progress never falls
// or passes 100 on a 50 MB image, a failure leaves no image and reboots, and
// the teardown follows the emulator's call log.
#include "app/controller/app_state.h"
#include "app/controller/controller_loop.h"
#include "app/media/video_pipeline.h"
#include "app/startup/intercom_startup.h"
#include "app/system/upgrade.h"
#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"
#include "common/fileio/fio_fault.h"
#include "common/fileio/fio_power_cut.h"
#include "common/mpi_call_log.h"
#include "common/talk_audio.h"
#include "common/wait_until.h"
#include "device_core/upgrade_state.h"
#include "device_root.h"
#include "emulated_video.h"
#include "platform/media/mpi_emu.h"
#include "platform/reboot.h"
#include "platform/shell_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace upgrade_test
{

namespace
{

std::atomic<int> g_reboots{0};
std::vector<UINT_T> g_progress;

// What the stand-in download does once it has the callbacks.
std::function<OPERATE_RET(GET_FILE_DATA_CB, UPGRADE_NOTIFY_CB)> g_download;

// The offer the stand-in was started with, handed back with every block and
// the result as the SDK does.
FW_UG_S g_offer{};

OPERATE_RET start_stand_in(const FW_UG_S* fw, GET_FILE_DATA_CB block, UPGRADE_NOTIFY_CB notify, VOID_T*)
{
    g_offer = *fw;
    return g_download(block, notify);
}

OPERATE_RET record_progress(UINT_T percent)
{
    g_progress.push_back(percent);
    return OPRT_OK;
}

char pattern_byte(uint64_t i)
{
    return static_cast<char>((i * 2654435761u) >> 11);
}

std::string pattern(uint64_t from, size_t len)
{
    std::string s(len, '\0');
    for (size_t k = 0; k < len; ++k) {
        s[k] = pattern_byte(from + k);
    }
    return s;
}

// Talkback output up and bound, as start-up leaves it.
void StartTalkback()
{
    VB_CONFIG_S cfg{};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    AIO_ATTR_S attr = ravu_test::TalkAioAttr();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAdec(0, PT_LPCM), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_AoBindAdec(0, 0, 0), 0);
}

// The doors are refused from the image's first bytes until the services run again.
bool DoorsHeld()
{
    const UPGRADE_STATE_T st = upgrade_state();
    return st == UPGRADE_DOWNLOADING || st == UPGRADE_SERVICES_DOWN;
}

class Upgrade : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RAVU_APP_State_Reset();
        plat_shell_reset();
        g_reboots = 0;
        g_progress.clear();
        plat_reboot_set_catcher([] { ++g_reboots; });
        const UPGRADE_SDK_OPS_S ops = {start_stand_in, record_progress};
        UpgradeSetSdkOps(&ops);
        mpi_emu_reset();
    }
    void TearDown() override
    {
        fio_fault_clear();
        fio_power_model_stop();
        UpgradeSetSdkOps(nullptr);
        plat_reboot_set_catcher(nullptr);
        g_download = nullptr;
        mpi_emu_reset();
    }
    bool Exists(const char* device_path) const
    {
        struct stat st {
        };
        return ::stat(root_.Path(device_path).c_str(), &st) == 0;
    }
    // Feeds total bytes of the pattern in blocks, checking the marker is not
    // there yet, and ends with result.
    void FeedImage(UINT_T total, UINT_T block_len, INT_T result, UINT_T stop_after = UINT32_MAX,
                   std::function<void()> before_result = nullptr)
    {
        g_download = [=](GET_FILE_DATA_CB block, UPGRADE_NOTIFY_CB notify) {
            const FW_UG_S fw = g_offer;
            UINT_T off = 0;
            while (off < total && off < stop_after) {
                const UINT_T n = std::min(block_len, total - off);
                const std::string data = pattern(off, n);
                off += n;
                UINT_T remain = 99;
                if (block(&fw, total, off, reinterpret_cast<const BYTE_T*>(data.data()), n, &remain,
                          nullptr) != OPRT_OK) {
                    notify(&fw, -1, nullptr); // the SDK ends an aborted download with a failure
                    return OPRT_OK;
                }
                EXPECT_EQ(remain, 0u);
                EXPECT_FALSE(Exists(UPGRADE_MARKER_PATH)) << "marker before the image is whole";
            }
            if (before_result) {
                before_result();
            }
            notify(&fw, result, nullptr);
            return OPRT_OK;
        };
    }
    // Whether the image file holds exactly total bytes of the pattern.
    ::testing::AssertionResult ImageWhole(UINT_T total) const
    {
        std::ifstream in(root_.Path(UPGRADE_FILE_PATH), std::ios::binary);
        if (!in) {
            return ::testing::AssertionFailure() << "no image";
        }
        std::string buf(1 << 20, '\0');
        uint64_t off = 0;
        while (in.read(&buf[0], static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            const size_t n = static_cast<size_t>(in.gcount());
            if (buf.compare(0, n, pattern(off, n)) != 0) {
                return ::testing::AssertionFailure() << "image differs in the block at " << off;
            }
            off += n;
        }
        if (off != total) {
            return ::testing::AssertionFailure() << "image has " << off << " bytes of " << total;
        }
        return ::testing::AssertionSuccess();
    }
    FW_UG_S Offer(UINT_T size) const
    {
        FW_UG_S fw{};
        std::snprintf(fw.sw_ver, sizeof fw.sw_ver, "%s", "2.0.1");
        fw.file_size = size;
        return fw;
    }

    DeviceRoot root_;
};

// 50 MB: 100 x offset overflows 32 bits past about 43 MB.
TEST_F(Upgrade, LargeImageStoredThenMarked)
{
    constexpr UINT_T kTotal = 50u * 1024 * 1024;
    StartTalkback();
    FeedImage(kTotal, 1u << 20, 0);
    const FW_UG_S fw = Offer(kTotal);
    ASSERT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), 0);

    EXPECT_TRUE(ImageWhole(kTotal));
    EXPECT_TRUE(Exists(UPGRADE_MARKER_PATH));
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), 4);
    ASSERT_EQ(g_progress.size(), 51u);
    for (size_t i = 1; i < g_progress.size(); ++i) {
        EXPECT_GE(g_progress[i], g_progress[i - 1]) << "progress fell at report " << i;
        EXPECT_LE(g_progress[i], 100u);
    }
    EXPECT_EQ(g_progress[49], 99u);
    EXPECT_EQ(g_progress.back(), 100u);
    EXPECT_EQ(root_.Read("/proc/sys/vm/drop_caches"), "<missing>") << "the host's /proc is never written";
    const auto h = plat_shell_history();
    const PLAT_ARGV reload = {root_.Path(UPGRADE_MODULE_RELOAD), "-r", "-osmem", "40M"};
    EXPECT_NE(std::find(h.begin(), h.end(), reload), h.end());
}

// A cut while the marker is being created: whatever the medium keeps, the
// image it holds is whole.
TEST_F(Upgrade, PowerCutAtTheMarkerKeepsAWholeImage)
{
    constexpr UINT_T kTotal = 300 * 1024 + 77;
    for (UINT_T seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        RAVU_APP_State_Reset(); // a stored image holds the doors until the board restarts
        std::remove(root_.Path(UPGRADE_FILE_PATH).c_str());
        ASSERT_EQ(fio_power_model_start(root_.Path("").c_str()), 0);
        FeedImage(kTotal, 64 * 1024, 0, UINT32_MAX,
                  [] { fio_fault_set(FIO_OP_OPEN, 1, FIO_FAULT_FAIL, TRUE, EIO); });
        const FW_UG_S fw = Offer(kTotal);
        ASSERT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), 0);
        EXPECT_TRUE(fio_fault_fired());
        fio_fault_clear();
        ASSERT_GE(fio_power_cut_apply(seed), 0);
        EXPECT_TRUE(ImageWhole(kTotal));
        EXPECT_FALSE(Exists(UPGRADE_MARKER_PATH));
    }
}

// Without a way to start the stopped services again, a failure reboots.
TEST_F(Upgrade, FailureLeavesNoImageAndReboots)
{
    constexpr UINT_T kTotal = 200 * 1024;
    const struct {
        const char* what;
        INT_T result;
        UINT_T stop_after;
        bool write_fails;
        bool start_fails;
    } rows[] = {
        {"download failed halfway", -1, kTotal / 2, false, false},
        {"whole but refused (HMAC)", -1, UINT32_MAX, false, false},
        {"image write failed", 0, UINT32_MAX, true, false},
        {"download not started", 0, UINT32_MAX, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        g_reboots = 0;
        RAVU_APP_State_Reset();
        FeedImage(kTotal, 32 * 1024, r.result, r.stop_after);
        if (r.write_fails) {
            fio_fault_set(FIO_OP_WRITE, 3, FIO_FAULT_FAIL, FALSE, ENOSPC);
        }
        if (r.start_fails) {
            g_download = [](GET_FILE_DATA_CB, UPGRADE_NOTIFY_CB) { return OPRT_COM_ERROR; };
        }
        const FW_UG_S fw = Offer(kTotal);
        EXPECT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), r.start_fails ? -1 : 0);
        fio_fault_clear();
        EXPECT_FALSE(Exists(UPGRADE_FILE_PATH));
        EXPECT_FALSE(Exists(UPGRADE_MARKER_PATH));
        // A download that never started stopped nothing: nothing to reboot for.
        EXPECT_EQ(g_reboots.load(), r.start_fails ? 0 : 1);
    }
}

constexpr UINT_T kMemTotal = 40 * 1024 + 9;
std::atomic<int> g_resumes{0};
std::atomic<int> g_resume_result{0};
BYTE_T g_led_at_resume = 0;

INT_T count_resume()
{
    g_led_at_resume = RAVU_APP_State()->LedStatus.load();
    ++g_resumes;
    return g_resume_result.load();
}

// A failure starts the stopped services again instead of a reboot: the image
// is gone, the LED state is what it was before the upgrade (already when the
// services start: the serial thread's first order carries it), and the door
// commands are taken again. A resume that fails still reboots, the doors held.
TEST_F(Upgrade, FailureStartsTheServicesAgainInsteadOfRebooting)
{
    constexpr UINT_T kTotal = 100 * 1024;
    const struct {
        const char* what;
        INT_T result;
        UINT_T stop_after;
        bool start_fails;
        INT_T resume_result;
    } rows[] = {
        {"download cut halfway", -1, kTotal / 2, false, 0},
        {"whole but refused (HMAC)", -1, UINT32_MAX, false, 0},
        {"services do not come back", -1, kTotal / 2, false, -1},
        // No block ever came: nothing was stopped, nothing is started again.
        {"download not started", 0, UINT32_MAX, true, 0},
        {"the host never answered", -1, 0, false, 0},
    };
    UpgradeSetResume(count_resume);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RAVU_APP_State_Reset();
        RAVU_APP_State()->LedStatus = 2; // online
        g_reboots = 0;
        g_resumes = 0;
        g_resume_result = r.resume_result;
        FeedImage(kTotal, 16 * 1024, r.result, r.stop_after);
        if (r.start_fails) {
            g_download = [](GET_FILE_DATA_CB, UPGRADE_NOTIFY_CB) { return OPRT_COM_ERROR; };
        }
        const FW_UG_S fw = Offer(kTotal);
        EXPECT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), r.start_fails ? -1 : 0);
        EXPECT_FALSE(Exists(UPGRADE_FILE_PATH));
        EXPECT_FALSE(Exists(UPGRADE_MARKER_PATH));
        const bool stopped = r.stop_after != 0 && !r.start_fails;
        EXPECT_EQ(g_resumes.load(), stopped ? 1 : 0);
        if (!stopped) {
            EXPECT_EQ(g_reboots.load(), 0);
            EXPECT_EQ(DoorsHeld(), 0);
            EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), 2);
            continue;
        }
        EXPECT_EQ(g_led_at_resume, 2);
        const bool back = r.resume_result == 0;
        EXPECT_EQ(g_reboots.load(), back ? 0 : 1);
        EXPECT_EQ(DoorsHeld(), back ? 0 : 1);
        if (back) {
            EXPECT_EQ(RAVU_APP_State()->LedStatus.load(), 2);
        }
    }
    UpgradeSetResume(nullptr);
}

// Once the image and its marker are stored the doors stay held (the board
// flashes and restarts the device), and a second offer is refused without
// touching the stored image: it would truncate it under the marker.
TEST_F(Upgrade, StoredImageHoldsTheDoorsAndRefusesASecondOffer)
{
    constexpr UINT_T kTotal = 64 * 1024 + 3;
    UpgradeSetResume(count_resume);
    g_resumes = 0;
    FeedImage(kTotal, 16 * 1024, 0);
    const FW_UG_S fw = Offer(kTotal);
    ASSERT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), 0);
    ASSERT_TRUE(Exists(UPGRADE_MARKER_PATH));
    EXPECT_EQ(DoorsHeld(), 1);

    bool started_again = false;
    g_download = [&](GET_FILE_DATA_CB, UPGRADE_NOTIFY_CB) {
        started_again = true;
        return OPRT_OK;
    };
    EXPECT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), -1);
    EXPECT_FALSE(started_again);
    EXPECT_TRUE(ImageWhole(kTotal));
    EXPECT_TRUE(Exists(UPGRADE_MARKER_PATH));
    EXPECT_EQ(DoorsHeld(), 1);
    EXPECT_EQ(g_resumes.load(), 0);
    EXPECT_EQ(g_reboots.load(), 0);
    UpgradeSetResume(nullptr);
}

// The SDK's offer memory hears of a stored image once the image is whole and
// before the marker exists (the marker makes the board restart at once), and
// never of a failed one; each download first names the image's folder.
TEST_F(Upgrade, StoredOfferRememberedBeforeTheMarker)
{
    static std::vector<std::string> s_calls;
    static std::function<std::string()> s_state;
    s_calls.clear();
    s_state = [this] {
        return std::string(ImageWhole(kMemTotal) ? "whole" : "not whole") +
               (Exists(UPGRADE_MARKER_PATH) ? ", marked" : ", no marker");
    };
    const UPGRADE_MEMORY_OPS_S mem = {
        [](const FW_UG_S* fw) -> OPERATE_RET {
            s_calls.push_back(std::string("stored ") + fw->sw_ver + ": " + s_state());
            return OPRT_OK;
        },
        [](const CHAR_T* dir) { s_calls.push_back(std::string("dir ") + dir); }};
    UpgradeSetMemoryOps(&mem);
    const std::string dir = root_.Path("/dev");
    for (INT_T result : {-1, 0}) {
        SCOPED_TRACE(result);
        RAVU_APP_State_Reset();
        s_calls.clear();
        FeedImage(kMemTotal, 8 * 1024, result);
        const FW_UG_S fw = Offer(kMemTotal);
        ASSERT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), 0);
        std::vector<std::string> want = {"dir " + dir};
        if (result == 0) {
            want.push_back("stored 2.0.1: whole, no marker");
        }
        EXPECT_EQ(s_calls, want);
    }
    EXPECT_TRUE(Exists(UPGRADE_MARKER_PATH));
    UpgradeSetMemoryOps(nullptr);
    s_state = nullptr;
}

// The services are stopped and the doors held only once the host answered
// with the image (its first block): while the download waits for the host
// the door commands are taken, the LEDs and the media platform untouched, and
// a second offer is refused all the same.
TEST_F(Upgrade, LinkTakenOnlyWithTheFirstBlock)
{
    constexpr UINT_T kTotal = 48 * 1024;
    StartTalkback();
    mpi_emu_set_call_log(true);
    RAVU_APP_State()->LedStatus = 2;
    const PLAT_ARGV reload = {root_.Path(UPGRADE_MODULE_RELOAD), "-r", "-osmem", "40M"};
    struct Seen {
        BYTE_T hold = 9, led = 9;
        size_t exits = 0;
        bool reloaded = true;
        INT_T second = 0;
    };
    Seen before, after;
    auto look = [&](Seen* at) {
        at->hold = DoorsHeld();
        at->led = RAVU_APP_State()->LedStatus.load();
        at->exits = ravu_test::CallsNamed("HI_MPI_SYS_Exit").size();
        const auto h = plat_shell_history();
        at->reloaded = std::find(h.begin(), h.end(), reload) != h.end();
    };
    g_download = [&](GET_FILE_DATA_CB block, UPGRADE_NOTIFY_CB notify) {
        const FW_UG_S fw = g_offer;
        // The host has not answered yet.
        look(&before);
        before.second = IPC_APP_Upgrade_Inform_cb(&fw);
        const std::string data = pattern(0, kTotal);
        UINT_T remain = 0;
        EXPECT_EQ(block(&fw, kTotal, kTotal, reinterpret_cast<const BYTE_T*>(data.data()), kTotal, &remain,
                        nullptr),
                  OPRT_OK);
        look(&after);
        notify(&fw, 0, nullptr);
        return OPRT_OK;
    };
    const FW_UG_S fw = Offer(kTotal);
    const size_t exits_at_offer = ravu_test::CallsNamed("HI_MPI_SYS_Exit").size();
    ASSERT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), 0);
    EXPECT_EQ(before.hold, 0);
    EXPECT_EQ(before.led, 2);
    EXPECT_EQ(before.exits, exits_at_offer);
    EXPECT_FALSE(before.reloaded);
    EXPECT_EQ(before.second, -1) << "a second offer while the first waits for its host";
    EXPECT_EQ(after.hold, 1);
    EXPECT_EQ(after.led, 4);
    EXPECT_GT(after.exits, exits_at_offer);
    EXPECT_TRUE(after.reloaded);
    EXPECT_TRUE(ImageWhole(kTotal));
    EXPECT_TRUE(Exists(UPGRADE_MARKER_PATH));
}

// At start an image without its marker is what a power cut or a kill left
// mid-download: it is removed. With the marker it is the board's to flash.
TEST_F(Upgrade, PartialImageRemovedAtStart)
{
    const struct {
        const char* what;
        bool image, marker;
        bool image_after;
    } rows[] = {
        {"image without marker", true, false, false},
        {"image and marker", true, true, true},
        {"nothing", false, false, false},
        {"marker alone", false, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::remove(root_.Path(UPGRADE_FILE_PATH).c_str());
        std::remove(root_.Path(UPGRADE_MARKER_PATH).c_str());
        if (r.image) {
            root_.Write(UPGRADE_FILE_PATH, pattern(0, 5000));
        }
        if (r.marker) {
            root_.Write(UPGRADE_MARKER_PATH, "");
        }
        UpgradeRemovePartialImage();
        EXPECT_EQ(Exists(UPGRADE_FILE_PATH), r.image_after);
        EXPECT_EQ(Exists(UPGRADE_MARKER_PATH), r.marker);
    }
    std::remove(root_.Path(UPGRADE_FILE_PATH).c_str());
    std::remove(root_.Path(UPGRADE_MARKER_PATH).c_str());
}

// The start-up's resume in the same process: after a failed download the
// serial thread runs its passes again, the video path's stream thread takes
// frames from the encoders again, audio capture runs, and nothing reboots.
TEST_F(Upgrade, FailedDownloadBringsTheServicesBack)
{
    ASSERT_NE(StartEmulatedVideo(), "");
    SAMPLE_AUDIO_AiAenc();
    ASSERT_EQ(ControllerLoopStart(), OPRT_OK);
    ASSERT_TRUE(ravu_test::wait_until([] { return ControllerLoopRunning() == TRUE; }));
    mpi_emu_set_call_log(true);
    UpgradeSetResume(IntercomServicesResume);

    FeedImage(64 * 1024, 16 * 1024, -1, 32 * 1024);
    const FW_UG_S fw = Offer(64 * 1024);
    ASSERT_EQ(IPC_APP_Upgrade_Inform_cb(&fw), 0);
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_EQ(DoorsHeld(), 0);
    EXPECT_FALSE(Exists(UPGRADE_FILE_PATH));
    const size_t exits = ravu_test::CallsNamed("HI_MPI_SYS_Exit").size();
    EXPECT_GE(exits, 1u) << "the upgrade did not stop the media platform";
    EXPECT_TRUE(ravu_test::wait_until([] { return ControllerLoopRunning() == TRUE; }))
        << "no serial thread after the failed download";
    // A viewer watching: the capture rests while nobody takes frames.
    AppState().VideoEnable = 1;
    SAMPLE_COMM_WakeCapture();
    const size_t fetched = ravu_test::CallsNamed("HI_MPI_VENC_GetStream").size();
    EXPECT_TRUE(ravu_test::wait_until([&] {
        return ravu_test::CallsNamed("HI_MPI_VENC_GetStream").size() > fetched + 10;
    })) << "no frames from the encoders after the failed download";
    AppState().VideoEnable = 0;
    EXPECT_EQ(SAMPLE_COMM_AUDIO_TrdAiRunning(0, 0), HI_TRUE);

    UpgradeSetResume(nullptr);
    ControllerLoopStop();
    Video_UnInit();
    SAMPLE_COMM_AUDIO_DestoryAllTrd();
}

// The teardown calls among the log's, in order.
std::vector<std::string> TeardownCalls()
{
    std::vector<std::string> out;
    for (const auto& c : ravu_test::ReadCallLog()) {
        if (c.call == "HI_MPI_SYS_UnBind" || c.call == "HI_MPI_AO_DisableChn" ||
            c.call == "HI_MPI_AO_Disable" || c.call == "HI_MPI_ADEC_DestroyChn" ||
            c.call == "HI_MPI_SYS_Exit") {
            out.push_back(c.call + (c.ret == 0 ? "" : " failed"));
        }
    }
    return out;
}

TEST_F(Upgrade, TeardownOrderAndStopAtTheUnbind)
{
    StartTalkback();
    mpi_emu_set_call_log(true);
    const size_t before = ravu_test::ReadCallLog().size();
    ASSERT_EQ(HisiUninit(), 0);
    std::vector<std::string> calls = TeardownCalls();
    const std::vector<std::string> expected = {"HI_MPI_SYS_UnBind", "HI_MPI_AO_DisableChn",
                                               "HI_MPI_AO_Disable", "HI_MPI_ADEC_DestroyChn",
                                               "HI_MPI_SYS_Exit"};
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()), expected);
    EXPECT_GT(ravu_test::ReadCallLog().size(), before);
    const PLAT_ARGV reload = {root_.Path(UPGRADE_MODULE_RELOAD), "-r", "-osmem", "40M"};
    EXPECT_EQ(plat_shell_history().back(), reload);

    // Again with the unbind refused: nothing after it runs.
    const auto unbinds_before_ours = std::count(calls.begin(), calls.end() - 5, "HI_MPI_SYS_UnBind");
    mpi_emu_reset();
    plat_shell_reset();
    StartTalkback();
    mpi_emu_fail_call("HI_MPI_SYS_UnBind", static_cast<unsigned>(unbinds_before_ours) + 1, -1);
    EXPECT_EQ(HisiUninit(), -1);
    calls = TeardownCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "HI_MPI_SYS_UnBind failed");
    EXPECT_TRUE(plat_shell_history().empty());
}

} // namespace

} // namespace upgrade_test
