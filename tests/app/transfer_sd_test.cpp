// Phone requests for the card's recordings, handed to the real SD-card service
// over a card tree written by the independent slice writer: month and day
// queries copied into the module's list, playback frames handed back with the
// media description's codecs, a playback that ends or fails ending the phone's
// playback, a download handed over; the start of the transfer module itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/media/media_handoff.h"
#include "app/media/transfer_events.h"
#include "app/media/transfer_link.h"
#include "app/sd/sd_mounts.h"
#include "base/time/uni_time.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "controller_fixture.h"
#include "device_root.h"
#include "media/hooks/media_session_hooks.h"
#include "media/stream_storage/stream_storage.h"

namespace
{

// The start time of every event written to the card; timestamps below are offsets from it.
constexpr UINT_T kT0 = 1700000000; // 2023-11-14 22:13:20 UTC

// What the transfer module was handed.
struct Session {
    // One lock guards every field, because the SD service's playback threads call the recording
    // hooks while the test thread reads the results.
    std::mutex lock;
    std::vector<int> finished;
    std::vector<TRANSFER_VIDEO_FRAME_S> video; // buffers not kept
    std::vector<TRANSFER_AUDIO_FRAME_S> audio;
    std::vector<std::pair<UINT_T, UINT_T>> dl_status; // client, percent
    size_t dl_bytes = 0;
    std::vector<RAVU_IPC_TRANSFER_VAR_S> inits;
    OPERATE_RET init_rc = OPRT_OK;
    // Entry is the playback index, or download index + 100, and status is the service status, or
    // -1 for a stop.
    std::vector<std::pair<int, int>> statuses; // pb or dl entry, status
    // Sets init_rc back to OPRT_OK, so a failing start set by one test does not carry into the
    // next.
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        finished.clear();
        video.clear();
        audio.clear();
        dl_status.clear();
        dl_bytes = 0;
        inits.clear();
        init_rc = OPRT_OK;
        statuses.clear();
    }
    // Runs f on the session under the lock and returns what f returns. The hooks use it to record
    // a call and return their result as one step.
    template <class F> auto with(F f)
    {
        std::lock_guard<std::mutex> g(lock);
        return f(*this);
    }
};
Session g_session;

INT_T rec_finish(INT_T client)
{
    return g_session.with([&](Session& s) {
        s.finished.push_back(client);
        return 0;
    });
}
INT_T rec_video(INT_T, TRANSFER_VIDEO_FRAME_S* f)
{
    return g_session.with([&](Session& s) {
        s.video.push_back(*f);
        return 0;
    });
}
INT_T rec_audio(INT_T, TRANSFER_AUDIO_FRAME_S* f)
{
    return g_session.with([&](Session& s) {
        s.audio.push_back(*f);
        return 0;
    });
}
OPERATE_RET rec_init(const RAVU_IPC_TRANSFER_VAR_S* var)
{
    return g_session.with([&](Session& s) {
        s.inits.push_back(*var);
        // Returns whatever init_rc holds at the moment of the call, so a test can make a start
        // fail and then succeed.
        return s.init_rc;
    });
}

VOID_T fast_sleep(UINT_T ms)
{
    // Installed as the service's sleep hook, so a wait of 1000 ms or more takes 5 ms and any
    // shorter wait 100 µs; playback runs far faster than real time.
    std::this_thread::sleep_for(std::chrono::microseconds(ms >= 1000 ? 5000 : 100));
}

// The start and playback-output hooks record into g_session. The query, playback and download
// hooks are the real SD-card service's own functions.
TRANSFER_LINK_S RealSd()
{
    TRANSFER_LINK_S l{};
    l.transfer_init = rec_init;
    l.playback_send_video_frame = rec_video;
    l.playback_send_audio_frame = rec_audio;
    l.playback_send_finish = rec_finish;
    l.pb_query_by_month = ravu_ipc_pb_query_by_month;
    l.pb_query_by_day = ravu_ipc_pb_query_by_day;
    l.pb_query_free_ts_arr = ravu_ipc_pb_query_free_ts_arr;
    l.pb_start = ravu_ipc_ss_pb_start;
    l.pb_seek = ravu_ipc_ss_pb_seek;
    l.pb_set_status = ravu_ipc_ss_pb_set_status;
    l.pb_stop = ravu_ipc_ss_pb_stop;
    l.download_pre = ravu_ipc_ss_donwload_pre;
    l.download_set_status = ravu_ipc_ss_download_set_status;
    return l;
}

INT_T Raise(TRANSFER_EVENT_E event, VOID_T* args)
{
    return __RAVU_APP_p2p_event_cb(event, args);
}

class TransferSdPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_session.reset();
        // UTC, so the day and month queries for the 14th match the event times.
        uni_set_time_zone("+00:00");
        root_.Write("/dev/mmcblk0", ""); // the card device node
        std::filesystem::create_directories(root_.Path("/proc"));
        // The mounts table lists the card node as mounted, so the service sees a card.
        root_.Write("/proc/mounts", "/dev/mmcblk0 /mnt/sdcard vfat rw 0 0\n");
        std::filesystem::create_directories(root_.Path(SD_MOUNT_PATH));
        IPC_APP_Set_Media_Info();
        const TRANSFER_LINK_S l = RealSd();
        SetTransferLink(&l);
        ravu_ipc_ss_set_sleep_hook(fast_sleep);
        // The service is started on the card path under the device root, with the media
        // description set just above.
        ASSERT_EQ(ravu_ipc_ss_init(root_.Path(SD_MOUNT_PATH).c_str(), IPC_APP_Get_Media_Info(), 50, nullptr),
                  0);
    }
    void TearDown() override
    {
        // Playbacks are stopped and the service shut down before the sleep hook and link are
        // cleared, so these are torn down only once the service has stopped.
        ravu_ipc_ss_pb_stop_all();
        ravu_ipc_ss_uninit();
        ravu_ipc_ss_set_sleep_hook(nullptr);
        SetTransferLink(nullptr);
        TransferStartReset();
    }

    // Events as slice_tool's write command takes them.
    void WriteTree(const std::string& events_json)
    {
        // Builds the media fixtures, writes a spec naming the H.264 and PCM sources and the
        // events, and has slice_tool.py write the recording tree under DCIM on the card.
        const std::string d =
            ravu_test::make_media_fixtures("media_fixtures", {"rec_1280x720_30s.h264", "rec_tone_30s.pcm"});
        const std::string spec = root_.Path("/spec.json");
        std::ofstream(spec) << "{\"h264\":\"" << d << "/rec_1280x720_30s.h264\",\"pcm\":\"" << d
                            << "/rec_tone_30s.pcm\",\"events\":" << events_json << "}";
        int rc = 0;
        const std::string out = ravu_test::run_command(
            std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/tools/slice_tool.py write " +
                root_.Path(SD_MOUNT_PATH) + "/DCIM " + spec + " 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    DeviceRoot root_;
};

TEST_F(TransferSdPeer, QueriesCopyTheCardsDaysAndEvents)
{
    WriteTree("[{\"start\":1700000000,\"length\":12,\"type\":1},{\"start\":1700000100,\"length\":25}]");
    C2C_TRANS_QUERY_PB_MONTH_REQ month{0, 2023, 11, 0};
    EXPECT_EQ(Raise(TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY, &month), 0);
    // One bit per day with recordings: both events fall on the 14th, so only bit 14 is set, 16384.
    EXPECT_EQ(month.day, 1u << 14);

    StdoutCapture out;
    C2C_TRANS_QUERY_PB_DAY_RESP day{0, 2023, 11, 14, nullptr};
    EXPECT_EQ(Raise(TRANS_PLAYBACK_QUERY_DAY_TS, &day), 0);
    ASSERT_NE(day.alarm_arr, nullptr);
    ASSERT_EQ(day.alarm_arr->file_count, 2u);
    std::vector<std::vector<UINT_T>> got;
    for (UINT_T i = 0; i < 2; ++i) {
        const PLAY_BACK_ALARM_FRAGMENT& f = day.alarm_arr->file_arr[i];
        got.push_back({f.type, f.time_sect.start_timestamp, f.time_sect.end_timestamp});
    }
    // The service does not guarantee the order of the list, so fragments are sorted by start time
    // before comparing. The event with no type comes back as type 0, and 25 s of length gives an
    // end of kT0 + 125.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
    EXPECT_EQ(got, (std::vector<std::vector<UINT_T>>{{1, kT0, kT0 + 12}, {0, kT0 + 100, kT0 + 125}}));
    // The list is released with free, the same way the module releases it.
    std::free(day.alarm_arr); // as the module releases it
    EXPECT_NE(out.Take().find("count = 2"), std::string::npos);

    // No list: an empty day, a bad client index, a date the service cannot take.
    const C2C_TRANS_QUERY_PB_DAY_RESP none[] = {{0, 2023, 11, 13, nullptr},
                                                {10, 2023, 11, 14, nullptr},
                                                {0, 2023 + 65536, 11, 14, nullptr},
                                                {0, 2023, 11, 14 + 256, nullptr}};
    for (C2C_TRANS_QUERY_PB_DAY_RESP q : none) {
        // Folds channel, year and day into one traced number: {10, 2023, 11, 14} gives 10202314.
        SCOPED_TRACE(q.channel * 1000000 + q.year * 100 + q.day);
        // A non-null pointer is put in first, so the check after the call shows the handler writes
        // nullptr when there is no list.
        q.alarm_arr =
            reinterpret_cast<PLAY_BACK_ALARM_INFO_ARR*>(&month); // a stale pointer is not left behind
        Raise(TRANS_PLAYBACK_QUERY_DAY_TS, &q);
        EXPECT_EQ(q.alarm_arr, nullptr);
    }
    // A year that equals 2023 modulo 65536 must not be read as November 2023: the query fails with
    // -1 and reports no days.
    C2C_TRANS_QUERY_PB_MONTH_REQ wrapped{0, 2023 + 65536, 11, 0};
    EXPECT_EQ(Raise(TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY, &wrapped), -1);
    EXPECT_EQ(wrapped.day, 0u);
}

TEST_F(TransferSdPeer, PlaybackFramesReachTheSessionAndItsEndEndsThePlayback)
{
    // The folder names 2 s of the 5 recorded: playback plays through the end
    // second the query gave (an event's closing frame lies in it) and no
    // further.
    WriteTree("[{\"start\":1700000000,\"length\":5,\"name_length\":2}]");
    // As a phone does: the day's list first, which also sets where playback stops.
    C2C_TRANS_QUERY_PB_DAY_RESP day{0, 2023, 11, 14, nullptr};
    ASSERT_EQ(Raise(TRANS_PLAYBACK_QUERY_DAY_TS, &day), 0);
    ASSERT_NE(day.alarm_arr, nullptr);
    std::free(day.alarm_arr);
    // Client 0 plays the window kT0 to kT0 + 2 starting at kT0. The end comes from the day query
    // just made, not from the 5 s actually recorded.
    C2C_TRANS_CTRL_PB_START start{0, {kT0, kT0 + 2}, kT0};
    EXPECT_EQ(Raise(TRANS_PLAYBACK_START_TS, &start), 0);
    ASSERT_TRUE(
        ravu_test::wait_until([] { return g_session.with([](Session& s) { return !s.finished.empty(); }); }));
    g_session.with([](Session& s) {
        EXPECT_EQ(s.finished, std::vector<int>{0});
        ASSERT_EQ(s.video.size(), 75u); // 0 to 2.96 s at 25 frames a second
        EXPECT_EQ(s.video.front().video_frame_type, 1u);
        EXPECT_EQ(s.video.front().timestamp, uint64_t{kT0} * 1000);
        // The last frame is 2 s plus 24 frames of 40 ms, that is 2960 ms after kT0, inside the end
        // second.
        EXPECT_EQ(s.video.back().timestamp, uint64_t{kT0 + 2} * 1000 + 960);
        for (const TRANSFER_VIDEO_FRAME_S& v : s.video) {
            EXPECT_EQ(v.video_codec, RAVU_CODEC_VIDEO_H264);
        }
        ASSERT_FALSE(s.audio.empty());
        for (const TRANSFER_AUDIO_FRAME_S& a : s.audio) {
            EXPECT_EQ(a.audio_codec, RAVU_CODEC_AUDIO_PCM);
            EXPECT_EQ(a.audio_sample, 8000u);
            EXPECT_EQ(a.audio_databits, 16u);
            EXPECT_EQ(a.audio_channel, 0u);
            // 320 bytes of 16-bit mono at 8000 Hz is 160 samples, 20 ms of audio a frame.
            EXPECT_EQ(a.buf_len, 320u);
        }
    });
    C2C_TRANS_CTRL_PB_STOP stop{0};
    EXPECT_EQ(Raise(TRANS_PLAYBACK_STOP, &stop), 0);

    // A start the service refuses and a seek outside the event end the
    // phone's playback at once.
    g_session.reset();
    StdoutCapture out;
    C2C_TRANS_CTRL_PB_START bad_client{10, {kT0, kT0 + 3}, kT0};
    // Client 1 asks for kT0 + 60, outside the 3 s window, so the seek fails.
    C2C_TRANS_CTRL_PB_START bad_time{1, {kT0, kT0 + 3}, kT0 + 60};
    EXPECT_EQ(Raise(TRANS_PLAYBACK_START_TS, &bad_client), 0);
    EXPECT_EQ(Raise(TRANS_PLAYBACK_START_TS, &bad_time), 0);
    const std::string text = out.Take();
    EXPECT_NE(text.find("pb_start failed"), std::string::npos) << text;
    EXPECT_NE(text.find("pb_seek failed"), std::string::npos) << text;
    // Both failures end their phone's playback at once, in the order raised: client 10 first, then
    // client 1.
    g_session.with([](Session& s) { EXPECT_EQ(s.finished, (std::vector<int>{10, 1})); });
}

// The transfer module's side of the SD service. Weak: a binary that links the
// module itself takes the module's own.
struct Download {
    std::mutex lock;
    std::vector<std::pair<UINT_T, UINT_T>> status;
    size_t bytes = 0;
};
Download g_download;

TEST_F(TransferSdPeer, DownloadStartsOnlyForAnEventOnTheCard)
{
    WriteTree("[{\"start\":1700000000,\"length\":4}]");
    {
        // The download record is cleared under its lock, since the service's download thread
        // writes to it through the weak hooks below.
        std::lock_guard<std::mutex> g(g_download.lock);
        g_download.status.clear();
        g_download.bytes = 0;
    }
    // The phone downloads from its playback view: the playback is open.
    C2C_TRANS_QUERY_PB_DAY_RESP day{0, 2023, 11, 14, nullptr};
    ASSERT_EQ(Raise(TRANS_PLAYBACK_QUERY_DAY_TS, &day), 0);
    std::free(day.alarm_arr);
    C2C_TRANS_CTRL_PB_START start{0, {kT0, kT0 + 4}, kT0};
    ASSERT_EQ(Raise(TRANS_PLAYBACK_START_TS, &start), 0);
    C2C_TRANS_CTRL_PB_PAUSE pause{0};
    ASSERT_EQ(Raise(TRANS_PLAYBACK_PAUSE, &pause), 0);
    // There is no event at kT0 + 500, so the service refuses the download and the handler returns
    // -1.
    C2C_TRANS_CTRL_DL_START missing{0, {kT0 + 500, kT0 + 504}};
    EXPECT_EQ(Raise(TRANS_DOWNLOAD_START, &missing), -1);
    C2C_TRANS_CTRL_DL_START dl{0, {kT0, kT0 + 4}};
    EXPECT_EQ(Raise(TRANS_DOWNLOAD_START, &dl), 0);
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> g(g_download.lock);
        return !g_download.status.empty();
    }));
    std::uintmax_t want = 0;
    // The expected byte count is the total size of every .media file the slice writer made.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.Path(SD_MOUNT_PATH) + "/DCIM")) {
        if (e.path().extension() == ".media") {
            want += e.file_size();
        }
    }
    std::lock_guard<std::mutex> g(g_download.lock);
    // A single report, client 0 at 100 percent, so the transfer finishes without any progress
    // report in between.
    EXPECT_EQ(g_download.status, (std::vector<std::pair<UINT_T, UINT_T>>{{0, 100}}));
    EXPECT_EQ(g_download.bytes, want);
}

