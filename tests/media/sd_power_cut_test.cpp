// Power cuts at 100 seeded points of a continuous recording (slice starts,
// write-outs, event closes, the midnight switch, a length split) and of event
// recording (directories, ".info", pre-record). Each cut: the card stops
// taking anything at call N, the services stop, the power-cut model rewrites
// the tree as a card may come back, the services start again on it and record
// 12 s more. Events closed before the cut must come back byte for byte, as
// in the same run without a cut; the one left open is repaired at start: each
// slice the recorder had finished comes back whole, the last holds only what
// the recorder confirmed (never a frame of zeros), and it is listed, played
// and downloaded whole, or removed when nothing was confirmed. Every
// directory entry change no directory fsync covered is lost at the cut, and
// each event's ".info" must give the type the event was started with.
// A second test cuts the last write of an event at every 512-byte sector
// boundary inside it (the sectors before it landed, the rest read zeros).
#include "common/build_cache.h"
#include "common/file_util.h"
#include "common/fileio/fio_power_cut.h"
#include "sd_env.h"
#include "sd_json.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace
{

using namespace sdtest;
namespace fs = std::filesystem;

constexpr uint64_t kMidnight = 1700002800ULL; // 2023-11-15 00:00:00 at +01:00
constexpr int kCutsPerScenario = 50;
constexpr int kChunks = 10; // parallel ctest entries, 10 cuts each
constexpr uint32_t kSeedBase = 0x5d0c7;
constexpr uint64_t kRebootGapMs = 5000;

struct Scenario {
    const char* zone;
    int mode;
    uint64_t start_ms;
    void (*drive)(SdEnv&);
};

// Continuous: four seconds before local midnight (day switch), longest event
// 20 s (a split), 10-s slices; 30 s in all. (Results of the calls are not
// checked: after a cut the recorder may be in any state.)
// Events starting at or after this time were started typed (motion).
std::atomic<uint64_t> g_typed_from_ms{UINT64_MAX};

void drive_continuous(SdEnv& env)
{
    g_typed_from_ms = UINT64_MAX;
    ravu_ipc_ss_set_max_event_duration(20);
    env.feed(30 * 25);
}

// Events: the first with the 2-s pre-record, the second typed.
void drive_events(SdEnv& env)
{
    env.feed(3 * 25);
    // The typed event's pre-record reaches back to the end of the first, 6 s
    // on; the first starts at most 2 s before this.
    g_typed_from_ms = Clock::now_ms.load() + 3000;
    ravu_ipc_ss_start_event();
    env.feed(6 * 25);
    ravu_ipc_ss_stop_event();
    env.feed(2 * 25);
    ravu_ipc_ss_start_event_by_type(SS_EVENT_TYPE_MD);
    env.feed(4 * 25);
    ravu_ipc_ss_stop_event();
    env.feed(2);
}

const Scenario kScenarios[] = {
    {"+01:00", SS_WRITE_MODE_ALL, (kMidnight - 4) * 1000, drive_continuous},
    {"+00:00", SS_WRITE_MODE_EVENT, 1700000000000ULL, drive_events},
};

int started_type(long start)
{
    return static_cast<uint64_t>(start) * 1000 >= g_typed_from_ms.load() ? SS_EVENT_TYPE_MD
                                                                         : SS_EVENT_TYPE_NONE;
}

// Slice bytes of every event folder below `base`, by event name.
using Tree = std::map<std::string, std::map<std::string, std::string>>;

Tree read_tree(const std::string& base)
{
    Tree t;
    if (!fs::exists(base)) {
        return t;
    }
    for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (e.is_regular_file() && e.path().extension() == ".media") {
            t[e.path().parent_path().filename().string()][e.path().filename().string()] =
                ravu_test::read_file(e.path().string());
        }
    }
    return t;
}

