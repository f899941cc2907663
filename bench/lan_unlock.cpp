// links: device cloud device_core base platform GTest::gtest
// sources: tests/device_dp/dp_engine_env.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device_dp/unlinked_service_fakes_real_engine.cpp tests/base/kv_test_util.cpp
// A LAN unlock on loopback, from the phone's command frame to its answer,
// under the session version "4.0" (the phone seals, the device opens and
// seals its answer) and under the unsigned legacy "3.3", in one run: p50
// and p99 of each as counters (microseconds). Goal: "4.0" within 1.5x of
// "3.3". The session's handshake is made once per connection, before the
// timing, as a phone does on connecting. Fixed port 6668: the run moves
// into a network namespace of its own (needs root).
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "common/loopback_namespace.h"
#include "common/wait_until.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "device_dp/dp_engine_env.h"
#include "device_lan/lan_test_util.h"

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// Lets this file call the fixture's SetUp outside a gtest run. TestBody is gtest's required
// override and has nothing to do here.
class World : public dptest::Engine
{
public:
    void up() { SetUp(); }
    void TestBody() override {}
};

// Appends v big-endian, most significant byte first, so 0x55AA becomes 00 00 55 AA.
void put32(Bytes* b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) {
        b->push_back(static_cast<unsigned char>(v >> s));
    }
}

uint32_t get32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A phone frame is made of 4-byte fields: head, number, type, length, data, CRC and tail. The
// length counts the data plus CRC and tail, so 10 data bytes give 18.
Bytes app_frame(uint32_t num, uint32_t type, const Bytes& data)
{
    Bytes f;
    put32(&f, 0x55AA);
    put32(&f, num);
    put32(&f, type);
    put32(&f, static_cast<uint32_t>(data.size() + 8));
    f.insert(f.end(), data.begin(), data.end());
    put32(&f, 0); // the device does not compare the CRC
    put32(&f, 0xAA55);
    return f;
}

// Loops over short reads. It returns false on close or error, with part of the buffer possibly
// filled.
bool read_all(int fd, unsigned char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct GwFrame {
    uint32_t num = 0, type = 0, ret = 0;
    Bytes data;
};

// A device frame has a 20-byte header that ends with a return code. The length covers ret, data,
// CRC and tail, so len - 4 more bytes follow, and the last 8 of them (CRC and tail) are dropped.
// The 12..4096 check keeps the sizes from going negative or growing without bound.
bool read_frame(int fd, GwFrame* f)
{
    unsigned char h[20];
    if (!read_all(fd, h, sizeof(h))) {
        return false;
    }
    f->num = get32(h + 4);
    f->type = get32(h + 8);
    f->ret = get32(h + 16);
    const uint32_t len = get32(h + 12);
    if (len < 12 || len > 4096) {
        return false;
    }
    Bytes rest(len - 4);
    if (!read_all(fd, rest.data(), rest.size())) {
        return false;
    }
    f->data.assign(rest.begin(), rest.end() - 8);
    return true;
}

// The phone's side of a session: its keys and counters.
struct Phone {
    int fd = -1;
    bool sealed = false;
    // k_out seals phone-to-device frames and k_in opens device-to-phone frames. Both are set by
    // handshake.
    unsigned char k_out[16], k_in[16];
    // Each sealed frame in a direction uses the next counter value as part of its nonce, so both
    // sides must see the frames in the same order.
    uint64_t ctr_out = 0, ctr_in = 0;

    bool gcm(const unsigned char* key, int mode, uint32_t dir, uint64_t ctr, const Bytes& aad,
             const Bytes& in, Bytes* out)
    {
        // The 12-byte IV is a 4-byte direction (1 for phone-to-device, 2 for device-to-phone)
        // followed by the 8-byte counter, both big-endian.
        unsigned char iv[12];
        for (int i = 0; i < 4; ++i) {
            iv[i] = static_cast<unsigned char>(dir >> (24 - 8 * i));
        }
        for (int i = 0; i < 8; ++i) {
            iv[4 + i] = static_cast<unsigned char>(ctr >> (56 - 8 * i));
        }
        mbedtls_gcm_context g;
        mbedtls_gcm_init(&g);
        bool ok = mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key, 128) == 0;
        // Sealing appends a 16-byte tag after the ciphertext. Opening treats the last 16 bytes as
        // the tag and fails on shorter input or a mismatched tag.
        if (mode == MBEDTLS_GCM_ENCRYPT) {
            out->resize(in.size() + 16);
            ok = ok && mbedtls_gcm_crypt_and_tag(&g, mode, in.size(), iv, 12, aad.data(), aad.size(),
                                                 in.data(), out->data(), 16, out->data() + in.size()) == 0;
        } else {
            ok = ok && in.size() >= 16;
            out->resize(ok ? in.size() - 16 : 0);
            ok = ok && mbedtls_gcm_auth_decrypt(&g, out->size(), iv, 12, aad.data(), aad.size(),
                                                in.data() + out->size(), 16, in.data(), out->data()) == 0;
        }
        mbedtls_gcm_free(&g);
        return ok;
    }

    bool send_frame(uint32_t num, uint32_t type, const Bytes& data)
    {
        Bytes body = data;
        // When sealed, the frame number and type are authenticated as additional data, and ctr_out
        // advances even if sealing fails.
        if (sealed) {
            Bytes aad;
            put32(&aad, num);
            put32(&aad, type);
            if (!gcm(k_out, MBEDTLS_GCM_ENCRYPT, 1, ctr_out++, aad, data, &body)) {
                return false;
            }
        }
        const Bytes f = app_frame(num, type, body);
        return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
    }

    bool frame(GwFrame* f)
    {
        if (!read_frame(fd, f)) {
            return false;
        }
        if (!sealed) {
            return true;
        }
        // Answers also bind their return code into the additional data, so num, type and ret must
        // match what the device sealed.
        Bytes aad;
        put32(&aad, f->num);
        put32(&aad, f->type);
        put32(&aad, f->ret);
        Bytes plain;
        if (!gcm(k_in, MBEDTLS_GCM_DECRYPT, 2, ctr_in++, aad, f->data, &plain)) {
            return false;
        }
        f->data = plain;
        return true;
    }

    bool handshake()
    {
        unsigned char key[LAN_KEY_LEN];
        lan_stage_key(key);
        Bytes nc(16, 0x5A), msg;
        GwFrame f;
        // Sends a 16-byte phone nonce as type 64, unsealed. The reply must hold exactly 48 bytes,
        // and its first 16 are taken as the device nonce.
        if (!send_frame(1, 64, nc) || !read_frame(fd, &f) || f.data.size() != 48) {
            return false;
        }
        const Bytes ns(f.data.begin(), f.data.begin() + 16);
        const std::string label = "ravu lan 4.0 phone";
        msg.assign(label.begin(), label.end());
        msg.insert(msg.end(), nc.begin(), nc.end());
        msg.insert(msg.end(), ns.begin(), ns.end());
        Bytes proof(32);
        const mbedtls_md_info_t* sha = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
        // The proof is HMAC-SHA256 under the staged LAN key over the label, the phone nonce and
        // the device nonce, in that order.
        mbedtls_md_hmac(sha, key, 16, msg.data(), msg.size(), proof.data());
        Bytes salt = nc;
        salt.insert(salt.end(), ns.begin(), ns.end());
        const std::string info = "ravu lan 4.0 keys";
        unsigned char okm[32];
        // HKDF uses both nonces as salt and the staged key as input. It yields 32 bytes: the first
        // 16 for sending and the next 16 for receiving.
        mbedtls_hkdf(sha, salt.data(), salt.size(), key, 16,
                     reinterpret_cast<const unsigned char*>(info.data()), info.size(), okm, 32);
        if (!send_frame(2, 65, proof)) {
            return false;
        }
        std::memcpy(k_out, okm, 16);
        std::memcpy(k_in, okm + 16, 16);
        // The proof goes out unsealed, and only after that is sealing turned on. The device's
        // type-65 answer must then open under the new keys and carry ret 0.
        sealed = true;
        return frame(&f) && f.type == 65 && f.ret == 0;
    }
};