// The controls map onto the service's statuses, by client.
TEST(TransferSdControls, EventsBecomeTheServicesStatuses)
{
    g_session.reset();
    TRANSFER_LINK_S l{};
    // Captureless lambdas convert to the link's function pointers. Each one records its index and
    // status in g_session and returns 0.
    l.pb_set_status = [](UINT_T idx, SS_PB_STATUS_E st) -> OPERATE_RET {
        return g_session.with([&](Session& s) {
            s.statuses.emplace_back(static_cast<int>(idx), static_cast<int>(st));
            return 0;
        });
    };
    l.pb_stop = [](UINT_T idx) -> OPERATE_RET {
        return g_session.with([&](Session& s) {
            s.statuses.emplace_back(static_cast<int>(idx), -1);
            return 0;
        });
    };
    l.download_set_status = [](UINT_T idx, SS_DOWNLOAD_STATUS_E st) -> OPERATE_RET {
        return g_session.with([&](Session& s) {
            // Download entries are shifted by 100, so in one list index 3 shows as 103 and cannot
            // be taken for playback's 3.
            s.statuses.emplace_back(static_cast<int>(idx) + 100, static_cast<int>(st));
            return 0;
        });
    };
    SetTransferLink(&l);
    const struct {
        TRANSFER_EVENT_E event;
        std::pair<int, int> call;
    } cases[] = {
        {TRANS_PLAYBACK_PAUSE, {3, SS_PB_PAUSE}},
        {TRANS_PLAYBACK_RESUME, {3, SS_PB_RESUME}},
        {TRANS_PLAYBACK_MUTE, {3, SS_PB_MUTE}},
        {TRANS_PLAYBACK_UNMUTE, {3, SS_PB_UN_MUTE}},
        {TRANS_PLAYBACK_STOP, {3, -1}},
        {TRANS_DOWNLOAD_STOP, {103, SS_DL_STOP}},
        {TRANS_DOWNLOAD_PAUSE, {103, SS_DL_PAUSE}},
        {TRANS_DOWNLOAD_RESUME, {103, SS_DL_RESUME}},
        {TRANS_DOWNLOAD_CANCLE, {103, SS_DL_CANCLE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        g_session.with([](Session& s) { s.statuses.clear(); });
        C2C_TRANS_CTRL_PB_CHANNEL ch{3};
        EXPECT_EQ(Raise(c.event, &ch), 0);
        // With no argument the handler returns -1 and calls nothing; the check below expects
        // exactly one recorded call, the one from the channel record.
        EXPECT_EQ(Raise(c.event, nullptr), -1);
        g_session.with(
            [&](Session& s) { EXPECT_EQ(s.statuses, (std::vector<std::pair<int, int>>{c.call})); });
    }
    SetTransferLink(nullptr);
}

TEST(TransferStart, StartsOnceWithTheMediaDescriptionAndRetriesAFailedStart)
{
    g_session.reset();
    TransferStartReset();
    IPC_APP_Set_Media_Info();
    TRANSFER_LINK_S l{};
    l.transfer_init = rec_init;
    SetTransferLink(&l);
    // The first start fails with -3 and returns it. The second succeeds, and the third must not
    // call init again, which leaves two inits.
    g_session.with([](Session& s) { s.init_rc = -3; });
    EXPECT_EQ(RAVU_APP_Enable_P2PTransfer(6), -3);
    g_session.with([](Session& s) { s.init_rc = OPRT_OK; });
    EXPECT_EQ(RAVU_APP_Enable_P2PTransfer(6), OPRT_OK);
    EXPECT_EQ(RAVU_APP_Enable_P2PTransfer(6), OPRT_OK);
    g_session.with([](Session& s) {
        ASSERT_EQ(s.inits.size(), 2u) << "a failed start is tried again, a good one never";
        const RAVU_IPC_TRANSFER_VAR_S& v = s.inits.back();
        EXPECT_EQ(v.max_client_num, 6u);
        EXPECT_EQ(v.rev_audio_codec, RAVU_CODEC_AUDIO_G711U);
        EXPECT_EQ(v.audio_sample, 8000u);
        EXPECT_EQ(v.audio_databits, 16u);
        EXPECT_EQ(v.on_event_cb, __RAVU_APP_p2p_event_cb);
        EXPECT_EQ(v.on_rev_audio_cb, __RAVU_APP_rev_audio_cb);
        EXPECT_NE(v.online_cb, nullptr);
        // The width, height and audio codec checked come from the media description
        // IPC_APP_Set_Media_Info set, handed over inside the start variables.
        EXPECT_EQ(v.AVInfo.video_width[0], 1280u);
        EXPECT_EQ(v.AVInfo.video_height[1], 360u);
        EXPECT_EQ(v.AVInfo.audio_codec[9], RAVU_CODEC_AUDIO_PCM);
    });
    SetTransferLink(nullptr);
    // The start state is reset again, so a later test can start the module afresh.
    TransferStartReset();
}

} // namespace

// Returns 0 and does nothing with the fragment end.
__attribute__((weak)) INT_T ravu_ipc_playback_send_fragment_end(UINT_T, PLAYBACK_TIME_S*)
{
    return 0;
}

__attribute__((weak)) INT_T ravu_ipc_4_app_download_data(UINT_T, STORAGE_FRAME_HEAD_S* head, BYTE_T*)
{
    std::lock_guard<std::mutex> g(g_download.lock);
    // Adds each frame's header size plus its payload size, the total compared with the .media
    // files' size.
    g_download.bytes += sizeof(*head) + head->size;
    return 0;
}

__attribute__((weak)) INT_T ravu_ipc_4_app_download_status(UINT_T client, UINT_T percent)
{
    std::lock_guard<std::mutex> g(g_download.lock);
    // Records each client and percent pair, in the order the service reports them.
    g_download.status.emplace_back(client, percent);
    return 0;
}

// The card's recording mode; the application's setting is not this test's
// concern: nothing is recorded.
__attribute__((weak)) INT_T ravu_ipc_sd_get_mode_config(VOID_T)
{
    // Reports that nothing is to be recorded, so the service writes nothing while the tests read
    // the card.
    return SS_WRITE_MODE_NONE;
}