// Starts of the events whose ".info" was written whole, renamed and its
// directory synced: those holding a slice (created only after that).
std::set<long> infos_done(const std::string& base)
{
    std::set<long> out;
    if (!fs::exists(base)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (e.is_regular_file() && e.path().extension() == ".media" &&
            fs::exists(e.path().parent_path() / ".info")) {
            out.insert(std::stol(e.path().parent_path().filename().string().substr(0, 10)));
        }
    }
    return out;
}

bool is_open_name(const std::string& name)
{
    return name.size() == 15 && name.compare(11, 4, "0000") == 0;
}

long start_of(const std::string& name)
{
    return std::stol(name.substr(0, 10));
}

// "" when `got` starts `want`; else the first record where they part.
std::string first_difference(const std::string& got, const std::string& want)
{
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (diff.first == got.end()) {
        return "";
    }
    const size_t at = static_cast<size_t>(diff.first - got.begin());
    size_t pos = 0;
    for (int k = 0; pos + sizeof(STORAGE_FRAME_HEAD_S) <= std::min(got.size(), want.size()); ++k) {
        STORAGE_FRAME_HEAD_S g{}, w{};
        std::memcpy(&g, got.data() + pos, sizeof(g));
        std::memcpy(&w, want.data() + pos, sizeof(w));
        if (pos + sizeof(g) + g.size > at) {
            char text[200];
            std::snprintf(text, sizeof(text),
                          "byte %zu, record %d: type %u size %u ts %llu, recorded %u %u %llu", at, k, g.type,
                          g.size, static_cast<unsigned long long>(g.timestamp), w.type, w.size,
                          static_cast<unsigned long long>(w.timestamp));
            return text;
        }
        pos += sizeof(g) + g.size;
    }
    return "byte " + std::to_string(at);
}

struct Played {
    std::mutex lock;
    std::string video;
    int frames = 0;
};
Played g_played;

void on_video(UINT_T, MEDIA_FRAME_S* f)
{
    std::lock_guard<std::mutex> g(g_played.lock);
    g_played.video.append(reinterpret_cast<const char*>(f->p_buf), f->size);
    ++g_played.frames;
}

// What a phone gets of one listed event: the video played to the fragment
// end, and the records a download sends.
struct Handed {
    int frames = 0;
    std::string video;
    std::string download;
};

class SdCutBase : public ::testing::Test
{
protected:
    static std::string demux(const EventRep& e, const std::string& scratch)
    {
        const std::string out = scratch + "/dm_" + e.name;
        int rc = 0;
        slice_tool_ask({"demux", e.path, out}, &rc);
        EXPECT_EQ(rc, 0);
        return out + "/v.h264";
    }

    static void stop_services()
    {
        ravu_ipc_ss_pb_stop_all();
        ravu_ipc_ss_uninit();
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
    }

    static std::vector<SS_FILE_TIME_TS_S> day_list(long start)
    {
        POSIX_TM_S tm{};
        uni_local_time_get_custom(static_cast<TIME_T>(start), &tm);
        SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
        std::vector<SS_FILE_TIME_TS_S> out;
        EXPECT_EQ(ravu_ipc_pb_query_by_day(0, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, &arr), 0);
        if (arr != nullptr) {
            out.assign(arr->file_arr, arr->file_arr + arr->file_count);
            ravu_ipc_pb_query_free_ts_arr(arr);
        }
        return out;
    }

