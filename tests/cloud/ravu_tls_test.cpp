#include "cloud/tls/ravu_tls.h"
#include "cloud_peers.h"
#include "cloud_test_env.h"
#include "common/free_port.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using cloudtest::Pki;
using cloudtest::SServer;

constexpr uint32_t kLoopback = 0x7F000001;

int sock_send(void* ctx, const unsigned char* buf, size_t len)
{
    const ssize_t r = ::send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
    return r < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(r);
}

int sock_recv(void* ctx, unsigned char* buf, size_t len)
{
    const ssize_t r = ::recv(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT);
    if (r < 0) {
        return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    return static_cast<int>(r);
}

int tcp_connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client session over its own socket; the handle is always disconnected.
struct Session {
    int fd = -1;
    ravu_tls_hander h = nullptr;
    OPERATE_RET ret = -1;

    Session(uint16_t port, const char* host = "broker.test")
    {
        fd = tcp_connect(port);
        if (fd >= 0) {
            ret = ravu_tls_connect(&h, host, port, TRUE, &fd, sock_send, sock_recv, fd, 5);
        }
    }
    ~Session()
    {
        if (h != nullptr) {
            EXPECT_EQ(OPRT_OK, ravu_tls_disconnect(h));
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Sends a line and reads the server's answer line (s_server -rev reverses it).
    std::string echo(const std::string& line)
    {
        const std::string out = line + "\n";
        if (ravu_tls_write(h, reinterpret_cast<const BYTE_T*>(out.data()), static_cast<UINT_T>(out.size())) !=
            static_cast<INT_T>(out.size())) {
            return "write failed";
        }
        std::string in;
        while (in.empty() || in.back() != '\n') {
            BYTE_T buf[256];
            const INT_T n = ravu_tls_read(h, buf, sizeof buf);
            if (n <= 0) {
                return "read failed " + std::to_string(n);
            }
            in.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        in.pop_back();
        return in;
    }
};

struct HookLog {
    std::mutex m;
    std::map<std::string, int> replaced;
    std::string extra_ca; // PEM file the lookup adds for "broker.test"
};
HookLog s_hooks;

int lookup_hook(mbedtls_x509_crt* chain, const CHAR_T* host, USHORT_T /*port*/)
{
    std::lock_guard<std::mutex> lock(s_hooks.m);
    if (s_hooks.extra_ca.empty() || std::strcmp(host, "broker.test") != 0) {
        return 0;
    }
    std::ifstream f(s_hooks.extra_ca);
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return ravu_tls_register_x509_crt_der(chain, reinterpret_cast<const BYTE_T*>(pem.c_str()),
                                          static_cast<UINT_T>(pem.size() + 1));
}

void replace_hook(const CHAR_T* host)
{
    std::lock_guard<std::mutex> lock(s_hooks.m);
    ++s_hooks.replaced[host];
}

class TlsPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cloudtest::base_up();
        ASSERT_TRUE(Pki::get().ok());
        // The built-in CA is a device file: the test CA under a device root of the PKI's own.
        setenv("DEVICE_ROOT", Pki::get().dir().c_str(), 1);
        plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
        plat_resolver_map("broker.test", kLoopback);
        ravu_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
        ravu_tls_set_ca_hooks(lookup_hook, replace_hook);
        std::lock_guard<std::mutex> lock(s_hooks.m);
        s_hooks.replaced.clear();
        s_hooks.extra_ca.clear();
    }
    void TearDown() override
    {
        ravu_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
        ravu_tls_set_ca_hooks(nullptr, nullptr);
        ravu_tls_set_kernel_clock(nullptr);
        plat_setting_reset();
    }
    int replaced(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(s_hooks.m);
        return s_hooks.replaced[host];
    }
};

// Each suite the device offers connects when the server allows only that one;
// a server limited to a GCM or a PSK suite finds nothing in common.
TEST_F(TlsPeer, OfferedSuitesAgainstOpensslServer)
{
    struct Case {
        const char* cipher;
        const char* cert;
        bool connects;
    };
    const Case cases[] = {
        {"ECDHE-RSA-AES128-SHA", "rsa", true},         {"ECDHE-RSA-AES128-SHA256", "rsa", true},
        {"ECDHE-ECDSA-AES128-SHA", "ec", true},        {"ECDHE-ECDSA-AES128-GCM-SHA256", "ec", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", "rsa", false}, {"PSK-AES128-CBC-SHA256", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        std::vector<std::string> extra = {"-cipher", c.cipher};
        if (c.cert[0] == '\0') {
            extra.insert(extra.end(), {"-nocert", "-psk", "00112233445566778899aabbccddeeff"});
        }
        SServer server(extra, c.cert);
        ASSERT_TRUE(server.ok());
        Session s(server.port());
        if (c.connects) {
            ASSERT_EQ(OPRT_OK, s.ret);
            EXPECT_EQ("olleh", s.echo("hello"));
        } else {
            EXPECT_LT(s.ret, 0);
            EXPECT_NE(nullptr, s.h); // left for the caller to free
        }
    }
}

TEST_F(TlsPeer, VerificationByModeAndCertificate)
{
    struct Case {
        const char* cert;
        bool trusted_by_hook;
        bool ok_required;
    };
    const Case cases[] = {
        {"rsa", false, true},    {"ec", false, true},       {"wrongname", false, false},
        {"rogue", false, false}, {"expired", false, false}, {"rogue", true, true},
    };
    for (const Case& c : cases) {
        for (int mode : {MBEDTLS_SSL_VERIFY_REQUIRED, MBEDTLS_SSL_VERIFY_NONE}) {
            SCOPED_TRACE(std::string(c.cert) + (c.trusted_by_hook ? " via hook" : "") + " mode " +
                         std::to_string(mode));
            {
                std::lock_guard<std::mutex> lock(s_hooks.m);
                s_hooks.extra_ca = c.trusted_by_hook ? Pki::get().file("rogue_ca.pem") : "";
                s_hooks.replaced.clear();
            }
            ravu_tls_set_ssl_verify(mode);
            SServer server({}, c.cert);
            ASSERT_TRUE(server.ok());
            Session s(server.port());
            const bool expect_ok = c.ok_required || mode == MBEDTLS_SSL_VERIFY_NONE;
            if (expect_ok) {
                ASSERT_EQ(OPRT_OK, s.ret);
                EXPECT_EQ("dlrow", s.echo("world"));
                EXPECT_EQ(0, replaced("broker.test"));
            } else {
                EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, s.ret);
                // One fresh CA for that host, before the next attempt.
                EXPECT_EQ(1, replaced("broker.test"));
            }
        }
    }
    EXPECT_NE(std::string::npos,
              cloudtest::LogCapture::get().text().find("mbedtls_ssl_get_verify_result flag"));
}

// The flags of the one refusal line in log: -1 without one, -2 with more.
long refused_flags(const std::string& log)
{
    const std::string refused = "certificate of broker.test refused: mbedtls_ssl_get_verify_result flag ";
    const size_t at = log.find(refused);
    if (at == std::string::npos) {
        return -1;
    }
    if (log.find(refused, at + 1) != std::string::npos) {
        return -2;
    }
    return static_cast<long>(std::stoul(log.substr(at + refused.size()), nullptr, 16));
}

// A certificate that fails the device's own check is refused with one line
// per attempt that names the host and mbedtls's flag for what is wrong; each
// test certificate differs from the right one (rsa) in that alone.
TEST_F(TlsPeer, RefusedCertificateLoggedOncePerAttemptWithItsFault)
{
    struct Case {
        const char* cert;
        uint32_t flag;
    };
    const Case cases[] = {
        {"lapsed", MBEDTLS_X509_BADCERT_EXPIRED},
        {"future", MBEDTLS_X509_BADCERT_FUTURE},
        {"rogue", MBEDTLS_X509_BADCERT_NOT_TRUSTED},
        {"wrongname", MBEDTLS_X509_BADCERT_CN_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SServer server({}, c.cert);
            ASSERT_TRUE(server.ok());
            const size_t from = cloudtest::LogCapture::get().size();
            {
                Session s(server.port());
                EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, s.ret);
            }
            const std::string log = cloudtest::LogCapture::get().text_from(from);
            EXPECT_EQ(static_cast<long>(c.flag), refused_flags(log)) << log;
        }
    }
}

// A kernel clock that was never set (1970 after a power cut on a board
// without a battery-backed clock) would refuse every certificate as not yet
// valid: its dates are then left unjudged, once logged, while the chain and
// the name are judged as ever. A set clock judges the dates.
time_t unset_clock()
{
    return 86400; // 1970-01-02
}

TEST_F(TlsPeer, AnUnsetKernelClockLeavesOnlyTheDatesUnjudged)
{
    const struct {
        RAVU_TLS_KERNEL_CLOCK_CB clock;
        const char* cert;
        int ret;
    } rows[] = {
        {unset_clock, "rsa", 0},
        {unset_clock, "future", 0},
        {unset_clock, "lapsed", 0},
        {unset_clock, "rogue", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
        {unset_clock, "wrongname", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
        {nullptr, "future", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
        {nullptr, "lapsed", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
    };
    const std::string unjudged = "kernel clock not set (86400): certificate dates not judged";
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + (r.clock != nullptr ? ", clock unset" : ", clock set"));
        ravu_tls_set_kernel_clock(r.clock);
        SServer server({}, r.cert);
        ASSERT_TRUE(server.ok());
        const size_t from = cloudtest::LogCapture::get().size();
        Session s(server.port());
        EXPECT_EQ(r.ret, s.ret);
        if (s.ret == 0) {
            EXPECT_EQ("cba", s.echo("abc"));
        }
        const std::string log = cloudtest::LogCapture::get().text_from(from);
        const bool dated = std::string(r.cert) == "future" || std::string(r.cert) == "lapsed";
        EXPECT_EQ(r.clock != nullptr && dated, log.find(unjudged) != std::string::npos) << log;
    }
}

// A clock set to 2027: after the year from which the device counts its clock
// as set, before any later year a wrong bound might name. The certificates'
// dates are judged on the host's clock, so the rows hold whatever today is.
time_t clock_of_2027()
{
    return 1814400000; // 2027-07-01
}

// Each side of the year from which the clock counts as set: the last second
// of 2025 and the first of 2026 (UTC).
time_t clock_of_2025_end()
{
    return 1767225599; // 2025-12-31 23:59:59
}

time_t clock_of_2026_start()
{
    return 1767225600; // 2026-01-01 00:00:00
}

// The library judges dates on the host's own clock, so certificates dated
// before and after it (made relative to it) carry their date flag whatever the
// seam says; the seam decides only whether the device counts its clock as set.
// Unset, a chain nobody trusts is still refused, and for its chain alone; set
// (2027, or the host's clock), a certificate out of date is refused for its
// date, and a rogue one for both.
TEST_F(TlsPeer, ABadChainIsRefusedForItsChainWhateverTheKernelClock)
{
    constexpr long kUntrusted = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    constexpr long kExpired = MBEDTLS_X509_BADCERT_EXPIRED;
    constexpr long kFuture = MBEDTLS_X509_BADCERT_FUTURE;
    const struct {
        const char* cert;
        long unset;  // refusal flags with the clock unset (0: connects)
        long is_set; // the same with the clock set
    } certs[] = {
        {"rsa", 0, 0},
        {"rogue", kUntrusted, kUntrusted},
        {"lapsed", 0, kExpired},
        {"future", 0, kFuture},
        {"rogue_lapsed", kUntrusted, kUntrusted | kExpired},
        {"rogue_future", kUntrusted, kUntrusted | kFuture},
    };
    const struct {
        const char* name;
        RAVU_TLS_KERNEL_CLOCK_CB clock;
        bool unset;
    } clocks[] = {
        {"clock unset (1970)", unset_clock, true},
        {"clock set to 2027", clock_of_2027, false},
        {"clock at the last second of 2025", clock_of_2025_end, true},
        {"clock at the first second of 2026", clock_of_2026_start, false},
        {"host clock", nullptr, false},
    };
    for (const auto& k : clocks) {
        for (const auto& c : certs) {
            SCOPED_TRACE(std::string(c.cert) + ", " + k.name);
            ravu_tls_set_kernel_clock(k.clock);
            SServer server({}, c.cert);
            ASSERT_TRUE(server.ok());
            const size_t from = cloudtest::LogCapture::get().size();
            const long want = k.unset ? c.unset : c.is_set;
            {
                Session s(server.port());
                EXPECT_EQ(want == 0 ? 0 : MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, s.ret);
                if (s.ret == 0) {
                    EXPECT_EQ("fed", s.echo("def"));
                }
            }
            const std::string log = cloudtest::LogCapture::get().text_from(from);
            EXPECT_EQ(want == 0 ? -1 : want, refused_flags(log)) << log;
            const bool dated = (c.is_set & (kExpired | kFuture)) != 0;
            EXPECT_EQ(k.unset && dated, log.find("certificate dates not judged") != std::string::npos) << log;
        }
    }
}

TEST_F(TlsPeer, PreSharedKeyModeRefusedForOneConnectOnly)
{
    ravu_tls_set_load_cert(FALSE);
    {
        int ctx = -1;
        ravu_tls_hander h = nullptr;
        EXPECT_EQ(OPRT_COM_ERROR,
                  ravu_tls_connect(&h, "broker.test", 1, TRUE, &ctx, sock_send, sock_recv, -1, 5));
        EXPECT_EQ(nullptr, h);
    }
    SServer server({});
    ASSERT_TRUE(server.ok());
    Session s(server.port());
    ASSERT_EQ(OPRT_OK, s.ret);
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_tls_write(s.h, reinterpret_cast<const BYTE_T*>("x"), 0));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_tls_read(s.h, nullptr, 4));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_tls_disconnect(nullptr));
    EXPECT_EQ("cba", s.echo("abc"));
}

