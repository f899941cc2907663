// links: platform
// The whole device as scripts/run starts it (release build, fresh device root,
// every peer, the run's own namespaces): the time from the start of the run to
// the device's "intercom ready" (enrolment included), and the device process's
// resident memory (VmRSS of "/proc/<pid>/status") idle after online, sampled
// once a second for 10 s, and what holds it (bench/device_rss_breakdown.py:
// rss_* counters, the list of mappings in rss_breakdown.txt beside the run's
// output). BM_DeviceRunSessions drives phone-side clients
// through bench/device_run_sessions.py: offer to first video frame against the
// ICE connection time of the same sessions (p50/p95), and VmRSS with 1 to 6
// live sessions and after 10 and 1,000 connect/close cycles (their ratio),
// the median of each step of the first-frame timeline (tl_*), and the
// device's CPU per second of live video with 0, 1, 2 and 4 phones watching,
// against the floor of sealing and sending the same bytes
// (bench_live_send_floor, beside this program).
// BM_DeviceRunIdleWakeups: the idle online device over 60 s (RAVU_BENCH_IDLE_S):
// its wake-ups a second (voluntary and involuntary context switches of every
// thread in "/proc/<pid>/task/*/status") and its share of one core, with the
// wake-ups of each thread by name, and both figures split between the
// device's own threads and the host's stand-ins for the chip's encoder and
// audio hardware ("emu_*" threads: on the board the hardware raises the
// stream descriptor itself and no thread of the program wakes for it), and
// own_wakeups_per_s, the device's threads but those and the capture threads
// (one wake-up a frame), beside its goal.
// BM_DeviceRunViewers: what each viewer costs (bench/device_run_sessions.py
// --cost: phones and browsers, main and sub stream, 0 to the most viewers,
// each goal beside its figure); BM_DeviceRunLatency: the cloud's unlock to
// the order on the line, the doorbell to its report and to the notification
// (bench/device_run_latency.py). Both start their own runs, the device pinned
// to two CPUs, and leave their whole output beside the run's.
// RAVU_BENCH_DEVICE_BIN runs another device program (an older build, for a
// before/after in the same run).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/subprocess.h"
#include "common/wait_until.h"

