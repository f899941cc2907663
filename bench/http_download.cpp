// links: cloud base platform
// A 16 MiB download over TLS from nginx through the HTTP front into a
// discarding callback, beside curl fetching the same file with the same suite
// (TLS 1.2, ECDHE-RSA-AES128-SHA256) in the same run. Bytes per second of each.
#include "bench_cloud_source.h"

#include "../tests/cloud/cloud_peers.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "cloud/httpc/http_inf.h"
#include "cloud/tls/ravu_tls.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

namespace
{

constexpr size_t kFileSize = 16u << 20;
constexpr const char* kSuite = "ECDHE-RSA-AES128-SHA256";

struct Server {
    Server()
    {
        setenv("RAVU_NGINX_CIPHERS", kSuite, 1);
        nginx = std::make_unique<cloudtest::Nginx>();
        mkdir(nginx->www("files").c_str(), 0755);
        std::string data(kFileSize, '\0');
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 2654435761u >> 13);
        }
        ravu_test::write_file(nginx->www("files/big.bin"), data);
        const cloudtest::Pki& pki = cloudtest::Pki::get();
        setenv("DEVICE_ROOT", pki.dir().c_str(), 1);
        plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
        plat_resolver_map("localhost", 0x7F000001);
        unw_init_dns_cache();
        url = "https://localhost:" + std::to_string(nginx->https_port()) + "/files/big.bin";
    }
    std::unique_ptr<cloudtest::Nginx> nginx;
    std::string url;
};

// Built once, on the first call from either benchmark, so both download the same file from the
// same nginx, and the setup is never inside a timed loop.
Server& server()
{
    static Server s;
    return s;
}

// Reads the body in 4096-byte pieces until recv returns zero or less, adding each count to the
// size_t passed through pri_data; that last result is returned, so both an end and an error reach
// the caller.
OPERATE_RET discard(HTTP_INF_H_S* h)
{
    BYTE_T buf[4096];
    size_t* total = static_cast<size_t*>(h->pri_data);
    for (;;) {
        const INT_T n = h->recv(h->hand, buf, sizeof buf);
        if (n <= 0) {
            return n;
        }
        *total += static_cast<size_t>(n);
    }
}

void BM_HttpcTlsDownload(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state) {
        // Zeroed for each download: an iteration fails if the call fails or if fewer or more than
        // kFileSize bytes arrived.
        size_t total = 0;
        if (http_inf_client_get(s.url.c_str(), discard, &total) != OPRT_OK || total != kFileSize) {
            state.SkipWithError("download failed");
            return;
        }
    }
    // With 10 iterations this reports 10 × 16,777,216 = 167,772,160 bytes, which the library
    // divides by the wall-clock time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CurlTlsDownload(benchmark::State& state)
{
    Server& s = server();
    const std::string ca = cloudtest::Pki::get().file("ca.pem");
    for (auto _ : state) {
        // Each iteration also times starting the curl process; with -f, an HTTP error status gives
        // a non-zero exit and skips the benchmark.
        if (ravu_test::run({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, "--tls-max",
                            "1.2", "--ciphers", kSuite, s.url}) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Real time is used because much of the work happens in nginx or in curl, outside this thread's
// CPU time.
BENCHMARK(BM_HttpcTlsDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlTlsDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