    // Plays the listed event from its start to the fragment end, then
    // downloads it whole.
    static Handed hand_out(const SS_FILE_TIME_TS_S& listed)
    {
        Handed h;
        {
            std::lock_guard<std::mutex> g(g_played.lock);
            g_played.video.clear();
            g_played.frames = 0;
        }
        session().reset();
        EXPECT_EQ(ravu_ipc_ss_pb_start(0, nullptr, on_video, nullptr), 0);
        SS_FILE_TIME_TS_S f = listed;
        EXPECT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp), 0);
        EXPECT_TRUE(ravu_test::wait_until([] {
            std::lock_guard<std::mutex> g(session().lock);
            return !session().fragment_ends.empty();
        }));
        {
            std::lock_guard<std::mutex> g(g_played.lock);
            h.frames = g_played.frames;
            h.video = g_played.video;
        }
        session().reset();
        ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
        f = listed;
        EXPECT_EQ(ravu_ipc_ss_donwload_pre(0, &f), 0);
        EXPECT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_START), 0);
        EXPECT_TRUE(ravu_test::wait_until([] {
            std::lock_guard<std::mutex> g(session().lock);
            return !session().statuses.empty();
        }));
        {
            std::lock_guard<std::mutex> g(session().lock);
            for (const auto& d : session().downloads) {
                h.download.append(reinterpret_cast<const char*>(&d.head), sizeof(d.head));
                h.download.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
            }
        }
        ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
        ravu_ipc_ss_pb_stop(0);
        return h;
    }

    // The event is listed and a phone gets exactly its slices: every video
    // frame played (decoding cleanly), every record downloaded.
    void expect_handed_whole(const SdEnv& env, const EventRep& e, const Tree& tree)
    {
        const SS_FILE_TIME_TS_S* listed = nullptr;
        const auto list = day_list(e.start);
        for (const SS_FILE_TIME_TS_S& f : list) {
            if (static_cast<long>(f.start_timestamp) == e.start) {
                listed = &f;
            }
        }
        ASSERT_NE(listed, nullptr) << "not listed";
        const Handed h = hand_out(*listed);
        std::string want;
        for (const auto& [slice, bytes] : tree.at(e.name)) {
            want += bytes;
        }
        EXPECT_EQ(h.frames, e.video) << "played up to the last whole record";
        EXPECT_TRUE(h.video == ravu_test::read_file(demux(e, env.dir_.path())))
            << "played frames are not the recorded ones";
        EXPECT_EQ(h.download.size(), want.size());
        EXPECT_EQ(first_difference(h.download, want), "") << "downloaded records are not the recorded ones";
        if (h.frames > 0) {
            const std::string file = env.dir_.path() + "/played.h264";
            ravu_test::write_file(file, h.video);
            EXPECT_TRUE(decodes_cleanly(file));
        }
    }
};

class SdPowerCutSlow : public SdCutBase, public ::testing::WithParamInterface<int>
{
protected:
    int scenario_index() const { return GetParam() < kChunks / 2 ? 0 : 1; }
    const Scenario& scenario() const { return kScenarios[scenario_index()]; }

    // The recording without a cut: its tree and the seam calls it made. The
    // feeder records the same bytes however the threads run, so the chunks of
    // a scenario share it: one records and checks it, the others read it.
    void dry_run()
    {
        const std::string d = fixtures();
        const std::string inputs = "scenario " + std::to_string(scenario_index()) + "|" +
                                   ravu_test::file_identity(d + "/rec_1280x720_30s.h264") + "|" +
                                   ravu_test::file_identity(d + "/rec_tone_30s.pcm") + "|" +
                                   ravu_test::file_identity(RAVU_SOURCE_DIR "/tests/tools/slice_tool.py");
        bool made = false;
        const std::string kept = ravu_test::build_cached(
            "sd_power_cut_dry_" + std::to_string(scenario_index()), inputs, [&](std::string& out) {
                record_dry_run();
                made = true;
                if (HasFailure()) {
                    return false;
                }
                out = encode_dry();
                return true;
            });
        if (!made) {
            ASSERT_TRUE(decode_dry(kept)) << "the kept run without a cut does not read back";
        }
    }

    // Seam call counts, then each slice as event, slice, bytes: lengths first.
    std::string encode_dry() const
    {
        std::string out;
        auto put = [&out](const std::string& s) {
            const uint64_t n = s.size();
            out.append(reinterpret_cast<const char*>(&n), sizeof(n));
            out += s;
        };
        put(std::to_string(calls_));
        put(std::to_string(syncs_));
        for (const auto& [event, slices] : dry_) {
            for (const auto& [slice, bytes] : slices) {
                put(event);
                put(slice);
                put(bytes);
            }
        }
        return out;
    }

