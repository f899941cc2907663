// Shared pieces of the HTTP client tests: the base services, the test CA as
// the device's built-in one, test names mapped to loopback, and a front
// callback that collects the whole body.
#pragma once

#include "cloud/httpc/http_inf.h"
#include "cloud/tls/ravu_tls.h"
#include "cloud_peers.h"
#include "cloud_test_env.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace httpctest
{

constexpr uint32_t kLoopback = 0x7F000001;

inline void env_up()
{
    cloudtest::base_up();
    ASSERT_TRUE(cloudtest::Pki::get().ok());
    setenv("DEVICE_ROOT", cloudtest::Pki::get().dir().c_str(), 1);
    plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
    plat_resolver_map("api.test", kLoopback);
    plat_resolver_map("localhost", kLoopback);
    plat_resolver_set_offline(true);
}

// What a front callback saw. The callback returns the code that ended the
// body (0 at its end), so the front call returns it too.
struct Got {
    int calls = 0;
    int status = 0;
    bool chunked = false;
    unsigned content_len = 0;
    std::string body;
    int end = 1;
};

inline OPERATE_RET collect(HTTP_INF_H_S* h)
{
    auto* g = static_cast<Got*>(h->pri_data);
    ++g->calls;
    g->status = h->status_code;
    g->chunked = h->chunked != FALSE;
    g->content_len = h->content_len;
    BYTE_T buf[1500];
    for (;;) {
        const INT_T n = h->recv(h->hand, buf, sizeof buf);
        if (n <= 0) {
            g->end = n;
            return n;
        }
        g->body.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
}

inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

} // namespace httpctest

namespace httpctest
{
inline void env_down()
{
    plat_setting_reset();
    plat_resolver_reset();
}
} // namespace httpctest
