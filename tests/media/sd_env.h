// A card in a temporary folder, the recorder started on it through the fake
// application, and a feeder that appends the 30-s H.264 clip and a tone to
// ring channels 0 and 9 on a fake clock, one frame time at a time, waiting
// each time until the recorder has taken everything (it never laps it).
#pragma once

#include "base/time/uni_time.h"
#include "common/fast_temp.h"
#include "common/file_util.h"
#include "common/fileio/fio_fault.h"
#include "common/line_server_child.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "h264_units.h"
#include "media/ring/ring_buffer.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_playback.h"
#include "media/stream_storage/stream_storage.h"
#include "sd_test_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdtest
{

// The fake clock's time. Moving it wakes a paused recorder: its next turn
// reads the new time.
struct FakeNow {
    std::atomic<uint64_t> ms{0};
    uint64_t load() const { return ms.load(); }
    FakeNow& operator=(uint64_t v);
    FakeNow& operator+=(uint64_t d);
};

// The recorder's pauses (nothing to read, stopped, refused) wait until the
// test gives it something new: a frame appended, the clock moved, a wait for
// its next pause. A pause no test event ends (a state change made through the
// recorder's own interface) ends after kUnpokedPause.
struct Clock {
    static constexpr std::chrono::milliseconds kUnpokedPause{5};
    static inline FakeNow now_ms;
    static inline std::atomic<uint32_t> idle{0}; // recorder pauses: nothing to read, stopped or refused
    static inline uint64_t pokes = 0;            // test events, under idle_lock
    static inline std::mutex idle_lock;
    static inline std::condition_variable idle_cv;        // the test waits for a pause
    static inline std::condition_variable poke_cv;        // a paused recorder waits for a test event
    static inline std::atomic<uint32_t> refused_waits{0}; // 50-ms pauses after a refused offer
    static inline std::atomic<uint32_t> monitor_rounds{0};
    static inline std::atomic<uint32_t> pb_waits{0};
    static inline std::mutex waits_lock;
    static inline std::vector<std::pair<std::thread::id, uint32_t>> sleeps; // every sleep, by thread

    static void sleep(UINT_T ms)
    {
        {
            std::lock_guard<std::mutex> g(waits_lock);
            sleeps.emplace_back(std::this_thread::get_id(), ms);
        }
        switch (ms) {
        case 10:
        case 20:
            pause();
            return;
        case 50:
            ++refused_waits;
            pause();
            return;
        case 1000:
            // The card monitor's second takes 5 ms of real time: it still
            // runs every few fed frames, without spinning a core.
            ++monitor_rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        default:
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    static UINT64_T ring_now() { return now_ms.load(); }
    // The ring's own waits (for the next I-frame after a lap) also mean the
    // recorder has taken all it can.
    static void ring_sleep(UINT_T) { pause(); }
    // The recorder caught up with the ring pauses like a poll that found
    // nothing: the feeder counts these pauses.
    static void append_wait(UINT_T, UINT_T, UINT_T, BOOL_T (*)(VOID_T*), VOID_T*) { pause(); }
    // Counts a pause of the recorder, wakes whoever waits for one (the feeder
    // waits for every frame), then waits for a test event this thread has not
    // seen yet: one that came during its last turn ends the pause at once.
    static void pause()
    {
        thread_local uint64_t seen = 0;
        std::unique_lock<std::mutex> l(idle_lock);
        ++idle;
        idle_cv.notify_all();
        poke_cv.wait_for(l, kUnpokedPause, [] { return pokes != seen; });
        seen = pokes;
    }
    static void poke()
    {
        {
            std::lock_guard<std::mutex> g(idle_lock);
            ++pokes;
        }
        poke_cv.notify_all();
    }
    static bool recorder_stopped()
    {
        const STORAGE_STATUS_E st = ravu_ipc_ss_get_status();
        return st == E_STORAGE_STOP || st == E_STORAGE_INVALID;
    }
    // A stopped recorder sleeps in its own wait, which no pause of this clock
    // counts, and takes nothing until a call of the test starts it. True once
    // it was woken and turned again with the status still stopped: the turn
    // it may have been in (the one that stopped it) is over.
    static bool stopped_and_looked_again(std::unique_lock<std::mutex>& l,
                                         std::chrono::steady_clock::time_point deadline)
    {
        if (!recorder_stopped()) {
            return false;
        }
        const uint64_t turns = ravu_ipc_ss_record_turns();
        while (recorder_stopped() && std::chrono::steady_clock::now() < deadline) {
            // Woken again on every look: a wake given after the turn was
            // counted but before the recorder entered its wait is taken into
            // that wait and ends nothing.
            l.unlock();
            ss_wake_recorder();
            l.lock();
            if (ravu_ipc_ss_record_turns() != turns) {
                return true;
            }
            // A turn counts no pause here: look at the count again shortly.
            idle_cv.wait_for(l, std::chrono::milliseconds(1));
        }
        return false;
    }
    // Whether the recorder has paused `count` times in all within `limit`:
    // each pause it waits for is asked of it. A stopped recorder counts as
    // having paused as often as asked once the real wait it sleeps in was
    // woken and entered again.
    static bool wait_idle(uint32_t count, std::chrono::milliseconds limit = ravu_test::kHungRunLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> l(idle_lock);
        while (idle.load() < count) {
            if (stopped_and_looked_again(l, deadline)) {
                return true;
            }
            const uint32_t at = idle.load();
            ++pokes;
            poke_cv.notify_all();
            // A turn that stops the recorder ends in its own wait, not in a
            // pause: the status is looked at again while none comes.
            const auto next_look = std::min(deadline, std::chrono::steady_clock::now() + kUnpokedPause);
            if (!idle_cv.wait_until(l, next_look, [&] { return idle.load() != at; }) &&
                std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
        }
        return true;
    }
    static void reset(uint64_t start_ms)
    {
        now_ms = start_ms;
        idle = 0;
        refused_waits = 0;
        monitor_rounds = 0;
        std::lock_guard<std::mutex> g(waits_lock);
        sleeps.clear();
    }
};

inline FakeNow& FakeNow::operator=(uint64_t v)
{
    ms = v;
    Clock::poke();
    return *this;
}

inline FakeNow& FakeNow::operator+=(uint64_t d)
{
    ms += d;
    Clock::poke();
    return *this;
}

inline std::string fixtures()
{
    return ravu_test::make_media_fixtures("media_fixtures", {"rec_1280x720_30s.h264", "rec_tone_30s.pcm"});
}

inline std::string slice_tool()
{
    return std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/tools/slice_tool.py";
}

// What slice_tool prints for one command (its arguments: "check", DCIM),
// asked of one slice_tool kept running for the test process ("serve"): a
// power-cut run reads hundreds of trees, and a Python start costs more than
// reading one. rc gets its exit code, -1 when it gave no answer; what it
// wrote on stderr goes to the test's output.
inline std::string slice_tool_ask(const std::vector<std::string>& args, int* rc)
{
    static ravu_test::LineServerChild tool(
        {RAVU_PYTHON, RAVU_SOURCE_DIR "/tests/tools/slice_tool.py", "serve"});
    *rc = -1;
    cJSON* request = cJSON_CreateArray();
    for (const std::string& a : args) {
        cJSON_AddItemToArray(request, cJSON_CreateString(a.c_str()));
    }
    char* text = cJSON_PrintUnformatted(request);
    const std::string line = text;
    cJSON_free(text);
    cJSON_Delete(request);
    std::string answer;
    if (!tool.ask(line, &answer)) {
        ADD_FAILURE() << "slice_tool serve gave no answer to " << line;
        return "";
    }
    cJSON* reply = cJSON_Parse(answer.c_str());
    const cJSON* code = cJSON_GetObjectItem(reply, "rc");
    const cJSON* out = cJSON_GetObjectItem(reply, "out");
    const cJSON* err = cJSON_GetObjectItem(reply, "err");
    std::string printed;
    if (cJSON_IsNumber(code) && cJSON_IsString(out) && cJSON_IsString(err)) {
        *rc = code->valueint;
        printed = out->valuestring;
        if (err->valuestring[0] != '\0') {
            std::fprintf(stderr, "slice_tool %s: %s", line.c_str(), err->valuestring);
        }
    } else {
        ADD_FAILURE() << "slice_tool serve answered " << answer.substr(0, 300);
    }
    cJSON_Delete(reply);
    return printed;
}

inline IPC_MEDIA_INFO_S media_info()
{
    IPC_MEDIA_INFO_S m{};
    m.channel_enable[0] = TRUE;
    m.video_fps[0] = 25;
    m.video_gop[0] = 25;
    m.video_bitrate[0] = 1024;
    m.video_width[0] = 1280;
    m.video_height[0] = 720;
    m.video_codec[0] = RAVU_CODEC_VIDEO_H264;
    m.channel_enable[E_CHANNEL_AUDIO] = TRUE;
    m.audio_codec[E_CHANNEL_AUDIO] = RAVU_CODEC_AUDIO_PCM;
    m.audio_fps[E_CHANNEL_AUDIO] = 25;
    m.audio_sample[E_CHANNEL_AUDIO] = 8000;
    m.audio_databits[E_CHANNEL_AUDIO] = 16;
    return m;
}

class SdEnv
{
public:
    explicit SdEnv(const char* zone = "+00:00") : dir_(ravu_test::fast_temp_base() + "/ravu_sd_")
    {
        mount = dir_.path() + "/card";
        ::mkdir(mount.c_str(), 0755);
        base = mount + "/DCIM";
        uni_set_time_zone(zone);
        card().reset();
        session().reset();
        {
            std::lock_guard<std::mutex> g(dp().lock);
            dp().reports.clear();
        }
        fio_fault_clear();
        ravu_ipc_ss_set_dp_report(record_dp);
        ravu_ipc_ss_set_sleep_hook(Clock::sleep);
        ravu_ipc_ss_set_append_wait_hook(Clock::append_wait);
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(Clock::ring_sleep, Clock::ring_now);
    }
    ~SdEnv()
    {
        ravu_ipc_ss_pb_stop_all();
        ravu_ipc_ss_uninit();
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
        ravu_ipc_ss_set_sleep_hook(nullptr);
        ravu_ipc_ss_set_append_wait_hook(nullptr);
        ravu_ipc_ss_set_dp_report(nullptr);
        fio_fault_clear();
    }

    // Starts ring, recorder and monitor with the card in `mode` (0 off, 1 event,
    // 2 continuous). Without `expect_mode` only the first card report is
    // awaited (a failing card may never reach the mode).
    void start(int mode, uint64_t start_ms, bool expect_mode = true)
    {
        Clock::reset(start_ms);
        {
            std::lock_guard<std::mutex> g(card().lock);
            card().mode = mode;
        }
        ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr), 0);
        ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr), 0);
        ravu_ipc_ring_buffer_set_max_frame_size(E_CHANNEL_VIDEO_MAIN, 300000);
        const IPC_MEDIA_INFO_S m = media_info();
        ASSERT_EQ(ravu_ipc_ss_init(mount.c_str(), &m, 50, nullptr), 0);
        ASSERT_TRUE(ravu_test::wait_until([&] {
            return (!expect_mode || ravu_ipc_ss_get_write_mode() == mode) && !dp().values().empty();
        }));
    }

    // The clip's access units and the tone, read and split once per process:
    // the power-cut runs make a new environment for every cut.
    struct Media {
        std::vector<ringtest::AccessUnit> units;
        std::string pcm;
    };
    static const Media& media()
    {
        static const Media m = [] {
            const std::string d = fixtures();
            return Media{ringtest::split_access_units(ringtest::read_file(d + "/rec_1280x720_30s.h264")),
                         ringtest::read_file(d + "/rec_tone_30s.pcm")};
        }();
        return m;
    }

    // Appends `frames` frame times (40 ms each) of video and audio, starting
    // with the clip's next access unit. Waiting, it records the same bytes
    // however the threads are scheduled: the recorder has acted on what was
    // asked of it before the first frame (an event's pre-record reaches back
    // from the head it finds), and it files each frame time video first.
    void feed(int frames, bool wait_taken = true)
    {
        const std::vector<ringtest::AccessUnit>& units = media().units;
        const std::string& pcm = media().pcm;
        if (wait_taken) {
            taken();
        }
        for (int k = 0; k < frames; ++k) {
            const uint64_t t = Clock::now_ms.load();
            const size_t a = (next_ * 320) % pcm.size();
            ringtest::append_frame_time(units[next_ % units.size()], pcm.data() + a, 320, t * 1000,
                                        wait_taken ? [this] { looked_again(); } : std::function<void()>());
            ++next_;
            Clock::poke();
            if (wait_taken) {
                taken();
            }
            Clock::now_ms += 40;
        }
    }

    // Waits until the recorder has polled twice without finding a frame.
    void taken()
    {
        const uint32_t at = Clock::idle.load();
        ASSERT_TRUE(Clock::wait_idle(at + 2));
    }

    // Waits for one pause of the recorder: a turn begun after it reads the
    // video appended before it first.
    void looked_again()
    {
        const uint32_t at = Clock::idle.load();
        ASSERT_TRUE(Clock::wait_idle(at + 1));
    }

    // Closes the recording: write mode NONE, one more frame time so the writer
    // sees it, then the recorder is stopped.
    void close_recording()
    {
        ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
        feed(1);
    }

    std::string check_json() const
    {
        int rc = 0;
        const std::string out = slice_tool_ask({"check", base}, &rc);
        EXPECT_EQ(rc, 0);
        return out;
    }

    ravu_test::TempDir dir_;
    std::string mount;
    std::string base;
    std::atomic<size_t> next_{0}; // the lapping test feeds from the recorder thread
};

