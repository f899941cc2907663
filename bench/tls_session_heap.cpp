// links: cloud base platform
// Heap held by one TLS session after its handshake with openssl s_server (RSA
// and EC certificates), read from the allocator's in-use count.
#include "bench_cloud_source.h"

#include "../tests/cloud/cloud_peers.h"
#include "cloud/tls/ravu_tls.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

namespace
{

// ctx points at the socket descriptor. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and
// any send error becomes an mbedtls send failure.
int sock_send(void* ctx, const unsigned char* buf, size_t len)
{
    const ssize_t r = ::send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
    return r < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(r);
}
// Non-blocking: every recv error, including no data yet, is reported as WANT_READ so the handshake
// retries, while 0 from a closed peer passes through.
int sock_recv(void* ctx, unsigned char* buf, size_t len)
{
    const ssize_t r = ::recv(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT);
    return r < 0 ? MBEDTLS_ERR_SSL_WANT_READ : static_cast<int>(r);
}

void BM_TlsSessionHeap(benchmark::State& state, const char* cert)
{
    const cloudtest::Pki& pki = cloudtest::Pki::get();
    setenv("DEVICE_ROOT", pki.dir().c_str(), 1);
    plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
    ravu_tls_init();
    double held = 0;
    for (auto _ : state) {
        cloudtest::SServer server({}, cert);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(server.port());
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // The baseline is taken just before the handshake, and the second reading comes before
        // disconnect, so the difference is what the live session holds.
        const size_t before = mallinfo2().uordblks;
        ravu_tls_hander h = nullptr;
        const int ret =
            ravu_tls_connect(&h, "localhost", server.port(), TRUE, &fd, sock_send, sock_recv, fd, 5);
        held = static_cast<double>(mallinfo2().uordblks - before);
        if (ret != 0) {
            state.SkipWithError("handshake failed");
        }
        ravu_tls_disconnect(h);
        ::close(fd);
    }
    // The counter holds only the last of the five iterations.
    state.counters["heap_bytes"] = held;
}
BENCHMARK_CAPTURE(BM_TlsSessionHeap, rsa, "rsa")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsSessionHeap, ec, "ec")->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