    bool decode_dry(const std::string& in)
    {
        size_t pos = 0;
        auto take = [&in, &pos](std::string& s) {
            uint64_t n = 0;
            if (in.size() - pos < sizeof(n)) {
                return false;
            }
            std::memcpy(&n, in.data() + pos, sizeof(n));
            pos += sizeof(n);
            if (in.size() - pos < n) {
                return false;
            }
            s.assign(in, pos, n);
            pos += n;
            return true;
        };
        std::string calls, syncs;
        if (!take(calls) || !take(syncs)) {
            return false;
        }
        calls_ = static_cast<uint32_t>(std::strtoul(calls.c_str(), nullptr, 10));
        syncs_ = static_cast<uint32_t>(std::strtoul(syncs.c_str(), nullptr, 10));
        while (pos < in.size()) {
            std::string event, slice, bytes;
            if (!take(event) || !take(slice) || !take(bytes)) {
                return false;
            }
            dry_[event][slice] = std::move(bytes);
        }
        return true;
    }

    void record_dry_run()
    {
        SdEnv env(scenario().zone);
        g_typed_from_ms = UINT64_MAX;
        fio_stats_reset();
        env.start(scenario().mode, scenario().start_ms);
        scenario().drive(env);
        env.close_recording();
        ravu_ipc_ss_uninit();
        calls_ = fio_stats_calls(FIO_OP_ALL);
        syncs_ = fio_stats_calls(FIO_OP_FSYNC);
        dry_ = read_tree(env.base);
        for (const EventRep& e : parse_check(env.check_json())) {
            ASSERT_EQ(e.damaged, 0);
            EXPECT_TRUE(e.info_readable) << e.name;
            EXPECT_EQ(e.info_type, started_type(e.start)) << e.name;
            EXPECT_TRUE(decodes_cleanly(demux(e, env.dir_.path()))) << e.name;
        }
    }

    void run_cut(int cut, UINT_T mask, uint32_t nth, uint32_t seed);

    uint32_t calls_ = 0;
    uint32_t syncs_ = 0; // file and directory fsyncs among them
    Tree dry_;
    int changes_ = 0; // tails cut or zeroed and entry changes undone by the model
    int listed_ = 0;  // events open at the cut, repaired, listed and handed out
    int dropped_ = 0; // events open at the cut with nothing confirmed, removed
};