// Runs ffmpeg and ffprobe over a demuxed event folder: clean decode, the
// number of frames and the key frames in order.
struct Probe {
    bool clean = false;
    int frames = -1;
    std::vector<int> key_flags;
};

// Whether ffmpeg decodes the stream without an error. ffmpeg reads the same
// bytes the same way: a stream already checked in this process (the power-cut
// runs record the same clip again and again) gets the answer it had, keyed by
// its SHA-256.
inline bool decodes_cleanly(const std::string& file)
{
    static std::mutex lock;
    static std::map<std::string, bool> seen;
    const std::string bytes = ravu_test::read_file(file);
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, 0);
    const std::string key(reinterpret_cast<const char*>(digest), sizeof(digest));
    {
        std::lock_guard<std::mutex> g(lock);
        const auto it = seen.find(key);
        if (it != seen.end()) {
            return it->second;
        }
    }
    int rc = 0;
    const std::string err = ravu_test::run_command(
        "ffmpeg -nostdin -v error -xerror -f h264 -i " + file + " -f null - 2>&1", &rc);
    const bool clean = rc == 0 && err.empty();
    std::lock_guard<std::mutex> g(lock);
    seen.emplace(key, clean);
    return clean;
}

inline Probe probe_h264(const std::string& file)
{
    Probe p;
    p.clean = decodes_cleanly(file);
    int rc = 0;
    const std::string out = ravu_test::run_command(
        "ffprobe -v error -f h264 -show_entries frame=key_frame -of csv=p=0 " + file + " 2>/dev/null", &rc);
    p.frames = 0;
    for (char ch : out) {
        if (ch == '0' || ch == '1') {
            p.key_flags.push_back(ch - '0');
            ++p.frames;
        }
    }
    return p;
}

} // namespace sdtest
