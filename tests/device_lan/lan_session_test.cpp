// The session's handshake and sealing, its gate table and the rule that the
// oldest idle session gives way: table tests without a socket, and fixed
// vectors checked against Python's cryptography.
#include "common/subprocess.h"
#include "device/guard/cmd_guard_seq.h"
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_link.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/lan/lan_session.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<BYTE_T>;

// Byte i is first + i, wrapping modulo 256 through the cast; filled(0x10, 16) gives 0x10 to 0x1f,
// the same bytes as Python's bytes(range(0x10, 0x20)) in the script below.
Bytes filled(BYTE_T first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<BYTE_T>(first + i);
    }
    return b;
}

// Two lowercase digits per byte, high nibble first, so the result compares directly with the
// output of Python's bytes.hex().
std::string hex(const BYTE_T* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reads two digits at a time; an odd last digit is dropped.
Bytes unhex(const std::string& h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back(static_cast<BYTE_T>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// Key, phone nonce and device nonce; the Python script builds the same three as k, nc and ns.
const Bytes kKey = filled(0x10, 16);
const Bytes kNc = filled(0x40, 16);
const Bytes kNs = filled(0x80, 16);

// The same handshake and frames computed by the phone-side client's code
// (Python's hmac, HKDF and AESGCM): device proof, phone proof, the device's
// sealed frame 7/8/ret 0 of "hello" (counter 0), and the phone's sealed
// frame 41/7 of "{}" (counter 0).
std::vector<std::string> python_vectors()
{
    // Prints four hex lines in this order: device proof, phone proof, the device's sealed "hello",
    // the phone's sealed "{}". The callers index the result in that order.
    const std::string script =
        "import sys; sys.path.insert(0, '" + std::string(RAVU_SOURCE_DIR) +
        "/tools/appsim'); import lan_client as l; k = bytes(range(0x10, 0x20)); nc = bytes(range(0x40, "
        "0x50)); "
        "ns = bytes(range(0x80, 0x90)); dev, ph, ko, ki = l.session_proofs(k, nc, ns); "
        "print(dev.hex()); print(ph.hex()); print(l.seal(ki, 0, 7, 8, b'hello', ret=0).hex()); "
        "print(l.seal(ko, 0, 41, 7, b'{}').hex())";
    int rc = -1;
    const std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " -c \"" + script + "\" 2>&1", &rc);
    // Stderr is merged into the output, so a warning or traceback adds lines and the callers'
    // check for exactly four lines fails.
    EXPECT_EQ(0, rc) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    // Only lines ending in a newline are kept; print ends each one with it, so a trailing fragment
    // without one is dropped.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(out.substr(at, nl - at));
    }
    return lines;
}

// A session opened with the phone's proof as its definition makes it.
LAN_SESSION_S opened(const Bytes& ns = kNs)
{
    LAN_SESSION_S s{};
    BYTE_T reply[LAN_SESS_HELLO_REPLY_LEN];
    // The hello must come first: a proof before it is refused (see HandshakeRefusals).
    EXPECT_TRUE(lan_sess_hello(&s, kKey.data(), kNc.data(), 16, ns.data(), reply));
    // The phone's proof is HMAC-SHA256 under the key over this label, then the phone nonce, then
    // the device nonce. A different ns therefore gives a different proof and a session that
    // refuses frames sealed for kNs.
    std::string msg = "ravu lan 4.0 phone";
    msg.append(reinterpret_cast<const char*>(kNc.data()), 16)
        .append(reinterpret_cast<const char*>(ns.data()), 16);
    BYTE_T proof[32];
    EXPECT_EQ(0, mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), kKey.data(), 16,
                                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), proof));
    EXPECT_TRUE(lan_sess_proof(&s, kKey.data(), proof, 32));
    return s;
}

TEST(LanSession, HandshakeAndFramesMatchAnIndependentImplementation)
{
    const auto v = python_vectors();
    ASSERT_EQ(4u, v.size());
    LAN_SESSION_S s{};
    BYTE_T reply[LAN_SESS_HELLO_REPLY_LEN];
    ASSERT_TRUE(lan_sess_hello(&s, kKey.data(), kNc.data(), 16, kNs.data(), reply));
    // The reply starts with the device nonce as given, followed by the 32-byte device proof.
    EXPECT_EQ(hex(kNs.data(), 16), hex(reply, 16));
    EXPECT_EQ(v[0], hex(reply + 16, 32));
    const Bytes proof = unhex(v[1]);
    ASSERT_TRUE(lan_sess_proof(&s, kKey.data(), proof.data(), 32));
    // The sealed frame is as long as the plaintext plus the tag: 5 + LAN_SESS_TAG_LEN bytes for
    // "hello".
    BYTE_T out[5 + LAN_SESS_TAG_LEN];
    ASSERT_TRUE(lan_sess_seal(&s, 7, 8, 0, reinterpret_cast<const BYTE_T*>("hello"), 5, out));
    EXPECT_EQ(v[2], hex(out, sizeof(out)));
    const Bytes in = unhex(v[3]);
    BYTE_T plain[2];
    // The Python frame seals 2 bytes of plaintext, so 2 bytes receive the opened "{}".
    ASSERT_TRUE(lan_sess_open(&s, 41, 7, in.data(), static_cast<UINT_T>(in.size()), plain));
    EXPECT_EQ("{}", std::string(reinterpret_cast<char*>(plain), 2));
}