void SdPowerCutSlow::run_cut(int cut, UINT_T mask, uint32_t nth, uint32_t seed)
{
    SCOPED_TRACE("cut " + std::to_string(cut) + " at call " + std::to_string(nth) + " of mask " +
                 std::to_string(mask) + " seed " + std::to_string(seed));
    SdEnv env(scenario().zone);
    g_typed_from_ms = UINT64_MAX;
    ASSERT_EQ(fio_power_model_start(env.mount.c_str()), 0);
    fio_fault_set(mask, nth, FIO_FAULT_FAIL, TRUE, EIO);
    env.start(scenario().mode, scenario().start_ms, false);
    // A cut during the card test or the first mkdirs leaves no recorder to
    // feed; a running one polls at once.
    ASSERT_TRUE(ravu_test::wait_until([] { return Clock::monitor_rounds.load() >= 1; }));
    if (Clock::wait_idle(1, std::chrono::seconds(2))) {
        scenario().drive(env);
        env.close_recording();
    }
    EXPECT_TRUE(fio_fault_fired());
    stop_services();

    // What was on the card when the power went, and what came back.
    const Tree at_cut = read_tree(env.base);
    const std::set<long> info_done = infos_done(env.base);
    fio_fault_clear();
    const INT_T changed = fio_power_cut_apply_losing_entries(seed);
    ASSERT_GE(changed, 0);
    changes_ += changed;
    const Tree came_back = read_tree(env.base);

    // Power is back a few seconds later: 12 s of continuous recording.
    const uint64_t reboot_ms = Clock::now_ms.load() + kRebootGapMs;
    {
        std::lock_guard<std::mutex> g(dp().lock);
        dp().reports.clear();
    }
    env.start(SS_WRITE_MODE_ALL, reboot_ms);
    env.feed(12 * 25);
    ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
    env.feed(1);

    std::vector<std::string> errors;
    const auto events = parse_check(env.check_json(), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const Tree after = read_tree(env.base);
    const long reboot_s = static_cast<long>(reboot_ms / 1000);
    auto find_after = [&](const std::string& name) {
        return std::find_if(after.begin(), after.end(),
                            [&](const auto& ev) { return start_of(ev.first) == start_of(name); });
    };

    // Closed before the cut: still there, byte for byte as in the run without
    // a cut (the last one may have lost its closing rename: the repair closes
    // it again).
    for (const auto& [name, slices] : at_cut) {
        if (is_open_name(name)) {
            continue;
        }
        SCOPED_TRACE(name);
        const auto it = find_after(name);
        ASSERT_NE(it, after.end()) << "a closed event was lost";
        EXPECT_TRUE(it->second == slices);
        if (!dry_.empty()) {
            ASSERT_EQ(dry_.count(name), 1u) << "no such event without a cut";
            for (const auto& [slice, bytes] : slices) {
                const std::string want = dry_.at(name).count(slice) ? dry_.at(name).at(slice) : "";
                EXPECT_TRUE(bytes == want)
                    << slice << " unlike the run without a cut at " << first_difference(bytes, want);
            }
            EXPECT_EQ(slices.size(), dry_.at(name).size());
        }
    }

    // The one open at the cut: repaired at start. Every slice the recorder had
    // finished is there whole, the last one holds what it confirmed (a prefix
    // of what it wrote: no frame of zeros); with nothing confirmed it is gone.
    for (const auto& [name, slices] : at_cut) {
        if (!is_open_name(name)) {
            continue;
        }
        SCOPED_TRACE("open at the cut: " + name);
        const auto back = std::find_if(came_back.begin(), came_back.end(),
                                       [&](const auto& ev) { return start_of(ev.first) == start_of(name); });
        const auto it = find_after(name);
        if (back != came_back.end()) {
            const std::string highest = back->second.rbegin()->first;
            for (const auto& [slice, bytes] : back->second) {
                if (slice != highest) {
                    ASSERT_NE(it, after.end()) << "an event with a finished slice was dropped";
                    ASSERT_EQ(it->second.count(slice), 1u) << slice << " was dropped";
                    EXPECT_TRUE(it->second.at(slice) == slices.at(slice)) << slice << " is not whole";
                }
            }
        }
        if (it == after.end()) {
            ++dropped_;
            continue;
        }
        EXPECT_FALSE(is_open_name(it->first)) << "left open";
        for (const auto& [slice, bytes] : it->second) {
            ASSERT_EQ(slices.count(slice), 1u) << slice << " was not on the card at the cut";
            EXPECT_EQ(first_difference(bytes, slices.at(slice)), "") << slice << " is not what was recorded";
            EXPECT_LE(bytes.size(), slices.at(slice).size());
        }
        const auto rep = std::find_if(events.begin(), events.end(),
                                      [&](const EventRep& e) { return e.name == it->first; });
        ASSERT_NE(rep, events.end());
        expect_handed_whole(env, *rep, after);
        ++listed_;
    }

    for (const EventRep& e : events) {
        SCOPED_TRACE(e.name);
        EXPECT_FALSE(is_open_name(e.name)) << "left open";
        EXPECT_TRUE(e.errors.empty()) << e.errors.front();
        // Whole records only, and its name's length matches them.
        EXPECT_EQ(e.damaged, 0);
        EXPECT_GE(e.last_ts / 1000, e.start + e.length - 1);
        EXPECT_LE(e.last_ts / 1000, e.start + e.length);
        if (e.start >= reboot_s) {
            // The new recording.
            EXPECT_TRUE(e.info_readable);
            EXPECT_EQ(e.info_type, SS_EVENT_TYPE_NONE);
            EXPECT_TRUE(decodes_cleanly(demux(e, env.dir_.path())));
            continue;
        }
        // A ".info" made durable before the cut, or any left readable, holds
        // the type the event was started with.
        if (info_done.count(e.start) == 1 || e.info_readable) {
            EXPECT_TRUE(e.info_readable) << "its .info was lost";
            EXPECT_EQ(e.info_type, started_type(e.start));
        }
    }

    // Listed events show the type they were started with.
    std::set<long> starts;
    for (const EventRep& e : events) {
        starts.insert(e.start);
    }
    for (long s : starts) {
        for (const SS_FILE_TIME_TS_S& f : day_list(s)) {
            for (const EventRep& e : events) {
                if (e.start == static_cast<long>(f.start_timestamp)) {
                    EXPECT_EQ(static_cast<int>(f.type),
                              e.start >= reboot_s ? SS_EVENT_TYPE_NONE : started_type(e.start))
                        << e.name;
                }
            }
        }
    }

    ravu_ipc_ss_uninit();
}

TEST_P(SdPowerCutSlow, EveryCutLeavesClosedEventsWholeAndTheOpenOneRepaired)
{
    dry_run();
    ASSERT_GT(calls_, 20u);
    // Cut points spread evenly over the scenario's calls, each jittered by the
    // seed; every other one over its fsyncs alone, where written data or a new
    // entry is not yet durable.
    const int first = (GetParam() % (kChunks / 2)) * (kCutsPerScenario / (kChunks / 2));
    for (int j = first; j < first + kCutsPerScenario / (kChunks / 2); ++j) {
        const uint32_t seed = kSeedBase + static_cast<uint32_t>(GetParam() < kChunks / 2 ? j : 100 + j);
        std::mt19937 rng(seed);
        const double at = (j + std::uniform_real_distribution<double>(0, 1)(rng)) / kCutsPerScenario;
        const bool syncs = j % 2 == 1;
        const uint32_t nth = 1 + static_cast<uint32_t>(at * ((syncs ? syncs_ : calls_) - 1));
        run_cut(j, syncs ? FIO_OP_FSYNC : FIO_OP_ALL, nth, seed);
        if (HasFatalFailure()) {
            return;
        }
    }
    std::printf(
        "power cuts: %d changes by the model, %d open events repaired and handed out, %d with nothing "
        "confirmed removed\n",
        changes_, listed_, dropped_);
}

INSTANTIATE_TEST_SUITE_P(Matrix, SdPowerCutSlow, ::testing::Range(0, kChunks));

class SdSectorCutSlow : public SdCutBase
{
};

// An event of 11.1 s: slice 0000 finished, then the write-out that creates
// 0010 at the event's close is cut at each sector boundary inside it. The
// repair keeps 0000 whole, drops what was never confirmed, closes the event,
// and a phone gets exactly the records of slice 0000 by playback and download.
TEST_F(SdSectorCutSlow, AWriteCutAtEverySectorBoundaryHandsOutOnlyConfirmedRecords)
{
    SdEnv env;
    const uint64_t t0 = 1700000000000ULL;
    ASSERT_EQ(fio_power_model_start(env.mount.c_str()), 0);
    env.start(SS_WRITE_MODE_EVENT, t0);
    env.feed(3 * 25);
    ravu_ipc_ss_start_event();
    env.feed(9 * 25 + 3);
    // The next fsync is the one after the closing write-out: the power goes
    // there, with the write on the card as far as its sectors landed.
    fio_fault_set(FIO_OP_FSYNC, 1, FIO_FAULT_FAIL, TRUE, EIO);
    ravu_ipc_ss_stop_event();
    env.feed(2);
    ASSERT_TRUE(fio_fault_fired());
    stop_services();
    fio_fault_clear();

    const Tree at_cut = read_tree(env.base);
    ASSERT_EQ(at_cut.size(), 1u);
    ASSERT_TRUE(is_open_name(at_cut.begin()->first));
    const auto& cut_event = at_cut.begin()->second;
    ASSERT_EQ(cut_event.size(), 2u) << "slices 0000 and 0010";
    std::string slice_path;
    for (const auto& e : fs::recursive_directory_iterator(env.base)) {
        if (e.path().filename() == "0010.media") {
            slice_path = e.path().string();
        }
    }
    ASSERT_FALSE(slice_path.empty());
    const long durable = fio_power_durable_length(slice_path.c_str());
    const long size = static_cast<long>(fs::file_size(slice_path));
    ASSERT_EQ(durable, 0);
    ASSERT_GT(size, 4 * 512);
    fio_power_model_stop();
    const std::string snap = env.dir_.path() + "/at_cut";
    fs::copy(env.mount, snap, fs::copy_options::recursive);

    // Each distinct card after the repair is listed, played and downloaded once.
    std::set<std::string> handed;
    int boundaries = 0;
    for (long b = durable; b < size; b = (b / 512 + 1) * 512, ++boundaries) {
        SCOPED_TRACE("sectors landed up to byte " + std::to_string(b) + " of " + std::to_string(size));
        fs::remove_all(env.mount);
        fs::copy(snap, env.mount, fs::copy_options::recursive);
        {
            std::fstream f(slice_path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(b);
            const std::string zeros(static_cast<size_t>(size - b), '\0');
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        env.start(SS_WRITE_MODE_EVENT, t0 + 60000);
        // The event folder as the repair left it: names and sizes, and the
        // bytes of the slice the cut was in (the finished one is read whole
        // once per distinct card: its size tells whether it was touched).
        std::vector<fs::path> dirs;
        for (const auto& e : fs::recursive_directory_iterator(env.base)) {
            if (e.is_directory() && e.path().filename().string().size() == 15) {
                dirs.push_back(e.path());
            }
        }
        ASSERT_EQ(dirs.size(), 1u);
        const std::string name = dirs[0].filename().string();
        EXPECT_FALSE(is_open_name(name)) << "left open";
        std::string key = name;
        std::map<std::string, fs::path> files;
        for (const auto& e : fs::directory_iterator(dirs[0])) {
            if (e.path().extension() == ".media") {
                files[e.path().filename().string()] = e.path();
            }
        }
        ASSERT_EQ(files.count("0000.media"), 1u) << "0000 was dropped";
        // Nothing of 0010 was confirmed (its durable length is 0): however
        // many of its sectors landed, whole records or not, it goes.
        EXPECT_EQ(files.count("0010.media"), 0u) << "0010 was never confirmed, yet kept";
        for (const auto& [slice, path] : files) {
            ASSERT_EQ(cut_event.count(slice), 1u) << slice << " was not on the card at the cut";
            const auto bytes = fs::file_size(path);
            key += "/" + slice + ":" + std::to_string(bytes);
            if (slice == "0000.media") {
                EXPECT_EQ(bytes, cut_event.at(slice).size()) << "0000 is not whole";
            } else {
                const std::string got = ravu_test::read_file(path.string());
                EXPECT_EQ(first_difference(got, cut_event.at(slice)), "")
                    << slice << " holds what was never recorded";
                key += ":" + got;
            }
        }
        if (handed.insert(key).second) {
            const Tree after = read_tree(env.base);
            ASSERT_EQ(after.begin()->second.count("0000.media"), 1u);
            EXPECT_TRUE(after.begin()->second.at("0000.media") == cut_event.at("0000.media"))
                << "0000 is not whole";
            std::vector<std::string> errors;
            const auto events = parse_check(env.check_json(), &errors);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_TRUE(events[0].errors.empty()) << events[0].errors.front();
            EXPECT_EQ(events[0].damaged, 0);
            expect_handed_whole(env, events[0], after);
        }
        stop_services();
        if (HasFailure()) {
            return;
        }
    }
    std::printf("sector cuts: %d boundaries, %zu distinct cards after the repair\n", boundaries,
                handed.size());
}

} // namespace
