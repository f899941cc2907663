// The SD format job and the recording mode: progress on 117 in its steps,
// the recorder's write modes around it, a real mkfs.vfat on an image file
// standing for the card (judged by fsck.fat and mtools), and failed tools
// that still end the job at 100.
#include "app/dp/camera_settings.h"
#include "app/sd/sd_format.h"
#include "app/sd/sd_hooks.h"
#include "app/sd/sd_mounts.h"
#include "base/log/log.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "controller_recorder.h"
#include "device_root.h"
#include "platform/shell_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace sd_format_test
{

namespace
{

VOID_T no_wait(UINT_T) {}

std::mutex g_mu;
std::vector<std::string> g_events; // recorder calls and log lines, in order

void note(const std::string& e)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.push_back(e);
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_events;
}

void keep_log(const char* str, FILE*)
{
    note(str);
}

// The 117 values reported so far, with the recorder calls between them.
std::string progress_and_calls()
{
    std::string s;
    for (const DpReport& r : Recorder().Reports()) {
        if (r.id == 117) {
            s += r.value + " ";
        }
    }
    return s;
}

OPERATE_RET stop_all()
{
    note("stop-all after " + progress_and_calls());
    return OPRT_OK;
}

OPERATE_RET delete_all()
{
    note("delete-all after " + progress_and_calls());
    return OPRT_OK;
}

bool logged(const std::string& part)
{
    for (const std::string& e : events()) {
        if (e.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class SdFormat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plat_shell_reset();
        SdSetSleep(no_wait);
        Recorder().Install();
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_events.clear();
        }
        const SD_FORMAT_OPS_S ops = {stop_all, delete_all};
        SdFormatSetOps(&ops);
        ASSERT_EQ(SetlogFile(keep_log), OPRT_OK); // the user term sees every line
    }
    void TearDown() override
    {
        EXPECT_TRUE(ravu_test::wait_until([] { return !SdFormatRunning(); }));
        DelOutputTerm("usr_output");
        SdFormatSetOps(nullptr);
        SdSetSleep(nullptr);
        plat_shell_allow({});
        plat_shell_reset();
        Recorder().Install(false);
    }
    void RunJob()
    {
        IPC_APP_format_sd_card();
        ASSERT_TRUE(ravu_test::wait_until([] { return !SdFormatRunning(); }));
    }
    // The job's reports: 117 in its five steps, 109 once before the last.
    void ExpectReports()
    {
        std::vector<std::string> ids;
        for (const DpReport& r : Recorder().Reports()) {
            ids.push_back(std::to_string(r.id) + "=" + (r.id == 117 ? r.value : "*"));
        }
        const std::vector<std::string> expected = {"117=0", "117=10", "117=30", "117=80", "109=*", "117=100"};
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(Recorder().SdWriteModes(), (std::vector<int>{0, 2}));
        std::vector<std::string> calls;
        for (const std::string& e : events()) {
            if (e.rfind("stop-all", 0) == 0 || e.rfind("delete-all", 0) == 0) {
                calls.push_back(e);
            }
        }
        // Playbacks stop once after 10, recordings go once after 30.
        EXPECT_EQ(calls, (std::vector<std::string>{"stop-all after 0 10 ", "delete-all after 0 10 30 "}));
    }
    DeviceRoot root_;
};

TEST_F(SdFormat, ModeConfigFollowsTheSettings)
{
    EXPECT_EQ(ravu_ipc_sd_get_mode_config(), 0) << "nothing stored after boot";
    const struct {
        bool on;
        INT_T mode;
        INT_T expected;
    } rows[] = {{false, 1, 0}, {true, 0, 1}, {true, 1, 2}, {true, 2, 2}, {false, 0, 0}};
    for (const auto& r : rows) {
        IPC_APP_set_sd_record_onoff(r.on ? TRUE : FALSE);
        IPC_APP_set_sd_record_mode(r.mode);
        EXPECT_EQ(ravu_ipc_sd_get_mode_config(), r.expected) << r.on << " " << r.mode;
    }
}

// mkfs.vfat really runs on an image file standing at the card's node; the
// mount steps stay recorded. fsck.fat and mtools read the result.
TEST_F(SdFormat, JobFormatsTheCardImage)
{
    const std::string image = root_.Path(SD_DEVICE_NODE);
    {
        FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ASSERT_EQ(::truncate(image.c_str(), 16 * 1024 * 1024), 0);
    plat_shell_allow({"mkfs.vfat"});
    RunJob();
    ExpectReports();

    const std::vector<PLAT_ARGV> expected = {
        {"umount", image},
        {"mkfs.vfat", image},
        {"mount", "-t", "auto", image, root_.Path(SD_MOUNT_PATH)},
    };
    EXPECT_EQ(plat_shell_history(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(root_.Path(SD_MOUNT_PATH)));
    EXPECT_TRUE(logged("execute: mkfs.vfat " + image));

    int rc = -1;
    const std::string fsck = ravu_test::run_command("fsck.fat -n '" + image + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << fsck;
    const std::string dir =
        ravu_test::run_command("MTOOLS_SKIP_CHECK=1 mdir -i '" + image + "' :: 2>&1", &rc);
    EXPECT_EQ(rc, 0) << dir;
    EXPECT_NE(dir.find("No files"), std::string::npos) << dir;
}

TEST_F(SdFormat, FailedToolsStillEndAt100)
{
    const std::string dev = root_.Path(SD_DEVICE_NODE);
    const struct {
        const char* what;
        PLAT_ARGV argv;
        const char* output;
    } rows[] = {
        {"mkfs", {"mkfs.vfat", dev}, "mkfs.fat: unable to open card\nsecond line\n"},
        {"mount",
         {"mount", "-t", "auto", dev, root_.Path(SD_MOUNT_PATH)},
         "mount: wrong fs type\nsecond line\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        plat_shell_reset();
        Recorder().Install();
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_events.clear();
        }
        plat_shell_script(r.argv, r.output, 1);
        RunJob();
        ExpectReports();
        const std::string first = std::string(r.output).substr(0, std::string(r.output).find('\n'));
        EXPECT_TRUE(logged(first));
        EXPECT_FALSE(logged("second line"));
    }
}

} // namespace

} // namespace sd_format_test
