// links: rtc
// Heap of P2P engine sessions (glibc mallinfo2) and the process's threads
// (/proc/self/task). The device engine runs here; the peer is our caller
// engine in a second process (this program again, started with
// RAVU_BENCH_ENGINE_CALLER set), both joined through the relay double's UDP
// relay on loopback, signalling over the child's stdin and stdout.
// Reported: the heap one session holds idle and while echoing 1 Mbit/s beside
// the sum of its queue budgets (the bound), the same as resident anonymous
// memory (the mbuf slabs are page mappings outside the heap), and after the connect/echo/close
// cycles the heap and thread count against the baseline taken before the
// first measured cycle (one warm-up cycle first; goal: within 64 KiB, threads
// equal). mallinfo2 counts as in use the freed chunks glibc parks in each
// thread's cache (up to 7 per size class per thread, kept until the thread
// ends), so the engine's long-lived threads fill their caches over the
// cycles; BM_EngineSessionMemoryUncached runs the same in a child of this
// program with those caches off (GLIBC_TUNABLES glibc.malloc.tcache_count=0),
// which leaves what the engine itself still holds.
#include "bench_cloud_source.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "p2p/p2p_log.h"
#include "p2p/relay_peers.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_p2p_session.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char* kCallerEnv = "RAVU_BENCH_ENGINE_CALLER";
constexpr const char* kRelaySession = "bench-relay-"; // and the cycle number
constexpr int kChannel = 1;

size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// Resident anonymous bytes (RssAnon): also the session pools' slabs, which
// are page mappings of their own and not in the heap's count.
size_t anon_resident()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "RssAnon: %zu kB", &kib) == 1) {
            break;
        }
    }
    fclose(f);
    return kib * 1024;
}

size_t thread_count()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

ravu_p2p_rtc_options_t options(const char* local_id, int (*on_signaling)(const char*, const char*, uint32_t))
{
    ravu_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof(o.local_id), "%s", local_id);
    o.cb.on_signaling = on_signaling;
    o.cb.on_log = [](const char*, uint32_t) { return 0; };
    o.max_channel_number = 4;
    o.max_session_number = 8;
    o.video_bitrate_kbps = 1000;
    return o;
}

// ---- the caller process ------------------------------------------------------

std::mutex g_out_mutex;

int caller_out(const char*, const char* msg, uint32_t len)
{
    std::lock_guard<std::mutex> guard(g_out_mutex);
    std::cout << std::string(msg, len) << std::endl;
    return 0;
}

// "#cycle N BYTES RATE PORT": connects with session "cN" through the UDP relay
// on PORT, writes BYTES on the channel (RATE bytes a second, 0: at once),
// reads them back, holds the session until "#close", closes, says "#done N OK".
void caller_cycle(int n, size_t bytes, size_t rate, int port, std::atomic<bool>& close_now)
{
    const std::string token =
        R"({"session":{"uid":"u","devId":"dev1","sessionId":"c)" + std::to_string(n) +
        R"(","iceUfrag":"cufr","icePassword":"callerpassword0123456789","aesKey":"00112233445566778899aabbccddeeff"},)"
        R"("udpRelay":{"urls":["udp4:127.0.0.1:)" +
        std::to_string(port) + R"("],"domain":"relay.test","sessionId":")" + kRelaySession +
        std::to_string(n) + R"(","username":"relay-user","credential":"relay-credential-0123456789"}})";
    const int h =
        ravu_p2p_rtc_connect("dev1", token.c_str(), static_cast<int>(token.size()), "bench", 0, 10000);
    bool ok = h > 0;
    if (ok) {
        std::vector<uint8_t> data(bytes, 0x5a);
        std::thread writer([&] {
            const size_t step = rate > 0 ? std::max<size_t>(rate / 100, 1) : bytes;
            for (size_t off = 0; off < bytes; off += step) {
                const int len = static_cast<int>(std::min(step, bytes - off));
                if (ravu_p2p_rtc_send_data(h, kChannel, data.data() + off, len, -1) != len) {
                    return;
                }
                if (rate > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // pacing the load
                }
            }
        });
        size_t got = 0;
        std::vector<uint8_t> buf(8192);
        ravu_test::wait_until(
            [&] {
                int len = static_cast<int>(buf.size());
                if (ravu_p2p_rtc_recv_data(h, kChannel, buf.data(), &len, 50) == 0) {
                    got += static_cast<size_t>(len);
                }
                return got >= bytes;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(0));
        writer.join();
        ok = got == bytes;
        ravu_test::wait_until([&] { return close_now.load(); }, std::chrono::seconds(120));
        ravu_p2p_rtc_close(h, 1);
    }
    std::lock_guard<std::mutex> guard(g_out_mutex);
    std::cout << "#done " << n << (ok ? " 1" : " 0") << std::endl;
}