namespace
{

namespace fs = std::filesystem;

// The device program beside this benchmark in the same build folder.
std::string DeviceProgram()
{
    if (const char* other = std::getenv("RAVU_BENCH_DEVICE_BIN"); other != nullptr && *other != '\0') {
        return other;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "src" / "app" / "ravu_intercom").string();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

long DevicePid(const std::string& work)
{
    std::istringstream in(ReadAll(work + "/pids"));
    std::string name;
    long pid = 0;
    while (in >> name >> pid) {
        if (name == "device") {
            return pid;
        }
    }
    return 0;
}

// The run started on a fresh work folder, once the device is online; false
// (with the reason set on the state) when it did not come online.
bool StartRun(benchmark::State& state, ravu_test::Child& run, const std::string& base, const std::string& bin)
{
    const std::string work = base + "/work";
    fs::remove_all(work);
    fs::create_directories(work);
    run.start({std::string(RAVU_SOURCE_DIR) + "/scripts/run", "--quiet", "--fresh", "--no-web", "--work",
               work, "--bin", bin, "--cache", base + "/cache"},
              base + "/run.out");
    const bool online = ravu_test::wait_until(
        [&] { return ReadAll(work + "/logs/device.log").find("] intercom ready\r\n") != std::string::npos; },
        std::chrono::seconds(300));
    if (!online) {
        state.SkipWithError(("the device did not come online (see " + base + ")").c_str());
        run.kill(SIGINT);
    }
    return online;
}

long VmRssKib(long pid)
{
    std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Idle VmRSS at most what it was once the streamer took its frame buffer
// only while connected.
constexpr double kIdleRssGoalKib = 14204;

void BM_DeviceRunIdle(benchmark::State& state)
{
    const std::string bin = DeviceProgram();
    if (!fs::exists(bin)) {
        state.SkipWithError(("no device program at " + bin).c_str());
        return;
    }
    const std::string base = "/tmp/ravu_bench_run";
    const std::string work = base + "/work";
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        ravu_test::Child run;
        if (!StartRun(state, run, base, bin)) {
            return;
        }
        const double to_online_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const long pid = DevicePid(work);
        long last = 0;
        long peak = 0;
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            last = VmRssKib(pid);
            peak = std::max(peak, last);
        }
        // What holds the idle memory: heap, arenas, thread stacks, other
        // anonymous maps, files (the whole list beside the run's output).
        const std::string breakdown = base + "/rss_breakdown.txt";
        fs::remove(breakdown); // the output is appended to
        ravu_test::run({"/usr/bin/python3", std::string(RAVU_SOURCE_DIR) + "/bench/device_rss_breakdown.py",
                        std::to_string(pid)},
                       breakdown);
        run.kill(SIGINT);
        state.SetIterationTime(to_online_s);
        state.counters["start_to_online_s"] = to_online_s;
        state.counters["vmrss_idle_kib"] = static_cast<double>(last);
        state.counters["vmrss_idle_peak_kib"] = static_cast<double>(peak);
        state.counters["vmrss_idle_goal_kib"] = kIdleRssGoalKib;
        std::istringstream in(ReadAll(breakdown));
        std::string name;
        std::string value;
        while (in >> name >> value) {
            if (name.rfind("rss_", 0) == 0) {
                state.counters[name] = std::strtod(value.c_str(), nullptr);
            }
            std::getline(in, value);
        }
    }
    fs::remove_all(work);
}

// The cycle count: RAVU_BENCH_RUN_CYCLES, else 1000 (four sessions at a time
// take about five minutes).
std::string Cycles()
{
    const char* v = std::getenv("RAVU_BENCH_RUN_CYCLES");
    return v != nullptr && *v != '\0' ? v : "1000";
}

void BM_DeviceRunSessions(benchmark::State& state)
{
    const std::string bin = DeviceProgram();
    if (!fs::exists(bin)) {
        state.SkipWithError(("no device program at " + bin).c_str());
        return;
    }
    const std::string base = "/tmp/ravu_bench_sessions";
    // The device's side of the first-frame timeline.
    setenv("RAVU_RUN_FIRST_FRAME_LOG", "1", 1);
    for (auto _ : state) {
        ravu_test::Child run;
        if (!StartRun(state, run, base, bin)) {
            return;
        }
        const auto began = std::chrono::steady_clock::now();
        const std::string out = base + "/sessions.out";
        fs::remove(out);
        const fs::path floor = fs::read_symlink("/proc/self/exe").parent_path() / "bench_live_send_floor";
        ravu_test::run({"/usr/bin/python3", std::string(RAVU_SOURCE_DIR) + "/bench/device_run_sessions.py",
                        "--work", base + "/work", "--cycles", Cycles(), "--floor-program", floor.string()},
                       out);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        run.kill(SIGINT);
        std::istringstream in(ReadAll(out));
        std::string name;
        std::string value;
        while (in >> name >> value) {
            if (name == "error") {
                std::getline(in, value);
                state.SkipWithError(("sessions: " + value + " (see " + base + ")").c_str());
                return;
            }
            state.counters[name] = std::strtod(value.c_str(), nullptr);
        }
    }
}

// Runs a device_run_*.py script on the device program; its "name value"
// lines as counters ("goal_<name>" the goal printed beside a figure), its
// whole output in out. Lines of a table ("#", "thread_", "perf_") are left
// to the output.
void ScriptCounters(benchmark::State& state, const std::string& script, const std::vector<std::string>& args,
                    const std::string& out)
{
    fs::remove(out);
    std::vector<std::string> argv{"/usr/bin/python3", std::string(RAVU_SOURCE_DIR) + "/bench/" + script,
                                  "--bin", DeviceProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto began = std::chrono::steady_clock::now();
    ravu_test::run(argv, out);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::istringstream in(ReadAll(out));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        std::string value;
        std::string goal;
        if (!(words >> name >> value) || name[0] == '#' || name.rfind("thread_", 0) == 0 ||
            name.rfind("perf_", 0) == 0) {
            continue;
        }
        if (name == "error") {
            state.SkipWithError((script + ": " + line + " (see " + out + ")").c_str());
            return;
        }
        state.counters[name] = std::strtod(value.c_str(), nullptr);
        if (words >> goal && goal.rfind("<=", 0) == 0) {
            state.counters["goal_" + name] = std::strtod(goal.c_str() + 2, nullptr);
        }
    }
}

void BM_DeviceRunViewers(benchmark::State& state)
{
    const std::string base = "/tmp/ravu_bench_viewers";
    fs::create_directories(base);
    const fs::path floor = fs::read_symlink("/proc/self/exe").parent_path() / "bench_live_send_floor";
    for (auto _ : state) {
        ScriptCounters(state, "device_run_sessions.py",
                       {"--cost", "--perf", "--base", base, "--floor-program", floor.string()},
                       base + "/viewers.out");
    }
}

void BM_DeviceRunLatency(benchmark::State& state)
{
    const std::string base = "/tmp/ravu_bench_latency";
    fs::create_directories(base);
    for (auto _ : state) {
        ScriptCounters(state, "device_run_latency.py", {"--base", base}, base + "/latency.out");
    }
}

// One thread's name, context switches and CPU ticks (utime + stime).
struct ThreadSample {
    std::string name;
    long switches = 0;
    long ticks = 0;
};

long StatusField(const std::string& status, const std::string& key)
{
    const size_t at = status.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// Thread id -> sample, for every thread of the process.
std::map<long, ThreadSample> SampleThreads(long pid)
{
    std::map<long, ThreadSample> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(task, ec)) {
        const std::string dir = entry.path().string();
        const std::string status = "\n" + ReadAll(dir + "/status");
        ThreadSample t;
        std::getline(std::istringstream(ReadAll(dir + "/comm")), t.name);
        t.switches = StatusField(status, "voluntary_ctxt_switches") +
                     StatusField(status, "nonvoluntary_ctxt_switches");
        // utime and stime are fields 14 and 15, counted after the ")" that ends the name.
        const std::string stat = ReadAll(dir + "/stat");
        std::istringstream rest(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
        std::string field;
        for (int i = 3; i <= 13 && rest >> field; ++i) {
        }
        long utime = 0;
        long stime = 0;
        rest >> utime >> stime;
        t.ticks = utime + stime;
        out[std::stol(entry.path().filename().string())] = t;
    }
    return out;
}

// The capture threads read each frame of the encoder and the audio input as
// it comes: one wake-up a frame, by design.
bool IsCaptureThread(const std::string& name)
{
    return name == "GetVencStream" || name == "audio_ai";
}

// The device's other threads together, idle: wake-ups a second at most.
constexpr double kOwnWakeupsGoal = 10;

int IdleSeconds()
{
    const char* v = std::getenv("RAVU_BENCH_IDLE_S");
    return v != nullptr && *v != '\0' ? std::atoi(v) : 60;
}

void BM_DeviceRunIdleWakeups(benchmark::State& state)
{
    const std::string bin = DeviceProgram();
    if (!fs::exists(bin)) {
        state.SkipWithError(("no device program at " + bin).c_str());
        return;
    }
    const std::string base = "/tmp/ravu_bench_wakeups";
    const int seconds = IdleSeconds();
    for (auto _ : state) {
        ravu_test::Child run;
        if (!StartRun(state, run, base, bin)) {
            return;
        }
        const long pid = DevicePid(base + "/work");
        std::this_thread::sleep_for(std::chrono::seconds(5)); // the start's own work settles
        const auto before = SampleThreads(pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = SampleThreads(pid);
        const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        run.kill(SIGINT);
        // Threads that came or went in the window count from zero or are left out.
        std::map<std::string, long> by_name;
        long switches = 0;
        long ticks = 0;
        long stand_in_switches = 0;
        long stand_in_ticks = 0;
        long capture_switches = 0;
        for (const auto& [tid, t] : after) {
            const auto was = before.find(tid);
            const long ds = t.switches - (was == before.end() ? 0 : was->second.switches);
            const long dt = t.ticks - (was == before.end() ? 0 : was->second.ticks);
            switches += ds;
            ticks += dt;
            if (t.name.rfind("emu_", 0) == 0) {
                stand_in_switches += ds;
                stand_in_ticks += dt;
            } else if (IsCaptureThread(t.name)) {
                capture_switches += ds;
            }
            by_name[t.name.empty() ? "?" : t.name] += ds;
        }
        const auto pct_of_core = [&](long n) {
            return 100.0 * static_cast<double>(n) / static_cast<double>(sysconf(_SC_CLK_TCK)) / span;
        };
        state.SetIterationTime(span);
        state.counters["wakeups_per_s"] = static_cast<double>(switches) / span;
        state.counters["cpu_pct_of_core"] = pct_of_core(ticks);
        state.counters["device_wakeups_per_s"] = static_cast<double>(switches - stand_in_switches) / span;
        state.counters["device_cpu_pct_of_core"] = pct_of_core(ticks - stand_in_ticks);
        state.counters["hw_stand_in_wakeups_per_s"] = static_cast<double>(stand_in_switches) / span;
        state.counters["own_wakeups_per_s"] =
            static_cast<double>(switches - stand_in_switches - capture_switches) / span;
        state.counters["own_wakeups_goal"] = kOwnWakeupsGoal;
        for (const auto& [name, n] : by_name) {
            state.counters["wk_" + name] = static_cast<double>(n) / span;
        }
    }
    fs::remove_all(base + "/work");
}

} // namespace

BENCHMARK(BM_DeviceRunIdleWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DeviceRunSessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DeviceRunIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DeviceRunViewers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DeviceRunLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