// Builds the engine environment once per process; later calls return the same World.
World& world()
{
    static World w;
    static const bool up = [] {
        w.up();
        return true;
    }();
    (void)up;
    return w;
}

// Arg 0: "3.3"; 1: "4.0".
void BM_LanUnlock(benchmark::State& state)
{
    world();
    // The protocol version is written before the LAN service is started for this argument.
    const char* ver = state.range(0) == 1 ? "4.0" : "3.3";
    std::strcpy(get_gw_cntl()->gw_if.lan_prtl_ver, ver);
    if (lan_pro_cntl_init(FALSE) != OPRT_OK || !ravu_test::wait_until([] { return lantest::port_open(); })) {
        state.SkipWithError("LAN service not up");
        return;
    }
    Phone phone;
    phone.fd = lantest::connect_lan();
    if (phone.fd < 0 || (state.range(0) == 1 && !phone.handshake())) {
        state.SkipWithError("no session");
        return;
    }
    // Stamps start from a fixed time and move one second per unlock. num starts at 100 and
    // increases, giving each command a new frame number.
    TIME_T t = 1800000000;
    uint32_t num = 100;
    std::vector<double> us;
    for (auto _ : state) {
        // A stamp of its own per unlock (under "3.3" the only thing that
        // makes a repeat new): the clock moves one second each, outside the timing.
        state.PauseTiming();
        uni_time_set_posix(++t, 1);
        BYTE_T* payload = nullptr;
        UINT_T payload_len = 0;
        const bool packed = pack_data_with_cmd(DP_CMD_LAN, R"({"dps":{"1":true}})", 0, ++num, &payload,
                                               &payload_len) == OPRT_OK;
        const Bytes data(payload, payload + payload_len);
        // The packed payload is freed right after it is copied into data.
        Free(payload);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        GwFrame f;
        bool answered = packed && phone.send_frame(num, 7, data);
        // Frames of type 8 that arrive first are skipped. The loop stops at the first other type
        // or at a read or open failure.
        while (answered && phone.frame(&f) && f.type == 8) {
        }
        // Only a type-7 answer that echoes this frame number with ret 0 counts as the unlock being
        // taken.
        answered = answered && f.type == 7 && f.num == num && f.ret == 0;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
        if (!answered) {
            state.SkipWithError("the unlock was not taken");
            break;
        }
    }
    close(phone.fd);
    // Stopping the service lets the next argument start it again under its own version.
    lan_pro_cntl_exit();
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        // The p99 index is clamped to the last sample. With 2000 samples it is index 1980.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    state.SetLabel(ver);
}

// 2000 unlocks per version, so the p99 sits 20 samples below the maximum.
BENCHMARK(BM_LanUnlock)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Outside the namespace, run_program runs the program in one of its own, and its return value
    // becomes the exit status.
    if (!ravu_test::LoopbackNamespace::inside()) {
        return ravu_test::LoopbackNamespace::run_program(argc, argv); // fixed port 6668
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::_Exit(0); // the service's threads are never stopped
}