TEST_F(TlsPeer, MissingCaFileFailsTheConnect)
{
    plat_setting_set(RAVU_TLS_CA_SETTING, "/no_such_ca.pem");
    SServer server({});
    ASSERT_TRUE(server.ok());
    Session s(server.port());
    EXPECT_LT(s.ret, 0);
}

// A silent server: the handshake gives up after its read time-out.
TEST_F(TlsPeer, SilentServerTimesOut)
{
    uint16_t port = 0;
    const int lfd = ravu_test::listen_loopback(&port, 1);
    int fd = tcp_connect(port);
    ravu_tls_hander h = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(ravu_tls_connect(&h, "broker.test", port, TRUE, &fd, sock_send, sock_recv, fd, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(1, replaced("broker.test"));
    ravu_tls_disconnect(h);
    ::close(fd);
    ::close(lfd);
}

// One reader against three writers on one session: every byte comes back.
class TlsConcurrency : public TlsPeer
{
};

TEST_F(TlsConcurrency, OneReaderThreeWritersOnOneSession)
{
    SServer server({});
    ASSERT_TRUE(server.ok());
    Session s(server.port());
    ASSERT_EQ(OPRT_OK, s.ret);
    constexpr int kWriters = 3;
    constexpr int kLines = 200;
    const std::string line = "writer-line-0123456789\n";
    const size_t total = kWriters * kLines * line.size();
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        BYTE_T buf[512];
        while (got < total) {
            const INT_T n = ravu_tls_read(s.h, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> write_errors{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) {
                if (ravu_tls_write(s.h, reinterpret_cast<const BYTE_T*>(line.data()),
                                   static_cast<UINT_T>(line.size())) != static_cast<INT_T>(line.size())) {
                    ++write_errors;
                }
            }
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    reader.join();
    EXPECT_EQ(0, write_errors.load());
    EXPECT_EQ(total, got.load());
}

} // namespace