void run_caller()
{
    ravu_p2p_log_set_quiet(1);
    ravu_p2p_rtc_set_session_ops(ravu_p2p_rtc_engine_session_ops());
    const ravu_p2p_rtc_options_t o = options("app1", caller_out);
    if (ravu_p2p_rtc_init(&o) != 0) {
        return;
    }
    std::thread cycle;
    std::atomic<bool> close_now{false};
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line[0] == '{') {
            ravu_p2p_rtc_set_signaling("dev1", line.c_str(), static_cast<int>(line.size()));
        } else if (line.rfind("#cycle", 0) == 0) {
            int n = 0;
            size_t bytes = 0;
            size_t rate = 0;
            int port = 0;
            sscanf(line.c_str(), "#cycle %d %zu %zu %d", &n, &bytes, &rate, &port);
            if (cycle.joinable()) {
                cycle.join();
            }
            close_now = false;
            cycle = std::thread([=, &close_now] { caller_cycle(n, bytes, rate, port, close_now); });
        } else if (line == "#close") {
            close_now = true;
        }
    }
    close_now = true;
    if (cycle.joinable()) {
        cycle.join();
    }
    ravu_p2p_rtc_deinit();
}

[[maybe_unused]] const int g_caller = [] {
    if (getenv(kCallerEnv) != nullptr) {
        benchmark::RegisterBenchmark("caller_process", [](benchmark::State& state) {
            for (auto _ : state) {
                run_caller();
            }
        })->Iterations(1);
    }
    return 0;
}();

// ---- the device side -----------------------------------------------------------

