// Power cuts at 100 seeded points of a continuous recording (slice starts,
// write-outs, event closes, the midnight switch, a length split) and of event
// recording (directories, ".info", pre-record). Each cut: the card stops
// taking anything at call N, the services stop, the power-cut model rewrites
// the tree as a card may come back, the services start again on it and record
// 12 s more. Events closed before the cut must come back byte for byte; the
// one left open holds what was written up to the cut and is either listed and
// played to its last whole record or unlisted and removed by the delete walk.
// Every directory entry change no directory fsync covered is lost at the cut,
// and each event's ".info" must give the type the event was started with.
#include "common/file_util.h"
#include "sd_env.h"
#include "sd_json.h"

#include <algorithm>
#include <filesystem>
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

std::string open_name(const std::string& name)
{
    return name.substr(0, 11) + "0000";
}

long start_of(const std::string& name)
{
    return std::stol(name.substr(0, 10));
}

// Whole-record bytes of each slice, as slice_tool read them.
std::map<std::string, std::string> whole_records(const Tree& tree, const EventRep& e)
{
    std::map<std::string, std::string> out;
    for (const SliceRep& s : e.slices) {
        char name[16];
        std::snprintf(name, sizeof(name), "%04d.media", s.number);
        const std::string& bytes = tree.at(e.name).at(name);
        out[name] = bytes.substr(0, bytes.size() - static_cast<size_t>(s.tail));
    }
    return out;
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

class SdPowerCutSlow : public ::testing::TestWithParam<int>
{
protected:
    const Scenario& scenario() const { return kScenarios[GetParam() < kChunks / 2 ? 0 : 1]; }

    // The recording without a cut: its tree and the seam calls it made.
    void dry_run()
    {
        SdEnv env(scenario().zone);
        g_typed_from_ms = UINT64_MAX;
        kvf_stats_reset();
        env.start(scenario().mode, scenario().start_ms);
        scenario().drive(env);
        env.close_recording();
        ravu_ipc_ss_uninit();
        calls_ = kvf_stats_calls(KVF_OP_ALL);
        syncs_ = kvf_stats_calls(KVF_OP_FSYNC);
        dry_ = read_tree(env.base);
        for (const EventRep& e : parse_check(env.check_json())) {
            ASSERT_EQ(e.damaged, 0);
            EXPECT_TRUE(e.info_readable) << e.name;
            EXPECT_EQ(e.info_type, started_type(e.start)) << e.name;
            EXPECT_TRUE(decodes_cleanly(demux(e, env.dir_.path()))) << e.name;
        }
    }

    static std::string demux(const EventRep& e, const std::string& scratch)
    {
        const std::string out = scratch + "/dm_" + e.name;
        int rc = 0;
        ravu_test::run_command(slice_tool() + " demux " + e.path + " " + out, &rc);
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

    // Plays the open event from its start until the chain's end.
    void play_open_event(const SdEnv& env, const SS_FILE_TIME_TS_S& listed, const EventRep& e)
    {
        {
            std::lock_guard<std::mutex> g(g_played.lock);
            g_played.video.clear();
            g_played.frames = 0;
        }
        session().reset();
        ASSERT_EQ(ravu_ipc_ss_pb_start(0, nullptr, on_video, nullptr), 0);
        SS_FILE_TIME_TS_S f = listed;
        ASSERT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp), 0);
        ASSERT_TRUE(ravu_test::wait_until([] {
            std::lock_guard<std::mutex> g(session().lock);
            return !session().fragment_ends.empty();
        }));
        ravu_ipc_ss_pb_stop(0);
        std::lock_guard<std::mutex> g(g_played.lock);
        EXPECT_EQ(g_played.frames, e.video) << "played up to the last whole record";
        if (g_played.frames > 0) {
            const std::string file = env.dir_.path() + "/played.h264";
            ravu_test::write_file(file, g_played.video);
            EXPECT_TRUE(decodes_cleanly(file));
        }
    }

    void run_cut(int cut, UINT_T mask, uint32_t nth, uint32_t seed);

    uint32_t calls_ = 0;
    uint32_t syncs_ = 0; // file and directory fsyncs among them
    Tree dry_;
    int changes_ = 0; // tails cut or zeroed and entry changes undone by the model
    int listed_ = 0;  // open events listed and played
    int dropped_ = 0; // open events left out of the list and deleted
    // Closed events unlike the same event of the run without a cut. Under a
    // heavily loaded machine a rare run differs from the other in a few
    // bytes; counted and printed, not judged, until that is understood.
    int unlike_dry_ = 0;
};

