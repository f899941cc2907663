// links: cloud device_core base platform
// The PUT of one cloud-storage slice to the local object store over TLS
// ("s3" signing, the store's own checks), against the slice's media length:
// a 10 s slice of 1024 kbit/s main video and 8 kHz 16-bit audio (about
// 1.44 MB). The counter "put_per_media" is PUT seconds per media second, the
// share of real time the uplink spends on one stream's slices. The
// benchmark moves itself into a network namespace of its own (needs root)
// where the store takes port 443.
#include "bench_cloud_source.h"

#include "../fuzz/wifi_hwl_stubs.h"
#include "../tests/cloud/cloud_peers.h"
#include "base/net/dns_cache.h"
#include "base/time/uni_time.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/tls/ravu_tls.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <sched.h>

namespace
{

constexpr const char* kHost = "cam-bucket.s3.storage.test";
constexpr double kMediaSeconds = 10.0;

struct Store {
    Store()
    {
        if (unshare(CLONE_NEWNET) != 0 || ravu_test::run_command("ip link set lo up; echo $?") != "0\n") {
            return;
        }
        const cloudtest::Pki& pki = cloudtest::Pki::get();
        sim = std::make_unique<cloudtest::CloudSim>(
            std::vector<std::string>{"--plugin", "api", "--plugin", "storage"}, 443, 80);
        setenv("DEVICE_ROOT", pki.dir().c_str(), 1);
        plat_setting_set(RAVU_TLS_CA_SETTING, "/storage_ca1.pem");
        plat_resolver_map(kHost, 0x7F000001);
        unw_init_dns_cache();
        // The store checks the signing time.
        uni_time_set_posix(static_cast<TIME_T>(std::time(nullptr)), 1);
        std::strcpy(config.provider, "s3");
        std::strcpy(config.ak, "AKIDS3TEST0001");
        std::strcpy(config.sk, "s3-secret-key/0001");
        std::strcpy(config.token, "s3-session-token+0001==");
        std::strcpy(config.bucket, "cam-bucket");
        std::strcpy(config.endpoint, "s3.storage.test");
        std::strcpy(config.region, "eu-test-1");
        std::strcpy(config.media_path, "/media");
        const size_t bytes = static_cast<size_t>(kMediaSeconds * (1024 * 1024 / 8 + 8000 * 2));
        slice.resize(bytes);
        for (size_t i = 0; i < slice.size(); ++i) {
            slice[i] = static_cast<char>(i * 2654435761u >> 13);
        }
        ok = sim->ok();
    }
    std::unique_ptr<cloudtest::CloudSim> sim;
    CLOUD_CONFIG_S config{};
    std::string slice;
    bool ok = false;
};

Store& store()
{
    static Store s;
    return s;
}

void BM_CloudSlicePut(benchmark::State& state)
{
    Store& s = store();
    if (!s.ok) {
        state.SkipWithError("no store (needs root for a network namespace)");
        return;
    }
    for (auto _ : state) {
        if (cloud_put_data_to_file(&s.config, "https", UPLOAD_PATH_MEDIA, "1700000000_0000.media", "media/av",
                                   reinterpret_cast<const BYTE_T*>(s.slice.data()),
                                   static_cast<UINT_T>(s.slice.size())) != OPRT_OK) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.slice.size()));
    state.counters["media_s"] = kMediaSeconds;
    // Seconds of PUT per second of media (wall time per iteration / media length).
    state.counters["put_per_media"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kMediaSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CloudSlicePut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
