// links: cloud base platform
// A 16 MiB firmware image from nginx over TLS through the device's resumable
// download with its file HMAC (blocks of 15360 bytes into a discarding
// consumer), beside curl fetching the same file in the same run: bytes per
// second of each, and the heap in use at its highest during the download
// above what it was before ("peak_heap_bytes").
#include "bench_cloud_source.h"

#include "../tests/cloud/cloud_peers.h"
#include "base/net/dns_cache.h"
#include "cloud/api/gw_file_download.h"
#include "cloud/tls/ravu_tls.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>

namespace
{

constexpr size_t kFileSize = 16u << 20;
constexpr const char* kSuite = "ECDHE-RSA-AES128-SHA256";
constexpr char kKey[] = "SecKey0123456789";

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
        ravu_test::write_file(nginx->www("files/fw.bin"), data);
        setenv("DEVICE_ROOT", cloudtest::Pki::get().dir().c_str(), 1);
        plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
        plat_resolver_map("localhost", 0x7F000001);
        unw_init_dns_cache();
        url = "https://localhost:" + std::to_string(nginx->https_port()) + "/files/fw.bin";
    }
    std::unique_ptr<cloudtest::Nginx> nginx;
    std::string url;
};

Server& server()
{
    static Server s;
    return s;
}

struct Sink {
    size_t base = 0;
    size_t peak = 0;
};

INT_T discard(VOID_T* priv, UINT_T, UINT_T, BYTE_T*, UINT_T, UINT_T* remain)
{
    auto* s = static_cast<Sink*>(priv);
    s->peak = std::max(s->peak, mallinfo2().uordblks);
    *remain = 0;
    return 0;
}

void BM_FirmwareDownloadWithHmac(benchmark::State& state)
{
    Server& s = server();
    size_t peak = 0;
    for (auto _ : state) {
        Sink sink;
        sink.base = mallinfo2().uordblks;
        BYTE_T hmac[32];
        if (http_gw_download_file(s.url.c_str(), 15360, discard, &sink, kFileSize,
                                  reinterpret_cast<const BYTE_T*>(kKey), sizeof kKey - 1, hmac) != OPRT_OK) {
            state.SkipWithError("download failed");
            return;
        }
        peak = std::max(peak, sink.peak > sink.base ? sink.peak - sink.base : 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void BM_CurlFirmwareDownload(benchmark::State& state)
{
    Server& s = server();
    const std::string ca = cloudtest::Pki::get().file("ca.pem");
    for (auto _ : state) {
        if (ravu_test::run({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, "--tls-max",
                            "1.2", "--ciphers", kSuite, s.url}) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_FirmwareDownloadWithHmac)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlFirmwareDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
