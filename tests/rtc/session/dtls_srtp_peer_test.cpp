// DTLS-SRTP keying against openssl in both roles: the handshake, the peer's
// fingerprint check and the key split, judged by pylibsrtp over openssl's own
// keying-material export; and the handshake limit on a fake clock.
#include "rtc/session/rtc_dtls_srtp.h"
#include "rtc/session/srtp_test_context.h"

#include "common/file_util.h"
#include "common/free_port.h"
#include "common/hex.h"
#include "common/peer_ports.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "p2p/util/dtls_cert.h"
#include "platform/secure_random.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace
{

using ravu_test::run_command;

// Three distinct outbound SSRCs given to the context as its chain; the key test protects one
// packet on each, while inbound uses an SSRC outside this set.
constexpr uint32_t kAudioSsrc = 0x11223344;
constexpr uint32_t kVideoSsrc = 0x55667788;
constexpr uint32_t kRtxSsrc = 0x99aabbcc;

// Randomness callback for the DTLS config: a zero return from plat_random_bytes becomes 0, any
// other result -1; the context pointer is ignored.
int rng(void*, unsigned char* out, size_t len)
{
    return plat_random_bytes(out, len) == 0 ? 0 : -1;
}

// Clock callback for real peers, in milliseconds of the monotonic steady clock; SilentPeer swaps
// in a fake clock so handshake timers can be stepped by hand.
uint64_t wall_ms(void*)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The device's end of the datagram path: one loopback UDP socket that talks
// to whichever peer wrote to it last (or the one it was aimed at).
struct UdpLink {
    // Stays -1 when the loopback bind fails; the key test asserts on it before use.
    int fd = -1;
    sockaddr_in peer{};
    bool has_peer = false;

    UdpLink() { fd = ravu_test::bind_loopback(SOCK_DGRAM); }
    ~UdpLink()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Fixes the destination before anything has been received, which the device needs as client
    // because send refuses while no peer is known.
    void aim(uint16_t port)
    {
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(port);
        has_peer = true;
    }
    // Returns -1 until a peer is known, from aim or from a received datagram; otherwise the sendto
    // result.
    static int send(void* user, const uint8_t* buf, size_t len)
    {
        auto* l = static_cast<UdpLink*>(user);
        if (!l->has_peer) {
            return -1;
        }
        return static_cast<int>(
            sendto(l->fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&l->peer), sizeof(l->peer)));
    }
    // Non-blocking: an empty socket returns 0 rather than an error so the DTLS step can stay
    // pending. Each datagram re-aims the link at its sender, which is how the device as server
    // learns the openssl client's port.
    static int recv(void* user, uint8_t* buf, size_t cap)
    {
        auto* l = static_cast<UdpLink*>(user);
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        const ssize_t n = recvfrom(l->fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        l->peer = from;
        l->has_peer = true;
        return static_cast<int>(n);
    }
    // The context keeps this pointer as its user value, so the link must outlive it.
    ravu_dtls_io_t io() { return {send, recv, wall_ms, this}; }
};

// A fresh key and a certificate for it in fixed buffers; each size goes in as the buffer's
// capacity and comes back as the length written. Failures are only EXPECTs, so construction
// continues after one.
struct DeviceCert {
    std::array<char, 512> key{};
    std::array<char, 1024> cert{};
    uint32_t key_size = 0;
    uint32_t cert_size = 0;
    DeviceCert()
    {
        key_size = key.size();
        cert_size = cert.size();
        EXPECT_EQ(ravu_p2p_misc_generate_pkey(key.data(), &key_size), 0);
        EXPECT_EQ(ravu_p2p_misc_generate_cert(key.data(), key_size, cert.data(), &cert_size), 0);
    }
};

// openssl's "sha256 Fingerprint=AB:..." as an SDP value "sha-256 AB:...".
std::string sdp_fingerprint(const std::string& crt)
{
    // Example: output "sha256 Fingerprint=AB:CD\n" becomes "sha-256 AB:CD"; output without '='
    // gives "".
    std::string out = run_command("openssl x509 -noout -fingerprint -sha256 -in " + crt);
    const size_t eq = out.find('=');
    if (eq == std::string::npos) {
        return "";
    }
    out = out.substr(eq + 1);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return "sha-256 " + out;
}

// The rest of the line after marker, or "" when it is absent; e.g. after("a\nprofile=P\nb",
// "profile=") is "P".
std::string after(const std::string& text, const std::string& marker)
{
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = text.find('\n', at);
    return text.substr(at + marker.size(),
                       end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// Runs the Python judge as "op material side packet" with stderr dropped; rc gets the exit status
// and newlines are stripped so the output compares directly with hex text.
std::string judge(const std::string& op, const std::string& material, const std::string& side,
                  const std::string& packet, int* rc)
{
    std::string out = run_command(std::string(RAVU_PYTHON) + " " RAVU_SOURCE_DIR "/tests/rtc/srtp_judge.py " +
                                      op + " " + material + " " + side + " " + packet + " 2>/dev/null",
                                  rc);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

// Payload type 0 with a fixed timestamp and a 160-byte payload of descending bytes, so a wrong key
// shows as different hex.
std::vector<uint8_t> rtp_packet(uint32_t ssrc, uint16_t seq)
{
    std::vector<uint8_t> payload;
    for (int i = 0; i < 160; ++i) {
        payload.push_back(static_cast<uint8_t>(0xff - i));
    }
    return ravu_test::rtp_packet(0, seq, 0x1000, ssrc, payload);
}

class DtlsSrtpPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // libsrtp must be set up before any context is created; TearDown pairs it with
        // srtp_shutdown.
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        ASSERT_FALSE(dir_.path().empty());
        // "ec" is what openssl presents; "other" supplies the wrong fingerprint in the fingerprint
        // rows.
        make_peer_cert("ec");
        make_peer_cert("other");
        // openssl ends its session when its input ends: give it a pipe that
        // stays open for the whole test.
        fifo_ = dir_.path() + "/in.fifo";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // O_RDWR opens the FIFO without waiting for another end and keeps a writer open, so
        // openssl reading it never reaches end of input.
        fifo_fd_ = ::open(fifo_.c_str(), O_RDWR);
        ASSERT_GE(fifo_fd_, 0);
        peer_fp_ = sdp_fingerprint(dir_.path() + "/ec.crt");
        // A SHA-256 digest is 32 bytes, two hex digits each joined by colons: 32*3-1 = 95
        // characters after the 8-character "sha-256 ", 103 in all.
        ASSERT_EQ(peer_fp_.size(), std::string("sha-256 ").size() + 32 * 3 - 1);
    }
    void TearDown() override
    {
        // Also ends an openssl left running when an assertion returned early.
        peer_.kill(SIGKILL);
        if (fifo_fd_ >= 0) {
            ::close(fifo_fd_);
        }
        srtp_shutdown();
    }

    void make_peer_cert(const std::string& name)
    {
        const std::string base = dir_.path() + "/" + name;
        int rc = -1;
        // A prime256v1 key and a certificate valid for two days; both are written as files openssl
        // reads by path.
        run_command("openssl ecparam -name prime256v1 -genkey -noout -out " + base +
                        ".key && openssl req -new -x509 -key " + base + ".key -out " + base +
                        ".crt -days 2 -subj /CN=peer 2>/dev/null",
                    &rc);
        ASSERT_EQ(rc, 0);
    }

    // Starts openssl as the DTLS peer. server: s_server on port (0: one of the
    // system's choice, read from its socket); else s_client to port.
    void start_peer(bool server, uint16_t port, const std::string& profile)
    {
        // exec replaces the shell with openssl so the child's pid and kill reach openssl itself.
        // The 60-byte export is printed as 120 hex digits and is what the judge splits into the
        // two sides' keys and salts.
        std::string cmd = std::string("exec openssl ") + (server ? "s_server -accept" : "s_client -connect") +
                          " 127.0.0.1:" + std::to_string(port) + " -dtls1_2 -cert " + dir_.path() +
                          "/ec.crt -key " + dir_.path() +
                          "/ec.key -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen 60";
        if (!profile.empty()) {
            cmd += " -use_srtp " + profile;
        }
        cmd += " < " + fifo_;
        // A separate log for each start, so one row's checks never read an earlier peer's output.
        log_ = dir_.path() + "/peer" + std::to_string(++starts_) + ".log";
        ASSERT_TRUE(peer_.start({"/bin/sh", "-c", cmd}, log_));
    }

    // Runs the handshake to its end; the step's result and the reason.
    int handshake(ravu_dtls_srtp_t* k, UdpLink& link, int* reason)
    {
        // Steps until the result is no longer pending, waiting up to 20 ms for a datagram between
        // steps; if 20 s pass, result stays PENDING and the caller's assertion on the result
        // fails.
        int result = RAVU_DTLS_SRTP_PENDING;
        ravu_test::wait_until(
            [&] {
                result = ravu_dtls_srtp_step(k, reason);
                if (result == RAVU_DTLS_SRTP_PENDING) {
                    pollfd p{link.fd, POLLIN, 0};
                    poll(&p, 1, 20);
                }
                return result != RAVU_DTLS_SRTP_PENDING;
            },
            std::chrono::seconds(20));
        return result;
    }

    std::string peer_log() { return ravu_test::read_file(log_); }

    // The openssl peer's export once it has printed it.
    std::string material()
    {
        std::string hex;
        // If 120 hex digits never appear, whatever was found is returned and the size assertion in
        // the test reports it.
        ravu_test::wait_until([&] {
            hex = after(peer_log(), "Keying material: ");
            return hex.size() >= 120;
        });
        return hex;
    }

    // remote_fp_ holds the fingerprint text so the pointer in the returned config stays valid; a
    // later call replaces it. The certificate pointers refer into c, which must outlive the
    // config's use.
    ravu_dtls_srtp_cfg_t config(bool server, const DeviceCert& c, const std::string& fp)
    {
        ravu_dtls_srtp_cfg_t cfg{};
        cfg.server = server;
        cfg.cert_pem = c.cert.data();
        cfg.cert_size = c.cert_size;
        cfg.key_pem = c.key.data();
        cfg.key_size = c.key_size;
        remote_fp_ = fp;
        cfg.remote_fingerprint = remote_fp_.c_str();
        cfg.f_rng = rng;
        cfg.out_ssrcs[0] = kAudioSsrc;
        cfg.out_ssrcs[1] = kVideoSsrc;
        cfg.out_ssrcs[2] = kRtxSsrc;
        cfg.out_ssrc_count = 3;
        return cfg;
    }

    ravu_test::TempDir dir_{"/tmp/ravu_dtls_"};
    std::string fifo_;
    int fifo_fd_ = -1;
    std::string peer_fp_;
    std::string remote_fp_;
    std::string log_;
    int starts_ = 0;
    ravu_test::Child peer_;
};

// Device as client (the callee's role) and as server: the keys of each
// direction are the judge's split of openssl's export for that role.
TEST_F(DtlsSrtpPeer, KeysMatchOpensslExportInBothRoles)
{
    // Each role gets a fresh link, certificate, context and openssl process.
    for (const bool device_server : {false, true}) {
        SCOPED_TRACE(device_server ? "device server" : "device client");
        UdpLink link;
        ASSERT_GE(link.fd, 0);
        if (device_server) {
            // The device serves: s_client connects to the link's own port, and recv learns its
            // address from the first flight.
            start_peer(false, ravu_test::local_port(link.fd), "SRTP_AES128_CM_SHA1_80");
        } else {
            start_peer(true, 0, "SRTP_AES128_CM_SHA1_80");
            // s_server must be bound before the first flight; its prompt says so.
            ASSERT_TRUE(
                ravu_test::wait_until([&] { return peer_log().find("ACCEPT") != std::string::npos; }));
            // Port 0 let the system choose, so the bound UDP port is read from openssl's socket.
            const uint16_t port = ravu_test::wait_bound_port(peer_.pid(), SOCK_DGRAM);
            ASSERT_NE(port, 0) << peer_log();
            link.aim(port);
        }
        DeviceCert cert;
        const ravu_dtls_srtp_cfg_t cfg = config(device_server, cert, peer_fp_);
        const ravu_dtls_io_t io = link.io();
        ravu_dtls_srtp_t* k = nullptr;
        ASSERT_EQ(ravu_dtls_srtp_create(&cfg, &io, &k), 0);
        int reason = 0;
        ASSERT_EQ(handshake(k, link, &reason), RAVU_DTLS_SRTP_DONE) << peer_log();
        EXPECT_TRUE(ravu_dtls_srtp_peer_verified(k));
        const std::string hex = material();
        ASSERT_EQ(hex.size(), 120u) << peer_log();
        EXPECT_EQ(after(peer_log(), "SRTP Extension negotiated, profile="), "SRTP_AES128_CM_SHA1_80");
        // The judge picks the key half by side: outbound packets open with the device role's key,
        // inbound ones are made with the peer role's.
        const std::string own_side = device_server ? "server" : "client";
        const std::string peer_side = device_server ? "client" : "server";

        // Outbound: each SSRC of the chain protects; the judge opens it with the device role's key.
        for (const uint32_t ssrc : {kAudioSsrc, kVideoSsrc, kRtxSsrc}) {
            std::vector<uint8_t> pkt = rtp_packet(ssrc, 7);
            const std::string plain = ravu_test::to_hex(pkt);
            // Room for the trailer after the packet while len stays the RTP length; protect grows
            // len by what it appends.
            pkt.resize(pkt.size() + SRTP_MAX_TRAILER_LEN);
            int len = static_cast<int>(pkt.size() - SRTP_MAX_TRAILER_LEN);
            ASSERT_EQ(srtp_protect(ravu_dtls_srtp_outbound(k), pkt.data(), &len), srtp_err_status_ok);
            int rc = -1;
            EXPECT_EQ(judge("unprotect", hex, own_side, ravu_test::to_hex(pkt.data(), len), &rc), plain);
            EXPECT_EQ(rc, 0);
        }
        // Inbound: the judge protects with the peer's key, any SSRC opens.
        const std::vector<uint8_t> plain = rtp_packet(0x0badcafe, 300);
        int rc = -1;
        std::vector<uint8_t> prot =
            ravu_test::from_hex(judge("protect", hex, peer_side, ravu_test::to_hex(plain), &rc));
        ASSERT_EQ(rc, 0);
        int len = static_cast<int>(prot.size());
        ASSERT_EQ(srtp_unprotect(ravu_dtls_srtp_inbound(k), prot.data(), &len), srtp_err_status_ok);
        prot.resize(len);
        EXPECT_EQ(prot, plain);
        // Context and peer are ended before the next role so its openssl starts from a new process
        // and log.
        ravu_dtls_srtp_destroy(k);
        peer_.kill(SIGKILL);
    }
}

struct FailRow {
    const char* name;
    const char* profile; // "" for none
    int fingerprint;     // 0 right, 1 another certificate's, 2 lower case, 3 less its last byte
    int want;            // result
    int reason;
};

TEST_F(DtlsSrtpPeer, ProfileAndFingerprintRows)
{
    // Rows without a shared SRTP profile expect a handshake failure; a fingerprint differing only
    // in letter case still completes, a foreign or shortened one fails with the fingerprint
    // reason.
    const FailRow rows[] = {
        {"no use_srtp", "", 0, RAVU_DTLS_SRTP_FAILED, RAVU_DTLS_REASON_HANDSHAKE},
        {"only GCM", "SRTP_AEAD_AES_128_GCM", 0, RAVU_DTLS_SRTP_FAILED, RAVU_DTLS_REASON_HANDSHAKE},
        {"other certificate", "SRTP_AES128_CM_SHA1_80", 1, RAVU_DTLS_SRTP_FAILED,
         RAVU_DTLS_REASON_FINGERPRINT},
        {"lower case", "SRTP_AES128_CM_SHA1_80", 2, RAVU_DTLS_SRTP_DONE, 0},
        {"less last byte", "SRTP_AES128_CM_SHA1_80", 3, RAVU_DTLS_SRTP_FAILED, RAVU_DTLS_REASON_FINGERPRINT},
    };
    const std::string other_fp = sdp_fingerprint(dir_.path() + "/other.crt");
    for (const FailRow& r : rows) {
        SCOPED_TRACE(r.name);
        std::string fp = peer_fp_;
        if (r.fingerprint == 1) {
            fp = other_fp;
        } else if (r.fingerprint == 2) {
            std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
        } else if (r.fingerprint == 3) {
            // Drops the final ":XX", e.g. "sha-256 ...:AB:CD" becomes "sha-256 ...:AB".
            fp.resize(fp.size() - 3);
        }
        UdpLink link;
        start_peer(true, 0, r.profile);
        ASSERT_TRUE(ravu_test::wait_until([&] { return peer_log().find("ACCEPT") != std::string::npos; }));
        const uint16_t port = ravu_test::wait_bound_port(peer_.pid(), SOCK_DGRAM);
        ASSERT_NE(port, 0) << peer_log();
        link.aim(port);
        DeviceCert cert;
        const ravu_dtls_srtp_cfg_t cfg = config(false, cert, fp);
        const ravu_dtls_io_t io = link.io();
        ravu_dtls_srtp_t* k = nullptr;
        ASSERT_EQ(ravu_dtls_srtp_create(&cfg, &io, &k), 0);
        int reason = 0;
        EXPECT_EQ(handshake(k, link, &reason), r.want) << peer_log();
        if (r.want == RAVU_DTLS_SRTP_FAILED) {
            EXPECT_EQ(reason, r.reason);
            // After a failed handshake neither SRTP context is handed out.
            EXPECT_EQ(ravu_dtls_srtp_inbound(k), nullptr);
            EXPECT_EQ(ravu_dtls_srtp_outbound(k), nullptr);
        }
        ravu_dtls_srtp_destroy(k);
        peer_.kill(SIGKILL);
    }
}

// A peer that accepts every datagram and never answers, on a clock that moves only when the test
// advances now. Sends at the same fake time count as one flight in flights_at.
struct SilentPeer {
    uint64_t now = 1000;
    int sent = 0;
    std::vector<uint64_t> flights_at; // fake-clock times a flight went out
    static int send(void* u, const uint8_t*, size_t len)
    {
        auto* p = static_cast<SilentPeer*>(u);
        ++p->sent;
        if (p->flights_at.empty() || p->flights_at.back() != p->now) {
            p->flights_at.push_back(p->now);
        }
        return static_cast<int>(len);
    }
    static int recv(void*, uint8_t*, size_t) { return 0; }
    static uint64_t clock(void* u) { return static_cast<SilentPeer*>(u)->now; }
    // The device's DTLS client talking to this peer (null on failure).
    ravu_dtls_srtp_t* client()
    {
        const ravu_dtls_io_t io{send, recv, clock, this};
        ravu_dtls_srtp_cfg_t cfg{};
        cfg.cert_pem = cert.cert.data();
        cfg.cert_size = cert.cert_size;
        cfg.key_pem = cert.key.data();
        cfg.key_size = cert.key_size;
        // Never compared, since no handshake with this peer gets far enough.
        cfg.remote_fingerprint = "sha-256 00";
        cfg.f_rng = rng;
        cfg.out_ssrcs[0] = kAudioSsrc;
        cfg.out_ssrc_count = 1;
        ravu_dtls_srtp_t* k = nullptr;
        return ravu_dtls_srtp_create(&cfg, &io, &k) == 0 ? k : nullptr;
    }
    DeviceCert cert;
};

TEST(DtlsSrtp, SilentPeerFailsAtTheLimitOnTheFakeClock)
{
    SilentPeer peer;
    ravu_dtls_srtp_t* k = peer.client();
    ASSERT_NE(k, nullptr);
    int reason = 0;
    const uint64_t start = peer.now;
    // Steps every 100 fake ms: every step before the limit must stay pending and the step taken at
    // the limit must fail.
    while (peer.now - start < kRavuDtlsHandshakeLimitMs) {
        ASSERT_EQ(ravu_dtls_srtp_step(k, &reason), RAVU_DTLS_SRTP_PENDING) << peer.now - start;
        peer.now += 100;
    }
    EXPECT_EQ(ravu_dtls_srtp_step(k, &reason), RAVU_DTLS_SRTP_FAILED);
    EXPECT_EQ(reason, RAVU_DTLS_REASON_HANDSHAKE);
    // The client hello went out and was resent on the fake clock's timer.
    EXPECT_GE(peer.sent, 2);
    ravu_dtls_srtp_destroy(k);
}

// The flight is sent again at most 2 s after the last time, all through the
// 15 s limit: a flight lost late in the handshake, or a peer that only starts
// to listen late, still gets it in time.
TEST(DtlsSrtp, UnansweredFlightIsResentAllThroughTheLimit)
{
    constexpr uint64_t kStep = 100;
    constexpr uint64_t kLimitMs = 15000;
    constexpr uint64_t kResendAtMostEveryMs = 2000;
    SilentPeer peer;
    ravu_dtls_srtp_t* k = peer.client();
    ASSERT_NE(k, nullptr);
    int reason = 0;
    const uint64_t start = peer.now;
    // Runs until the first non-pending step; with 100 ms steps, ending exactly at 15000 ms shows
    // the limit was reached, not an earlier stop.
    while (ravu_dtls_srtp_step(k, &reason) == RAVU_DTLS_SRTP_PENDING) {
        peer.now += kStep;
    }
    EXPECT_EQ(peer.now - start, kLimitMs) << "ended before the limit";
    ASSERT_FALSE(peer.flights_at.empty());
    EXPECT_EQ(peer.flights_at.front(), start);
    std::vector<uint64_t> points = peer.flights_at;
    // Adding the limit as a last point also checks the gap between the final flight and the end.
    points.push_back(start + kLimitMs);
    for (size_t i = 1; i < points.size(); ++i) {
        // One step of slack, since a timer due between steps can only fire at the next 100 ms
        // step.
        EXPECT_LE(points[i] - points[i - 1], kResendAtMostEveryMs + kStep)
            << "no flight between " << points[i - 1] - start << " and " << points[i] - start << " ms";
    }
    ravu_dtls_srtp_destroy(k);
}

TEST(DtlsSrtp, FingerprintNeedsTheWholeValue)
{
    // The rows expect letter case to be ignored and any prefix, extension or changed digit of the
    // value to compare unequal.
    const char* full = "sha-256 AB:CD:EF";
    struct Row {
        const char* sdp;
        bool equal;
    } rows[] = {
        {"sha-256 AB:CD:EF", true},     {"SHA-256 ab:cd:ef", true},  {"sha-256 AB:CD:E", false},
        {"sha-256 A", false},           {"sha-256 ", false},         {"", false},
        {"sha-256 AB:CD:EF:00", false}, {"sha-256 AB:CD:EE", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ravu_dtls_fingerprint_equal(full, r.sdp), r.equal) << r.sdp;
    }
    // A null expected fingerprint is expected to compare unequal.
    EXPECT_FALSE(ravu_dtls_fingerprint_equal(nullptr, full));
}

} // namespace