// Every way a frame may not be taken: each row opens a copy of one session
// (whose phone frame 41/7 of "{}" at counter 0 is good) in a way it must refuse.
TEST(LanSession, FramesTheSessionRefuses)
{
    const auto v = python_vectors();
    ASSERT_EQ(4u, v.size());
    const Bytes good = unhex(v[3]);
    LAN_SESSION_S base = opened();
    ASSERT_EQ(LAN_SESS_OPEN, base.state);
    struct Row {
        const char* name;
        UINT_T num, type;
        Bytes data;
        LAN_SESSION_S s;
    };
    Bytes flipped = good;
    // The first byte lies in the ciphertext and the last in the tag, so each row breaks a
    // different part of the seal.
    flipped[0] ^= 1;
    Bytes tag_flipped = good;
    tag_flipped.back() ^= 1;
    LAN_SESSION_S later = base;
    // Counter 0 counts as already taken, so the good frame now arrives as a replay.
    later.ctr_in = 1; // the frame was taken once: sent again
    // A device nonce one higher derives other keys, so the frame belongs to another session.
    LAN_SESSION_S other = opened(filled(0x81, 16));
    // A zeroed session has had no handshake and is not open.
    LAN_SESSION_S closed{};
    const std::vector<Row> rows = {
        {"another fr_num", 42, 7, good, base},       {"another type", 41, 15, good, base},
        {"a ciphertext byte", 41, 7, flipped, base}, {"a tag byte", 41, 7, tag_flipped, base},
        {"sent again", 41, 7, good, later},          {"of another session", 41, 7, good, other},
        {"before the session", 41, 7, good, closed}, {"shorter than a tag", 41, 7, Bytes(15, 0), base},
        {"unsealed", 41, 7, Bytes{'{', '}'}, base},
    };
    // Each row is taken by value, so every refusal runs on its own copy and base stays as it was.
    // The accepted open below then shows the refusals come from the row's change, not from the
    // frame.
    for (Row r : rows) {
        BYTE_T out[64];
        EXPECT_FALSE(
            lan_sess_open(&r.s, r.num, r.type, r.data.data(), static_cast<UINT_T>(r.data.size()), out))
            << r.name;
    }
    LAN_SESSION_S s = base;
    BYTE_T out[64];
    EXPECT_TRUE(lan_sess_open(&s, 41, 7, good.data(), static_cast<UINT_T>(good.size()), out));
}

TEST(LanSession, HandshakeRefusals)
{
    const auto v = python_vectors();
    ASSERT_EQ(4u, v.size());
    BYTE_T reply[LAN_SESS_HELLO_REPLY_LEN];
    LAN_SESSION_S s{};
    // The phone nonce must be 16 bytes; 15 is refused before any state is set, so the proof that
    // follows meets no hello.
    EXPECT_FALSE(lan_sess_hello(&s, kKey.data(), kNc.data(), 15, kNs.data(), reply)) << "short nonce";
    EXPECT_FALSE(lan_sess_proof(&s, kKey.data(), unhex(v[1]).data(), 32)) << "a proof before a hello";
    ASSERT_TRUE(lan_sess_hello(&s, kKey.data(), kNc.data(), 16, kNs.data(), reply));
    EXPECT_FALSE(lan_sess_hello(&s, kKey.data(), kNc.data(), 16, kNs.data(), reply)) << "a second hello";
    // Each refused proof runs on a copy taken after the hello, so s still awaits its proof at the
    // end.
    LAN_SESSION_S t = s;
    // The device's own proof is not taken as the phone's: the two proofs differ, though key and
    // nonces are the same.
    EXPECT_FALSE(lan_sess_proof(&t, kKey.data(), unhex(v[0]).data(), 32)) << "the device's proof reflected";
    t = s;
    const Bytes other_key = filled(0x11, 16);
    EXPECT_FALSE(lan_sess_proof(&t, other_key.data(), unhex(v[1]).data(), 32)) << "another key";
    t = s;
    EXPECT_FALSE(lan_sess_proof(&t, kKey.data(), unhex(v[1]).data(), 31)) << "short proof";
    EXPECT_TRUE(lan_sess_proof(&s, kKey.data(), unhex(v[1]).data(), 32));
    BYTE_T out[16];
    EXPECT_FALSE(lan_sess_hello(&s, kKey.data(), kNc.data(), 16, kNs.data(), reply))
        << "a hello in a session";
    // Once the session is open, sealing an empty body succeeds.
    EXPECT_TRUE(lan_sess_seal(&s, 0, 9, 0, nullptr, 0, out));
}