// This program as the caller, over two pipes. Lines are read as they come and
// kept nowhere, so the device's heap holds only the engine's own.
class CallerChild
{
public:
    CallerChild()
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::string self(4096, '\0');
        const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
        self.resize(n > 0 ? static_cast<size_t>(n) : 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setenv(kCallerEnv, "1", 1);
            execl(self.c_str(), self.c_str(), "--benchmark_filter=caller_process",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~CallerChild()
    {
        close(to_);
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
        if (from_ != nullptr) {
            fclose(from_);
        }
    }
    CallerChild(const CallerChild&) = delete;
    CallerChild& operator=(const CallerChild&) = delete;

    void write_line(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fprintf(stderr, "caller pipe closed\n");
        }
    }
    // The next line, or false at the end.
    bool read_line(std::string* line)
    {
        char* buf = nullptr;
        size_t cap = 0;
        const ssize_t n = from_ != nullptr ? getline(&buf, &cap, from_) : -1;
        if (n > 0) {
            line->assign(buf, static_cast<size_t>(n) - (buf[n - 1] == '\n' ? 1 : 0));
        }
        free(buf);
        return n > 0;
    }
    void close_input()
    {
        close(to_);
        to_ = -1;
    }

private:
    std::mutex mutex_;
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

CallerChild* g_child = nullptr;

int device_out(const char*, const char* msg, uint32_t len)
{
    if (g_child != nullptr) {
        g_child->write_line(std::string(msg, len));
    }
    return 0;
}

class Device
{
public:
    Device(CallerChild& child) : child_(child)
    {
        g_child = &child;
        ravu_p2p_log_set_quiet(1);
        ravu_p2p_rtc_set_session_ops(ravu_p2p_rtc_engine_session_ops());
        const ravu_p2p_rtc_options_t o = options("dev1", device_out);
        ok_ = ravu_p2p_rtc_init(&o) == 0;
        pump_ = std::thread([this] { pump(); });
    }
    ~Device()
    {
        child_.close_input(); // the caller ends, and with it the pump
        pump_.join();
        ravu_p2p_rtc_deinit();
        g_child = nullptr;
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return ok_; }

    // One cycle; run_while_streaming runs once the echo is done and before the close.
    bool cycle(int n, size_t bytes, size_t rate, uint16_t port,
               const std::function<void()>& while_streaming = {})
    {
        child_.write_line("#cycle " + std::to_string(n) + " " + std::to_string(bytes) + " " +
                          std::to_string(rate) + " " + std::to_string(port));
        // A session the device fails is never listed: stop listening once
        // the caller is done with the cycle.
        std::atomic<int> listened{0};
        std::thread listener([&] { listened = ravu_p2p_rtc_listen(); });
        ravu_test::wait_until([&] { return listened.load() != 0 || done_.load() >= n; },
                              std::chrono::seconds(300));
        if (listened.load() == 0) {
            ravu_p2p_rtc_listen_break();
        }
        listener.join();
        const int h = listened.load();
        if (h <= 0) {
            return false;
        }
        std::thread echo([h] {
            std::vector<uint8_t> buf(8192);
            for (;;) {
                int len = static_cast<int>(buf.size());
                const int rc = ravu_p2p_rtc_recv_data(h, kChannel, buf.data(), &len, 50);
                if (rc == -13 || rc == -11 || rc == -1) {
                    return;
                }
                if (rc == 0 && ravu_p2p_rtc_send_data(h, kChannel, buf.data(), len, -1) != len) {
                    return;
                }
            }
        });
        const std::string done = "#done " + std::to_string(n);
        if (while_streaming) {
            while_streaming();
        }
        child_.write_line("#close");
        const bool finished =
            ravu_test::wait_until([&] { return done_.load() >= n; }, std::chrono::seconds(180));
        echo.join();
        ravu_p2p_rtc_close(h, 1);
        ravu_p2p_rtc_session_info_t info{};
        ravu_test::wait_until([&] { return ravu_p2p_rtc_get_session_info(h, &info) != 0; });
        return finished && ok_cycles_.load() >= n;
    }

private:
    void pump()
    {
        std::string line;
        while (child_.read_line(&line)) {
            if (!line.empty() && line[0] == '{') {
                ravu_p2p_rtc_set_signaling("app1", line.c_str(), static_cast<int>(line.size()));
            } else if (line.rfind("#done ", 0) == 0) {
                int n = 0;
                int ok = 0;
                sscanf(line.c_str(), "#done %d %d", &n, &ok);
                if (ok != 0) {
                    ok_cycles_ = n;
                }
                done_ = n;
            }
        }
    }

    CallerChild& child_;
    bool ok_ = false;
    std::atomic<int> done_{0};
    std::atomic<int> ok_cycles_{0};
    std::thread pump_;
};

// The queue budgets of one session with these options: every data channel's
// two queues and the control channel's.
double queue_budget()
{
    const ravu_p2p_rtc_options_t o = options("dev1", device_out);
    ravu_p2p_rtc_options_t clamped = o;
    ravu_p2p_rtc_apply_option_limits(&clamped);
    double sum = 2.0 * RTC_CHANNEL_CONTROL_QUEUE;
    for (uint32_t i = 0; i < clamped.max_channel_number; ++i) {
        sum += clamped.send_buf_size[i] + clamped.recv_buf_size[i];
    }
    return sum;
}

void BM_EngineSessionMemory(benchmark::State& state)
{
    const char* more = getenv("RAVU_BENCH_CYCLES"); // to watch the trend over longer runs
    const int cycles = more != nullptr ? atoi(more) : static_cast<int>(state.range(0));
    signal(SIGPIPE, SIG_IGN); // a caller that died shows as a failed cycle
    relaytest::RelayOptions ro;
    // A relay session per cycle: the double keeps the ends it paired.
    ro.tokens.clear();
    for (int i = 0; i <= cycles + 3; ++i) {
        ro.tokens.push_back(relaytest::Token{kRelaySession + std::to_string(i)});
    }
    ro.knobs = {"quiet_data=1"};
    relaytest::RelayDouble relay(ro);
    if (!relay.ok()) {
        state.SkipWithError("relay double did not start");
        return;
    }
    CallerChild child;
    Device dev(child);
    if (!dev.ok()) {
        state.SkipWithError("engine init failed");
        return;
    }
    for (auto _ : state) {
        int n = 1;
        if (!dev.cycle(n++, 4096, 0, relay.udp_port())) { // warm-up
            state.SkipWithError("warm-up cycle failed");
            return;
        }
        malloc_trim(0);
        const size_t base_heap = heap_in_use();
        const size_t base_anon = anon_resident();
        const size_t base_threads = thread_count();
        double idle = 0;
        double idle_anon = 0;
        double echoing = 0;
        // Idle: the session streams, nothing moves.
        dev.cycle(n++, 1, 0, relay.udp_port(), [&] {
            idle = static_cast<double>(heap_in_use()) - base_heap;
            idle_anon = static_cast<double>(anon_resident()) - static_cast<double>(base_anon);
        });
        // Echoing 1 Mbit/s for 3 s: the largest heap seen.
        size_t peak = 0;
        size_t peak_anon = 0;
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max(peak, heap_in_use());
                peak_anon = std::max(peak_anon, anon_resident());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        dev.cycle(n++, 375000, 125000, relay.udp_port());
        sampling = false;
        sampler.join();
        echoing = static_cast<double>(peak) - base_heap;
        int failed = 0;
        for (int i = 0; i < cycles; ++i) {
            failed += dev.cycle(n++, 16384, 0, relay.udp_port()) ? 0 : 1;
        }
        malloc_trim(0);
        state.counters["idle_session_heap"] = idle;
        state.counters["echo_1mbit_session_heap"] = echoing;
        // The process's resident anonymous memory above the base: the heap's
        // part plus the slabs, and whatever the allocator keeps resident.
        state.counters["idle_session_anon_rss"] = idle_anon;
        state.counters["echo_1mbit_session_anon_rss"] =
            static_cast<double>(peak_anon) - static_cast<double>(base_anon);
        state.counters["queue_budget"] = queue_budget();
        state.counters["heap_after_cycles"] = static_cast<double>(heap_in_use()) - base_heap;
        state.counters["threads_after_cycles"] =
            static_cast<double>(thread_count()) - static_cast<double>(base_threads);
        state.counters["failed_cycles"] = failed;
    }
}
BENCHMARK(BM_EngineSessionMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

// The same in a child of this program without glibc's per-thread caches: its
// counters, read from the child's JSON report.
void BM_EngineSessionMemoryUncached(benchmark::State& state)
{
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const char* tunables = getenv("GLIBC_TUNABLES");
    const std::string env = std::string("GLIBC_TUNABLES=") +
                            (tunables != nullptr ? tunables + std::string(":") : "") +
                            "glibc.malloc.tcache_count=0";
    for (auto _ : state) {
        int rc = -1;
        const std::string out = ravu_test::run_command(
            "env '" + env + "' '" + self +
                "' '--benchmark_filter=^BM_EngineSessionMemory/' --benchmark_format=json",
            &rc);
        const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> report(cJSON_Parse(out.c_str()), &cJSON_Delete);
        const cJSON* runs = cJSON_GetObjectItemCaseSensitive(report.get(), "benchmarks");
        const cJSON* run = cJSON_GetArrayItem(runs, 0);
        const cJSON* error = cJSON_GetObjectItemCaseSensitive(run, "error_message");
        if (rc != 0 || run == nullptr || error != nullptr) {
            state.SkipWithError(("the uncached child failed: " +
                                 std::string(cJSON_IsString(error) ? error->valuestring : "no report"))
                                    .c_str());
            return;
        }
        for (const char* name : {"idle_session_heap", "echo_1mbit_session_heap", "queue_budget",
                                 "heap_after_cycles", "threads_after_cycles", "failed_cycles"}) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(run, name);
            state.counters[name] = cJSON_IsNumber(v) ? v->valuedouble : -1;
        }
    }
}
BENCHMARK(BM_EngineSessionMemoryUncached)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
