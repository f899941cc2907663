// The real program's main, linked with the SDK stand-in and the media
// emulator (app_main_double), run as a process on a device root of its own:
// it comes up, keeps running when SIGPIPE arrives, and a SIGTERM (or SIGINT
// and SIGTERM back to back) ends it once, with status 0 and one plain exit
// line naming a signal sent (a clean stop is no abnormal exit), after the
// encoder stream thread has stopped. Every line the program writes, its
// start's and its stop's, is a record's line of the one form.
#include "app/controller/app_signals.h"
#include "common/file_util.h"
#include "common/log_lines.h"
#include "common/media_fixtures.h"
#include "common/mpi_call_log.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device_root.h"
#include "doorsim_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr const char* kUuid = "uuid5e6f7a8b9c0d";
constexpr const char* kAuthKey = "AkSecret0123456789abcdefABCDEF99";

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The media files, no wait for the wired link, and the identity.
void PrepareRoot(DeviceRoot& root)
{
    const std::string fx = ravu_test::make_media_fixtures(
        "app-media-fixtures", {"1280x720.h264", "640x360.h264", "1280x720.jpg", "8000_mono.pcm"});
    std::filesystem::create_directories(root.Path("/res"));
    std::filesystem::create_directory_symlink(fx, root.Path("/res/emu"));
    root.Write("/etc/ravu_settings.conf", "intercom.link_wait_ms=0\n");
    root.Write("/DeviceInfo/device.conf",
               std::string("[Ravu]\nUUID=") + kUuid + "\nAUTHKEY=" + kAuthKey + "\n");
}

TEST(IntercomProcess, SignalsEndItOnceAfterTheStreamThread)
{
    // Signals sent back to back may reach two threads at once: the line names
    // one of them.
    const std::vector<std::pair<std::vector<int>, std::vector<std::string>>> cases = {
        {{SIGTERM}, {"program exit on SIGTERM"}},
        {{SIGINT, SIGTERM}, {"program exit on SIGINT", "program exit on SIGTERM"}}};
    for (const auto& [signals, exit_lines] : cases) {
        SCOPED_TRACE(signals.size());
        DeviceRoot root;
        ASSERT_NO_FATAL_FAILURE(PrepareRoot(root));
        const std::string out = root.Path("/out.txt");
        const std::string journal = root.Path("/sdk_journal.txt");
        ravu_test::Child child(ravu_test::program_argv(RAVU_APP_MAIN_DOUBLE, {},
                                                       {"/usr/bin/env", "RAVU_SDK_DOUBLE_LOG=" + journal,
                                                        "RAVU_SDK_DOUBLE_STATUS=12,7"}),
                               out);
        ASSERT_TRUE(ravu_test::wait_until([&] {
            return ravu_test::read_file(out).find("] intercom ready\r\n") != std::string::npos;
        })) << ravu_test::read_file(out);
        // Streaming: the encoders deliver to the stream thread.
        const std::string call_log = root.Path(MPI_EMU_CALL_LOG);
        ASSERT_TRUE(ravu_test::wait_until([&] {
            return ravu_test::read_file(call_log).find("HI_MPI_VENC_GetStream") != std::string::npos;
        }));
        child.signal(SIGPIPE); // ignored: a closed peer socket must not end the device
        for (const int sig : signals) {
            child.signal(sig);
        }
        EXPECT_EQ(0, child.wait());

        const std::string text = ravu_test::read_file(out);
        EXPECT_EQ(1u, Count(text, "program exit")) << text;
        size_t named = 0;
        for (const std::string& line : exit_lines) {
            named += ravu_test::log_has_line(text, line, "Notice") ? 1 : 0;
        }
        EXPECT_EQ(1u, named) << text;
        EXPECT_EQ(0u, Count(text, "abnormal")) << text;
        EXPECT_TRUE(ravu_test::log_has_line(text, std::string("UUID is ") + kUuid)) << text;
        EXPECT_EQ(std::string::npos, text.find(kAuthKey));
        EXPECT_TRUE(ravu_test::log_has_line(text, "AUTHKEY is ******")) << text;
        EXPECT_TRUE(ravu_test::log_has_line(text, "intercom ready", "Notice")) << text;
        EXPECT_EQ("", ravu_test::log_lines_problem(text)) << text;

        // The stream thread's last call comes before the teardown's exit of
        // the media platform (the first one after the encoders were started).
        const std::vector<ravu_test::LoggedCall> calls = ravu_test::ReadCallLog();
        size_t last_stream = 0;
        size_t started = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].call == "HI_MPI_VENC_GetStream" || calls[i].call == "HI_MPI_VENC_ReleaseStream") {
                last_stream = i;
            }
            if (calls[i].call == "HI_MPI_VENC_StartRecvFrame") {
                started = i;
            }
        }
        size_t sys_exit = calls.size();
        for (size_t i = started; i < calls.size(); ++i) {
            if (calls[i].call == "HI_MPI_SYS_Exit") {
                sys_exit = i;
                break;
            }
        }
        ASSERT_LT(sys_exit, calls.size());
        EXPECT_LT(last_stream, sys_exit);

        // The transfer module goes before the engine it runs on, each once.
        const std::vector<std::string> sdk = Lines(ravu_test::read_file(journal));
        const auto quit = std::find(sdk.begin(), sdk.end(), "tranfser_quit");
        const auto deinit = std::find(sdk.begin(), sdk.end(), "rtc_deinit");
        ASSERT_NE(sdk.end(), quit);
        ASSERT_NE(sdk.end(), deinit);
        EXPECT_LT(quit, deinit);
        EXPECT_EQ(1, std::count(sdk.begin(), sdk.end(), "tranfser_quit"));
    }
}

// At start the controller gets the time frame once: the clock sync sends it,
// and nothing else in the start-up sends it again.
TEST(IntercomProcess, TheTimeFrameGoesOutOnceAtStart)
{
    DeviceRoot root;
    ASSERT_NO_FATAL_FAILURE(PrepareRoot(root));
    DoorSimProcess sim;
    ASSERT_TRUE(sim.Start(root.Path("/dev/ttyAMA1")));
    const std::string out = root.Path("/out.txt");
    ravu_test::Child child(
        ravu_test::program_argv(RAVU_APP_MAIN_DOUBLE, {}, {"/usr/bin/env", "RAVU_SDK_DOUBLE_STATUS=12,7"}),
        out);
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return ravu_test::read_file(out).find("] intercom ready\r\n") != std::string::npos; },
        std::chrono::seconds(60)))
        << ravu_test::read_file(out);
    // Every frame the start-up sent is read once a query is answered.
    const std::string query = sim.Command("query");
    ASSERT_EQ(query.rfind("OK", 0), 0u) << query;
    const std::string answer = sim.Command("expect 1 60000 c=seq");
    ASSERT_EQ(answer.rfind("OK", 0), 0u) << answer;
    size_t time_frames = 0;
    std::string rx;
    for (const std::string& l : sim.Lines()) {
        if (l.rfind("RX ", 0) == 0) {
            rx += l + "\n";
            time_frames += l.find(" cmd=27 ") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(1u, time_frames) << rx;
    child.signal(SIGTERM);
    EXPECT_EQ(0, child.wait());
}

} // namespace
