/*
 * Implements the ControllerBench fixture. SetUp starts the emulated video, resets the application
 * state and installs the recording hooks. StartLoop starts the simulator, the talk link and the
 * loop, then waits for the loop's first frame. StopLoop takes these down in reverse order, and
 * TearDown also undoes hooks, overlays, the video path, the emulator, the clock and the shell
 * history. Run, Barrier and Received drive the simulator and read what it logged.
 */
#include "controller_fixture.h"

#include <chrono>

#include "app/controller/app_state.h"
#include "app/controller/cloud_status.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/controller_loop.h"
#include "app/controller/doorbell_picture.h"
#include "app/controller/order_queue.h"
#include "app/media/osd_overlay.h"
#include "app/serial/serial_link.h"
#include "app/serial/server_time.h"
#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "common/wait_until.h"
#include "emulated_video.h"
#include "platform/media/mpi_emu.h"
#include "platform/shell_runner.h"
#include "platform/sys_clock.h"

void ControllerBench::SetUp()
{
    fixtures_ = StartEmulatedVideo();
    // An empty string means the emulated video did not start.
    ASSERT_NE(fixtures_, "");
    RAVU_APP_State_Reset();
    // These are the a=0 b=2 values that StartLoop expects in order 14.
    RAVU_APP_State()->ConnectType = 0;
    RAVU_APP_State()->LedStatus = 2;
    Recorder().Install();
    plat_shell_reset();
}

void ControllerBench::TearDown()
{
    // The loop is stopped first so that no loop thread is still running while hooks and state are
    // reset below.
    StopLoop();
    SetControllerHooks(nullptr);
    ControllerSetActions(nullptr);
    for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
        ClearUnlockOSD(slot);
    }
    SAMPLE_COMM_VIDEO_Stop();
    mpi_emu_reset();
    SetServerTimeSource(nullptr);
    SetMqttStatus(0);
    plat_clock_reset();
    plat_shell_reset();
    RAVU_APP_State_Reset();
}

void ControllerBench::StartLoop(const std::vector<std::string>& sim_options)
{
    sim_ = std::make_unique<DoorSimProcess>();
    ASSERT_TRUE(sim_->Start(root_.Path("/dev/ttyAMA1"), sim_options));
    ASSERT_EQ(TalkInit(), OPRT_OK);
    ASSERT_EQ(ControllerLoopStart(), OPRT_OK);
    bool scenario = false;
    // Any "--scenario" option means a scenario file drives the simulator, so no interactive expect
    // can be sent.
    for (const std::string& o : sim_options) {
        scenario = scenario || o == "--scenario";
    }
    if (!scenario) {
        const std::string r = sim_->Command("expect 14 5000 a=0 b=2");
        // rfind("OK", 0) == 0 checks that the answer starts with "OK".
        ASSERT_EQ(r.rfind("OK", 0), 0u) << r;
    } else {
        // The loop drops orders queued before its start as stale: a test's
        // first order must wait for the bridge's first frame.
        ASSERT_NE(sim_->Next("RX", 10000).find(" cmd=14 "), std::string::npos);
    }
}

void ControllerBench::StopLoop()
{
    ControllerLoopStop();
    // Picture threads must finish before their wait hook is cleared and the link closed.
    EXPECT_TRUE(ravu_test::wait_until([] { return DoorbellPictureThreadsRunning() == 0; }));
    DoorbellPictureSetWait(nullptr);
    TalkClose();
    OrderQueueRemove();
    sim_.reset();
}

void ControllerBench::Run(const std::vector<std::string>& commands)
{
    for (const std::string& c : commands) {
        const std::string r = sim_->Command(c);
        std::string lines;
        // All simulator lines are gathered only for the failure message.
        for (const std::string& l : sim_->Lines()) {
            lines += l + "\n";
        }
        ASSERT_EQ(r.rfind("OK", 0), 0u) << c << ": " << r << "\nsimulator:\n" << lines;
    }
}

void ControllerBench::Barrier()
{
    // The answer carries the query's sequence, and that is what shows every earlier frame was
    // handled.
    Run({"query", "expect 1 5000 c=seq"});
}

std::vector<std::string> ControllerBench::Received()
{
    std::vector<std::string> rx;
    for (const std::string& l : sim_->Lines()) {
        // Keeps only lines starting with "RX ", dropping the simulator's other lines.
        if (l.rfind("RX ", 0) == 0) {
            rx.push_back(l);
        }
    }
    return rx;
}
