// links: cloud device_core base platform
// One named cloud call over TLS to the local cloud's API double (sign,
// encrypt, handshake, answer, verify, decrypt), beside curl posting the same
// prepared request (the double's own vector) with the same suite, a new
// connection each time, in the same run. Time per call of each.
#ifndef RAVU_PYTHON
#define RAVU_PYTHON "/usr/bin/python3"
#endif

#include "../fuzz/wifi_hwl_stubs.h"
#include "../tests/cloud/cloud_peers.h"
#include "base/log/log.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/tls/ravu_tls.h"
#include "device_core/gw_cntl.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

// Together with --tls-max 1.2, this limits curl's handshake to this one suite.
constexpr const char* kSuite = "ECDHE-RSA-AES128-SHA256";
constexpr const char* kDevId = "devbench01";
// The same id and key go to the double as its issued pair, into the gateway control block and to
// the vector tool, so both clients sign as one device.
constexpr const char* kKey = "BenchKey01234567";

// Built once through cloud(). It starts the double with its api plugin, points the device's TLS,
// resolver and gateway at it, and keeps a signed request for curl.
struct Cloud {
    Cloud()
    {
        CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, uni_log_output);
        sim = std::make_unique<cloudtest::CloudSim>(std::vector<std::string>{"--plugin", "api"});
        sim->state("api",
                   std::string(R"({"issued":{"devId":")") + kDevId + R"(","secKey":")" + kKey + "\"}}");
        const cloudtest::Pki& pki = cloudtest::Pki::get();
        setenv("DEVICE_ROOT", pki.dir().c_str(), 1);
        // The path is taken under DEVICE_ROOT, the PKI folder, so the device trusts the same
        // ca.pem that curl is given.
        plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
        plat_resolver_map("api.test", 0x7F000001);
        unw_init_dns_cache();
        const std::string base = "https://api.test:" + std::to_string(sim->https_port()) + "/d.json";
        GW_CNTL_S* gw = get_gw_cntl();
        std::strcpy(gw->gw_if.id, kDevId);
        std::strcpy(gw->gw_actv.key, kKey);
        std::snprintf(gw->gw_actv.https_url, sizeof gw->gw_actv.https_url, "%s", base.c_str());
        // The tool prints the query on its first line and the body on its second. For output
        // "a=1\nb=2\n", url becomes base?a=1 and data becomes "b=2".
        const std::string out = ravu_test::run_command(
            std::string(RAVU_PYTHON) + " " + cloudtest::tool("cloud_api.py") +
            " vector --api ravu.device.reset --ver 4.0 --devid " + kDevId + " --t 1700000000 --key " + kKey);
        const size_t nl = out.find('\n');
        url = base + "?" + out.substr(0, nl);
        data = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
    }
    std::unique_ptr<cloudtest::CloudSim> sim;
    std::string url;
    std::string data;
};

Cloud& cloud()
{
    static Cloud c;
    return c;
}

// Each iteration is one complete named call; the first failure ends the run with an error.
void BM_DeviceNamedCall(benchmark::State& state)
{
    cloud();
    for (auto _ : state) {
        if (http_gw_reset() != OPRT_OK) {
            state.SkipWithError("call failed");
            return;
        }
    }
}

void BM_CurlSameRequest(benchmark::State& state)
{
    Cloud& c = cloud();
    const std::string ca = cloudtest::Pki::get().file("ca.pem");
    const std::string resolve = "api.test:" + std::to_string(c.sim->https_port()) + ":127.0.0.1";
    for (auto _ : state) {
        // A new curl process per call means a new connection each time. -f turns an HTTP error
        // into a nonzero exit, and --resolve pins the host to loopback on the double's port.
        if (ravu_test::run({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, "--resolve",
                            resolve, "--tls-max", "1.2", "--ciphers", kSuite, "-H",
                            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "--data-binary",
                            c.data, c.url}) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
}

// Each side runs for at least 2 s of wall time, reported in milliseconds.
BENCHMARK(BM_DeviceNamedCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlSameRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
