// The LAN link's peer tests share this: the fixture that runs each test in
// a network namespace of its own with the real engine, the raw frames of a
// client written from the frame table, and payloads made by the independent
// Python codec.
#pragma once

#include "dp_engine_env.h"
#include "lan_test_util.h"

#include "base/crypto/crc32.h"
#include "base/time/uni_time.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace lantest
{

inline std::string be32(UINT_T v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    return std::string(b, 4);
}

inline UINT_T be32_at(const unsigned char* p)
{
    return (UINT_T{p[0]} << 24) | (UINT_T{p[1]} << 16) | (UINT_T{p[2]} << 8) | UINT_T{p[3]};
}

inline std::string app_frame(UINT_T num, UINT_T type, const std::string& data)
{
    std::string f = be32(0x55AA) + be32(num) + be32(type) + be32(static_cast<UINT_T>(data.size() + 8)) + data;
    f += be32(hash_crc32i_total(f.data(), static_cast<USHORT_T>(f.size())));
    return f + be32(0xAA55);
}

// A client of the link; a receive waits a minute at most (a hung run, not a verdict).
inline int lan_connect()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_TCP_PORT);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool recv_all(int fd, unsigned char* p, size_t n)
{
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

struct GwFrame {
    int type = -1; // -1: none came
    UINT_T ret = 0;
    std::string data;
};

inline GwFrame gw_frame(int fd)
{
    unsigned char h[20];
    GwFrame f;
    if (!recv_all(fd, h, sizeof h) || be32_at(h + 12) < 12 || be32_at(h + 12) > 4096) {
        return f;
    }
    std::string rest(be32_at(h + 12) - 4, '\0');
    if (!recv_all(fd, reinterpret_cast<unsigned char*>(&rest[0]), rest.size())) {
        return f;
    }
    f.type = static_cast<int>(be32_at(h + 8));
    f.ret = be32_at(h + 16);
    f.data = rest.substr(0, rest.size() - 8);
    return f;
}

inline std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size() && hex[k] != '\n'; k += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    return bytes;
}

// A LAN codec payload of the JSON data, made by tools/cloudsim/payload_codec.py
// in the device's own version (what its discovery message announces).
inline std::string pack(const std::string& data, TIME_T t, UINT_T seq = 1, const std::string& key = "")
{
    int rc = -1;
    const std::string hex = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tools/cloudsim/payload_codec.py pack --key '" +
            key + "' --version " + get_gw_cntl()->gw_if.lan_prtl_ver + " --channel lan --seq " +
            std::to_string(seq) + " --time " + std::to_string(t) + " '" + data + "'",
        &rc);
    EXPECT_EQ(0, rc) << hex;
    return from_hex(hex);
}

// AES-128-ECB/PKCS#7 of the text under the local_key (key, as a text), by
// the phone-side client's own routine.
inline std::string ecb(const std::string& text, const std::string& key = "")
{
    int rc = -1;
    const std::string hex = ravu_test::run_command(
        "D=" + std::string(RAVU_SOURCE_DIR) + "/tools/appsim K='" + key + "' T='" + text + "' " +
            RAVU_PYTHON +
            " -c 'import os, sys; sys.path.insert(0, os.environ[\"D\"]); import lan_client as l; "
            "print(l.ecb(l.codec.key_of(os.environ[\"K\"]), os.environ[\"T\"].encode(), True).hex())'",
        &rc);
    EXPECT_EQ(0, rc) << hex;
    return from_hex(hex);
}

} // namespace lantest

class LanLinkPeer : public dptest::Engine
{
protected:
    void SetUp() override
    {
        if (!ravu_test::LoopbackNamespace::inside()) {
            return; // the test body re-runs itself inside
        }
        dptest::Engine::SetUp();
        ASSERT_TRUE(lantest::in_private_netns());
        ASSERT_EQ(OPRT_OK, lan_pro_cntl_init(FALSE));
        ASSERT_TRUE(ravu_test::wait_until([] { return lantest::port_open(); }));
    }
    // The clock as the cloud sets it: only then can a stamp be judged, and
    // a client become a key holder.
    static void sync_clock()
    {
        ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(time(nullptr)), 1));
    }
    void TearDown() override
    {
        if (ravu_test::LoopbackNamespace::inside()) {
            lan_pro_cntl_exit();
            dptest::Engine::TearDown();
        }
    }
    // Runs this test again inside a namespace; true when it passed there.
    // env: settings for the run inside ("RAVU_SETTING_..=..").
    static bool rerun_inside(const std::string& env = "")
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string out;
        const int rc = ravu_test::LoopbackNamespace::run_self(
            std::string(info->test_suite_name()) + "." + info->name(), env, &out);
        if (rc != 0) {
            ADD_FAILURE() << out;
        }
        return rc == 0;
    }
    static std::string client(const std::string& args) { return lantest::client(args); }
};

// Each test body begins with one of them.
#define RERUN_OUTSIDE_WITH(env)                                                                              \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        EXPECT_TRUE(rerun_inside(env));                                                                      \
        return;                                                                                              \
    }
// The tests of the legacy signed version run under its setting; those of the
// sessions ("4.0", the default) under RERUN_OUTSIDE_SESSIONS.
#define RERUN_OUTSIDE() RERUN_OUTSIDE_WITH("RAVU_SETTING_LAN_CODEC_VERSION=3.1")
#define RERUN_OUTSIDE_SESSIONS() RERUN_OUTSIDE_WITH("")