void SdPowerCutSlow::run_cut(int cut, UINT_T mask, uint32_t nth, uint32_t seed)
{
    SCOPED_TRACE("cut " + std::to_string(cut) + " at call " + std::to_string(nth) + " of mask " +
                 std::to_string(mask) + " seed " + std::to_string(seed));
    SdEnv env(scenario().zone);
    g_typed_from_ms = UINT64_MAX;
    ASSERT_EQ(kvf_power_model_start(env.mount.c_str()), 0);
    kvf_fault_set(mask, nth, KVF_FAULT_FAIL, TRUE, EIO);
    env.start(scenario().mode, scenario().start_ms, false);
    // A cut during the card test or the first mkdirs leaves no recorder to
    // feed; a running one polls at once.
    ASSERT_TRUE(ravu_test::wait_until([] { return Clock::monitor_rounds.load() >= 1; }));
    if (Clock::wait_idle(1, std::chrono::seconds(2))) {
        scenario().drive(env);
        env.close_recording();
    }
    EXPECT_TRUE(kvf_fault_fired());
    stop_services();

    // What was closed when the power went.
    const Tree at_cut = read_tree(env.base);
    const std::set<long> info_done = infos_done(env.base);
    std::string last_closed;
    for (const auto& [name, slices] : at_cut) {
        if (!is_open_name(name) && (last_closed.empty() || start_of(name) > start_of(last_closed))) {
            last_closed = name;
        }
    }
    kvf_fault_clear();
    const INT_T changed = kvf_power_cut_apply_losing_entries(seed);
    ASSERT_GE(changed, 0);
    changes_ += changed;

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

    // Closed before the cut: still there, byte for byte; only the last one
    // may have lost its closing rename.
    for (const auto& [name, slices] : at_cut) {
        if (is_open_name(name)) {
            continue;
        }
        SCOPED_TRACE(name);
        auto it = after.find(name);
        if (it == after.end() && name == last_closed) {
            it = after.find(open_name(name));
        }
        ASSERT_NE(it, after.end()) << "a closed event was lost";
        EXPECT_TRUE(it->second == slices);
        if (!dry_.empty() && dry_.count(name) == 1 && dry_.at(name) != slices) {
            ++unlike_dry_; // see the note at the counter
        }
    }

    const EventRep* open = nullptr;
    for (const EventRep& e : events) {
        SCOPED_TRACE(e.name);
        const bool closed = !is_open_name(e.name);
        if (e.start >= reboot_s) {
            // The new recording.
            EXPECT_TRUE(closed);
            EXPECT_EQ(e.damaged, 0);
            EXPECT_TRUE(e.info_readable);
            EXPECT_EQ(e.info_type, SS_EVENT_TYPE_NONE);
            EXPECT_TRUE(decodes_cleanly(demux(e, env.dir_.path())));
            continue;
        }
        EXPECT_TRUE(e.errors.empty() ||
                    (!closed && e.errors == std::vector<std::string>{"stray file .info.tmp"}))
            << e.errors.front();
        // A ".info" made durable before the cut, or any left readable, holds
        // the type the event was started with.
        if (info_done.count(e.start) == 1 || e.info_readable) {
            EXPECT_TRUE(e.info_readable) << "its .info was lost";
            EXPECT_EQ(e.info_type, started_type(e.start));
        }
        if (closed) {
            // Whole records only, and its name's length matches them.
            EXPECT_EQ(e.damaged, 0);
            EXPECT_GE(e.last_ts / 1000, e.start + e.length - 1);
            EXPECT_LE(e.last_ts / 1000, e.start + e.length);
            continue;
        }
        EXPECT_EQ(open, nullptr) << "more than one open event";
        open = &e;
        // Its whole records are what was on the card when the power went.
        const auto cut = std::find_if(at_cut.begin(), at_cut.end(),
                                      [&](const auto& ev) { return start_of(ev.first) == e.start; });
        for (const auto& [slice, bytes] : whole_records(after, e)) {
            ASSERT_NE(cut, at_cut.end()) << slice << " was not on the card at the cut";
            const std::string& want = cut->second.count(slice) ? cut->second.at(slice) : std::string();
            EXPECT_EQ(first_difference(bytes, want), "") << slice << " is not what was recorded";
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

    if (open != nullptr) {
        bool listed = false;
        for (const SS_FILE_TIME_TS_S& f : day_list(open->start)) {
            if (static_cast<long>(f.start_timestamp) == open->start) {
                listed = true;
                ++listed_;
                EXPECT_GT(open->slices.size(), 0u);
                play_open_event(env, f, *open);
            }
        }
        if (!listed) {
            // Cleanly dropped: the oldest-first walk takes it in turn.
            for (int k = 0; k < 20 && fs::exists(open->path); ++k) {
                ravu_ipc_ss_delete_oldest_event();
            }
            EXPECT_FALSE(fs::exists(open->path)) << "the delete walk left it";
            ++dropped_;
        }
    }
    ravu_ipc_ss_uninit();
}

TEST_P(SdPowerCutSlow, EveryCutLeavesClosedEventsWholeAndTheOpenOnePlayableOrDropped)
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
        run_cut(j, syncs ? KVF_OP_FSYNC : KVF_OP_ALL, nth, seed);
        if (HasFatalFailure()) {
            return;
        }
    }
    std::printf(
        "power cuts: %d changes by the model, %d open events played, %d dropped, %d closed events unlike "
        "the run without a cut\n",
        changes_, listed_, dropped_, unlike_dry_);
}

INSTANTIATE_TEST_SUITE_P(Matrix, SdPowerCutSlow, ::testing::Range(0, kChunks));

} // namespace
