// links: p2p
// A frame of 20 datagrams of 1,200 bytes to a receiver on loopback, sent one
// system call per datagram (the lone road) against held and handed to the
// kernel in one sendmmsg at the release. The time is the sending's own (the
// receiver is drained apart); "sys_us/frame" is the kernel time of the
// sending thread per frame (getrusage of the thread, tick-sampled: read it
// over many frames).
#include "p2p/util/udp_send_batch.h"
#include "p2p/p2p_log.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kFrame = 20;
constexpr size_t kDatagram = 1200;

double thread_sys_us()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_stime.tv_sec) * 1e6 + static_cast<double>(ru.ru_stime.tv_usec);
}

void send_frames(benchmark::State& state, bool held)
{
    ravu_p2p_log_set_quiet(1);
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    socklen_t len = sizeof(to);
    getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    int big = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));

    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_udp_t udp;
    uv_udp_init(&loop, &udp);
    sockaddr_in local{};
    uv_ip4_addr("127.0.0.1", 0, &local);
    uv_udp_bind(&udp, reinterpret_cast<const sockaddr*>(&local), 0);
    std::unique_ptr<ravu_p2p_udp_batch> batch;
    std::vector<char> payload(kDatagram, 'v');
    const uv_buf_t buf = uv_buf_init(payload.data(), static_cast<unsigned>(payload.size()));
    std::array<char, 2048> sink{};

    double sys_us = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        const double sys0 = thread_sys_us();
        const auto t0 = std::chrono::steady_clock::now();
        if (held) {
            ravu_p2p_udp_batch_hold(&batch);
        }
        int taken = 0;
        for (int i = 0; i < kFrame; ++i) {
            const int r =
                ravu_p2p_udp_batch_send(batch.get(), &udp, &buf, reinterpret_cast<const sockaddr*>(&to));
            taken += r > 0 ? 1 : 0;
        }
        if (held) {
            taken = ravu_p2p_udp_batch_release(batch.get(), &udp);
        }
        const auto t1 = std::chrono::steady_clock::now();
        sys_us += thread_sys_us() - sys0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        lost += kFrame - taken;
        while (recv(rx, sink.data(), sink.size(), 0) > 0) {
        }
    }
    state.counters["sys_us/frame"] = sys_us / static_cast<double>(state.iterations());
    state.counters["refused"] = static_cast<double>(lost);
    state.SetItemsProcessed(state.iterations() * kFrame);
    uv_close(reinterpret_cast<uv_handle_t*>(&udp), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    close(rx);
}

void BM_FrameOneCallPerDatagram(benchmark::State& state)
{
    send_frames(state, false);
}

void BM_FrameHeldOneSendmmsg(benchmark::State& state)
{
    send_frames(state, true);
}

BENCHMARK(BM_FrameOneCallPerDatagram)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_FrameHeldOneSendmmsg)->UseManualTime()->MinTime(1.0);

} // namespace