TEST(LanGate, Rows)
{
    // The rows: LAN_GATE_ANY passes regardless of key. A device that is not activated passes every
    // gate. An activated device answers a keyless configure with a refusal and drops a keyless
    // signal without an answer.
    const struct {
        LAN_GATE_E gate;
        BOOL_T keyed, activated;
        LAN_GATE_VERDICT_E want;
    } rows[] = {
        {LAN_GATE_ANY, FALSE, TRUE, LAN_GATE_PASS},
        {LAN_GATE_CONFIGURE, TRUE, TRUE, LAN_GATE_PASS},
        {LAN_GATE_CONFIGURE, FALSE, TRUE, LAN_GATE_ANSWER_REFUSED},
        {LAN_GATE_CONFIGURE, FALSE, FALSE, LAN_GATE_PASS}, // a new device is configured by anyone
        {LAN_GATE_SIGNAL, FALSE, TRUE, LAN_GATE_SILENT_REFUSED},
        {LAN_GATE_SIGNAL, TRUE, TRUE, LAN_GATE_PASS},
        {LAN_GATE_SIGNAL, FALSE, FALSE, LAN_GATE_PASS},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.want, lan_gate_judge(r.gate, r.keyed, r.activated)) << r.gate << r.keyed << r.activated;
    }
}

LAN_CLIENT_S client(bool keyed, long long last_ms, bool fault = false)
{
    LAN_CLIENT_S c{};
    c.keyed = keyed ? TRUE : FALSE;
    c.last_ms = last_ms;
    c.fault = fault ? 1 : 0;
    c.framed = TRUE;
    c.addr = 0x0A000001;
    return c;
}

// self is the newcomer's index. In the first row, the others idle since 300, 100 and 200, so index
// 1 gives way. In the second row, self 0 (10) is skipped and the oldest of 300, 200 and 250 is
// index 2. -1 means at most three counted sessions, where closing and keyless clients do not
// count.
TEST(LanSessionSlots, TheOldestIdleSessionGivesWay)
{
    const struct {
        const char* name;
        std::vector<LAN_CLIENT_S> table;
        INT_T self, want;
    } rows[] = {
        {"three and a new one",
         {client(true, 300), client(true, 100), client(true, 200), client(true, 50)},
         3,
         1},
        {"the new one is never its own victim",
         {client(true, 10), client(true, 300), client(true, 200), client(true, 250)},
         0,
         2},
        {"three at most: none", {client(true, 100), client(true, 200), client(true, 300)}, 2, -1},
        {"a closing one counts not",
         {client(true, 10, true), client(true, 100), client(true, 200), client(true, 300)},
         3,
         -1},
        {"clients without the key count not",
         {client(false, 1), client(true, 100), client(true, 200), client(true, 300)},
         3,
         -1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.want,
                  lan_kh_session_gives_way(r.table.data(), static_cast<INT_T>(r.table.size()), r.self))
            << r.name;
    }
    // With sessions three key holders refuse no newcomer; without, they do.
    const std::vector<LAN_CLIENT_S> three = {client(true, 1), client(true, 2), client(true, 3)};
    // With sessions allowed (TRUE), three key holders still leave a free slot for the newcomer,
    // and the gives-way rule above then picks who leaves. Without sessions, the newcomer gets no
    // slot.
    EXPECT_EQ(LAN_KH_FREE_SLOT, lan_kh_slot_for_new(three.data(), 3, LAN_SLOT_MAX, 0x0A000002, TRUE));
    EXPECT_EQ(LAN_KH_NO_SLOT, lan_kh_slot_for_new(three.data(), 3, LAN_SLOT_MAX, 0x0A000002, FALSE));
}

} // namespace

namespace
{

// The device's own sequence numbers begin at exactly 2^30: a command naming
// one is the device's own document, one below it the phone's.
TEST(LanOwnSequence, TheBoundaryIsTwoToTheThirty)
{
    // Only a numeric "s" of 1073741824 (2^30) or above counts as the device's own; a string "s",
    // another key, or 1073741823 do not.
    const struct {
        const char* doc;
        bool own;
    } rows[] = {
        {R"({"s":1073741823})", false},   {R"({"s":1073741824})", true},  {R"({"s":4294967295})", true},
        {R"({"s":"1073741824"})", false}, {R"({"t":1073741824})", false}, {R"({"s":1})", false},
    };
    for (const auto& r : rows) {
        cJSON* doc = cJSON_Parse(r.doc);
        ASSERT_NE(nullptr, doc) << r.doc;
        EXPECT_EQ(r.own, cmd_guard_seq_is_own(doc) != FALSE) << r.doc;
        cJSON_Delete(doc);
    }
    // Serials below 2^30 are moved into the range, so 0 becomes 1073741824 and 5 becomes
    // 1073741829. A value already in the range is returned unchanged.
    EXPECT_EQ(1073741824u, cmd_guard_own_seq(0));
    EXPECT_EQ(1073741824u + 5u, cmd_guard_own_seq(5));
    EXPECT_EQ(1073741824u + 5u, cmd_guard_own_seq(1073741824u + 5u)); // the serial wraps inside the range
}

} // namespace
