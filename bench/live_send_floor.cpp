// links: rtc
// The floor under the device's CPU per live viewer (bench/device_run_sessions.py,
// cpu_live_<n>_s_per_s): the CPU seconds of sealing a data channel's
// datagrams (AES-128-CBC and the HMAC-SHA1 tag, channel_seal.h) and sending
// them with sendmmsg, 32 at a time, to a UDP socket on loopback nobody reads
// (the kernel drops what does not fit; the sender's cost is what counts).
// Reported per MiB of payload, as the thread's CPU time (RUSAGE_THREAD):
// times the live figure's tx_live_<n>_kib_per_s / 1024 it gives the floor of
// that many viewers.
#include "channel_seal.h"
#include "platform/secure_random.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{

constexpr size_t kBytes = 1 << 20;
constexpr size_t kBatch = 32;

double thread_cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A UDP socket on 127.0.0.1 and a sender connected to it; both closed at the end.
struct LoopbackPair {
    LoopbackPair()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        ok = rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
             getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
             connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~LoopbackPair()
    {
        for (int fd : {rx, tx}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    int rx = -1;
    int tx = -1;
    bool ok = false;
};

void BM_LiveSendFloor(benchmark::State& state)
{
    LoopbackPair link;
    if (!link.ok) {
        state.SkipWithError("no UDP socket pair on loopback");
        return;
    }
    uint8_t key[RTC_CHANNEL_KEY];
    plat_random_bytes(key, sizeof(key));
    std::vector<uint8_t> data(kBytes);
    plat_random_bytes(data.data(), data.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    std::vector<std::vector<uint8_t>> batch(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    size_t queued = 0;
    size_t failed = 0;
    auto flush = [&] {
        for (size_t i = 0; i < queued; ++i) {
            iov[i] = {batch[i].data(), batch[i].size()};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        if (queued > 0 && sendmmsg(link.tx, msgs.data(), static_cast<unsigned>(queued), MSG_DONTWAIT) < 0) {
            ++failed;
        }
        queued = 0;
    };
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_s();
        seal_chunks(&aes, key, data.data(), data.size(), [&](const uint8_t* d, size_t n) {
            batch[queued].assign(d, d + n);
            if (++queued == kBatch) {
                flush();
            }
        });
        flush();
        cpu += thread_cpu_s() - t0;
    }
    mbedtls_aes_free(&aes);
    const double mib = static_cast<double>(state.iterations()) * kBytes / (1 << 20);
    state.counters["cpu_s_per_mib"] = cpu / mib;
    state.counters["send_errors"] = static_cast<double>(failed);
    state.SetBytesProcessed(static_cast<int64_t>(mib * (1 << 20)));
}
BENCHMARK(BM_LiveSendFloor)->Unit(benchmark::kMillisecond);

} // namespace
