// links: cloud device_core base platform
// A 307 KB encrypted picture PUT over TLS to the local object store ("azure"
// block blob with its shared-access token), beside curl -T of the same file
// with the same suite to the same store in the same run. Bytes per second of
// each. Storage URLs carry no port, so the benchmark moves itself into a
// network namespace of its own (needs root) where the store takes port 443.
#include "bench_cloud_source.h"

#include "../fuzz/wifi_hwl_stubs.h"
#include "../tests/cloud/cloud_peers.h"
#include "base/net/dns_cache.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/pic_crypt.h"
#include "cloud/tls/ravu_tls.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <sched.h>

namespace
{

// Passed to both the store and curl, so both sides of the comparison negotiate the same suite.
constexpr const char* kSuite = "ECDHE-RSA-AES128-SHA256";
// Stored in the config for the library path and appended verbatim to the curl URL.
constexpr const char* kToken = "?sv=2020-08-04&ss=b&sig=c2FzLXNpZw%3D%3D";
constexpr const char* kHost = "camacct.blob.storage.test";

// Any failed step returns early and leaves ok false, and both benchmarks then skip with an error.
struct Store {
    Store()
    {
        // unshare moves the whole process into a new network namespace, which fails without root.
        // Loopback starts down there, and "0\n" is the exit status that echo prints once ip has
        // brought it up.
        if (unshare(CLONE_NEWNET) != 0 || ravu_test::run_command("ip link set lo up; echo $?") != "0\n") {
            return;
        }
        const cloudtest::Pki& pki = cloudtest::Pki::get();
        // In the fresh namespace nothing else holds ports 443 and 80.
        sim = std::make_unique<cloudtest::CloudSim>(
            std::vector<std::string>{"--plugin", "api", "--plugin", "storage", "--ciphers", kSuite}, 443, 80);
        setenv("DEVICE_ROOT", pki.dir().c_str(), 1);
        // The store's CA as the built-in one: the benchmark measures the upload alone.
        plat_setting_set(RAVU_TLS_CA_SETTING, "/storage_ca1.pem");
        // Points the store's host name at the local store, since storage URLs reach it by name on
        // the default port.
        plat_resolver_map(kHost, 0x7F000001);
        unw_init_dns_cache();
        std::strcpy(config.provider, "azure");
        std::strcpy(config.ak, "camacct");
        std::strcpy(config.endpoint, ".blob.storage.test");
        std::strcpy(config.bucket, "cam-container");
        std::strcpy(config.media_path, "/media");
        std::strcpy(config.token, kToken);
        // 307,000 deterministic bytes derived from each index, so the content is not constant.
        std::string plain(307000, '\0');
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = static_cast<char>(i * 2654435761u >> 13);
        }
        static const BYTE_T key[16] = {'b', 'e', 'n', 'c', 'h', 'k', 'e', 'y',
                                       '0', '1', '2', '3', '4', '5', '6', '7'};
        BYTE_T* en = nullptr;
        UINT_T en_size = 0;
        // Encrypted once with a random IV. The same ciphertext is uploaded on every iteration and
        // written to pic.bin for curl, so both paths send identical bytes. The returned buffer is
        // copied and then freed.
        if (cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>(plain.data()),
                                             static_cast<UINT_T>(plain.size()), &en, &en_size,
                                             key) != OPRT_OK) {
            return;
        }
        picture.assign(reinterpret_cast<char*>(en), en_size);
        std::free(en);
        ravu_test::write_file(dir.file("pic.bin"), picture);
        // ok comes from the simulator only after every earlier step has succeeded.
        ok = sim->ok();
    }
    cloudtest::TempDir dir;
    std::unique_ptr<cloudtest::CloudSim> sim;
    CLOUD_CONFIG_S config{};
    std::string picture;
    bool ok = false;
};

Store& store()
{
    // A function-local static, so the namespace and store are set up on the first benchmark's call
    // and shared by both benchmarks.
    static Store s;
    return s;
}

void BM_StoragePicturePut(benchmark::State& state)
{
    Store& s = store();
    if (!s.ok) {
        state.SkipWithError("no store (needs root for a network namespace)");
        return;
    }
    for (auto _ : state) {
        // Each iteration is a complete PUT. A failure ends the run with an error rather than
        // counting a partial result.
        if (cloud_put_data_to_file(&s.config, "https", UPLOAD_PATH_MEDIA, "bench.jpg", "image/jpeg",
                                   reinterpret_cast<const BYTE_T*>(s.picture.data()),
                                   static_cast<UINT_T>(s.picture.size())) != OPRT_OK) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.picture.size()));
}

void BM_CurlPicturePut(benchmark::State& state)
{
    Store& s = store();
    if (!s.ok) {
        state.SkipWithError("no store (needs root for a network namespace)");
        return;
    }
    // Host, the container, the /media path, the object name curl.jpg, then the token as the query
    // string.
    const std::string url = std::string("https://") + kHost + "/cam-container/media/curl.jpg" + kToken;
    for (auto _ : state) {
        // curl is spawned for each upload, so its process start is part of each iteration.
        // --resolve pins the host to loopback port 443, --cacert trusts the store's CA, --tls-max
        // and --ciphers match the library's TLS settings, and -f turns HTTP errors into a nonzero
        // exit.
        if (ravu_test::run({"/usr/bin/curl",
                            "-s",
                            "-f",
                            "-o",
                            "/dev/null",
                            "-T",
                            s.dir.file("pic.bin"),
                            "-H",
                            "Content-Type: image/jpeg",
                            "-H",
                            "x-ms-version: 2020-08-04",
                            "-H",
                            "x-ms-blob-type: BlockBlob",
                            "--resolve",
                            std::string(kHost) + ":443:127.0.0.1",
                            "--cacert",
                            cloudtest::Pki::get().file("storage_ca1.pem"),
                            "--tls-max",
                            "1.2",
                            "--ciphers",
                            kSuite,
                            url}) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.picture.size()));
}

// Real time is used because the work runs in the store and curl processes, not on the benchmark
// thread.
BENCHMARK(BM_StoragePicturePut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlPicturePut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
