// The payload codec against the independent Python codec, in every version,
// both ways; then the refusals.
#include "device_env.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "common/golden.h"
#include "common/stdout_capture.h"
#include "common/subprocess.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace payload_codec_test
{

namespace
{

constexpr const char* kLocalKey = "0123456789abcdef";
constexpr TIME_T kNow = 1700000000;

using Bytes = std::vector<BYTE_T>;

struct Version {
    const char* ver;
    DP_CMD_TYPE_E cmd;
};
constexpr Version kVersions[] = {
    {"2.1", DP_CMD_MQ}, {"2.2", DP_CMD_MQ}, {"3.1", DP_CMD_LAN}, {"3.2", DP_CMD_LAN}, {"3.3", DP_CMD_LAN},
};

void force_clock(TIME_T t)
{
    uni_time_set_posix(t + 100000, 2);
    uni_time_set_posix(t, 2);
}

// The device's own versions and key, as activation leaves them.
void set_device(const char* ver, DP_CMD_TYPE_E cmd, const char* local_key = kLocalKey)
{
    GW_CNTL_S* gw = get_gw_cntl();
    strcpy(cmd == DP_CMD_MQ ? gw->gw_if.prtl_ver : gw->gw_if.lan_prtl_ver, ver);
    strcpy(gw->gw_actv.local_key, local_key);
}

std::string hex(const Bytes& b)
{
    return kvtest::hex(std::string(b.begin(), b.end()));
}

Bytes unhex(const std::string& h)
{
    const std::string s = kvtest::unhex(h);
    return Bytes(s.begin(), s.end());
}

// Runs the Python codec with `input` on its standard input; its output, or "" on refusal.
std::string py(const std::string& args, const std::string& input, int* status = nullptr)
{
    const std::string path = "/tmp/ravu_codec_in_" + std::to_string(getpid());
    {
        std::ofstream f(path);
        f << input;
    }
    int st = 0;
    std::string out = ravu_test::run_command(std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                                                 "/tools/cloudsim/payload_codec.py " + args + " < " + path,
                                             &st);
    unlink(path.c_str());
    if (status != nullptr) {
        *status = st;
    }
    return st == 0 ? out : std::string();
}

std::string channel(DP_CMD_TYPE_E cmd)
{
    return cmd == DP_CMD_MQ ? "mqtt" : "lan";
}

Bytes pack(DP_CMD_TYPE_E cmd, const std::string& data, UINT_T protocol, UINT_T seq)
{
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    const OPERATE_RET rc = pack_data_with_cmd(cmd, data.c_str(), protocol, seq, &out, &len);
    EXPECT_EQ(OPRT_OK, rc);
    if (rc != OPRT_OK) {
        return {};
    }
    Bytes b(out, out + len);
    Free(out);
    return b;
}

// Parses from an exactly sized copy: a frame carries no terminator.
OPERATE_RET parse(DP_CMD_TYPE_E cmd, const Bytes& frame, std::string* text)
{
    // On the heap at its exact size, so that ASan sees any read past the frame.
    const std::unique_ptr<BYTE_T[]> copy(new BYTE_T[frame.size()]);
    memcpy(copy.get(), frame.data(), frame.size());
    CHAR_T* out = nullptr;
    const OPERATE_RET rc = parse_data_with_cmd(cmd, copy.get(), static_cast<UINT_T>(frame.size()), &out);
    if (rc == OPRT_OK) {
        *text = out;
        Free(out);
    }
    return rc;
}

std::string version_name(const ::testing::TestParamInfo<Version>& info)
{
    std::string n = info.param.ver;
    n[1] = '_';
    return "v" + n;
}

class PayloadCodecPeer : public ::testing::TestWithParam<Version>
{
protected:
    void SetUp() override
    {
        devtest::install_recording_hooks();
        set_device(GetParam().ver, GetParam().cmd);
        force_clock(kNow);
    }
    void TearDown() override { gw_cntl_set_hooks(nullptr); }
};

TEST_P(PayloadCodecPeer, PackedHereParsedByPython)
{
    const Version v = GetParam();
    const bool fmt_a = v.ver[2] == '1';
    const Bytes frame = pack(v.cmd, R"({"dps":{"101":true,"s":"x}y"}})", 5, 77);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(v.ver, std::string(frame.begin(), frame.begin() + 3));
    const std::string out = py("parse --check-json --key " + std::string(kLocalKey) + " --version " + v.ver +
                                   " --channel " + channel(v.cmd) + " -",
                               hex(frame));
    const std::string t = std::to_string(kNow);
    std::string expect;
    if (v.cmd == DP_CMD_MQ) {
        expect = R"({"protocol":5,"t":)" + t + R"(,"data":{"dps":{"101":true,"s":"x}y"}})" +
                 (fmt_a ? R"(,"s":77})" : "}");
    } else {
        expect = R"({"dps":{"101":true,"s":"x}y"},"t":)" + t + (fmt_a ? R"(,"s":77})" : "}");
    }
    std::string second;
    if (!fmt_a) {
        second = std::string("seq=77 source=1 crc_ok=1\n");
    }
    EXPECT_EQ(expect + "\n" + second, out);
}

// The stamp is the clock's unsigned POSIX seconds, also once they no longer
// fit a signed 32-bit number (from 2038-01-19 03:14:08 UTC) and up to the
// clock's last minutes (it ends 2106-02-07 06:28:15 UTC).
TEST_P(PayloadCodecPeer, StampPast2038IsThePosixSeconds)
{
    const Version v = GetParam();
    for (const TIME_T now :
         {TIME_T{2147483647u}, TIME_T{2147483648u}, TIME_T{2208988800u}, TIME_T{4294967000u}}) {
        force_clock(now);
        const Bytes frame = pack(v.cmd, R"({"dps":{"101":true}})", 4, 3);
        ASSERT_FALSE(frame.empty());
        const std::string out = py("parse --check-json --key " + std::string(kLocalKey) + " --version " +
                                       v.ver + " --channel " + channel(v.cmd) + " -",
                                   hex(frame));
        // A clock read may cross a second between the set and the pack.
        const std::string t = R"("t":)" + std::to_string(now);
        const std::string next = R"("t":)" + std::to_string(uint64_t{now} + 1);
        EXPECT_TRUE(out.find(t) != std::string::npos || out.find(next) != std::string::npos)
            << now << ": " << out;
    }
}

TEST_P(PayloadCodecPeer, PackedByPythonParsedHere)
{
    const Version v = GetParam();
    const std::string frame_hex =
        py("pack --key " + std::string(kLocalKey) + " --version " + v.ver + " --channel " + channel(v.cmd) +
               " --protocol 4 --seq 9 --time 1234 -",
           R"({"devId":"d1","dps":{"1":"on"}})");
    ASSERT_FALSE(frame_hex.empty());
    std::string text;
    ASSERT_EQ(OPRT_OK, parse(v.cmd, unhex(frame_hex.substr(0, frame_hex.size() - 1)), &text));
    const bool fmt_a = v.ver[2] == '1';
    if (v.cmd == DP_CMD_MQ) {
        EXPECT_EQ(std::string(R"({"protocol":4,"t":1234,"data":{"devId":"d1","dps":{"1":"on"}})") +
                      (fmt_a ? R"(,"s":9})" : "}"),
                  text);
    } else {
        EXPECT_EQ(std::string(R"({"devId":"d1","dps":{"1":"on"},"t":1234)") + (fmt_a ? R"(,"s":9})" : "}"),
                  text);
    }
}

// The plain bytes with their PKCS#7 padding: 1 to 16 bytes, each the count.
std::string pkcs7(const std::string& plain)
{
    const size_t n = 16 - plain.size() % 16;
    return plain + std::string(n, static_cast<char>(n));
}

// What a sender without the key makes of captured frames (ECB: every cipher
// block decrypts on its own, so appending, doubling or mixing blocks is the
// same as framing the plain blocks they decrypt to), framed by the Python
// codec: only one JSON document followed by exactly its PKCS#7 padding is
// taken, and the text handed on is that document alone.
TEST_P(PayloadCodecPeer, TakesOneDocumentAndItsPaddingAndNothingElse)
{
    const Version v = GetParam();
    const std::string doc = R"({"protocol":5,"t":1700000000,"data":{"dps":{"241":true}}})";
    const std::string other = R"({"protocol":5,"t":1700000001,"data":{"dps":{"1":false}}})";
    ASSERT_NE(0u, doc.size() % 16);
    const std::string aligned = R"({"dps":{"241":true},"t":1700000000,"pad":"xxxx"})";
    ASSERT_EQ(0u, aligned.size() % 16);
    const auto last_block = [](const std::string& plain) {
        return pkcs7(plain).substr(pkcs7(plain).size() - 16);
    };
    const size_t fill = 16 - doc.size() % 16;
    struct Row {
        const char* what;
        std::string plain;
        bool pad; // padded by the framer; else the bytes are whole blocks as they stand
        bool taken;
    };
    const std::vector<Row> rows = {
        {"genuine", doc, true, true},
        {"genuine, a whole block of padding", aligned, true, true},
        {"whitespace before the document", " \r\n\t" + doc, true, true},
        {"its own last block appended", pkcs7(doc) + last_block(doc), false, false},
        {"every block twice", pkcs7(doc) + pkcs7(doc), false, false},
        {"another command's last block appended", pkcs7(doc) + last_block(other), false, false},
        {"a block of padding appended", pkcs7(doc) + std::string(16, '\x10'), false, false},
        {"two documents", doc + doc, true, false},
        {"a letter after the document", doc + "x", true, false},
        {"a space after the document", doc + " ", true, false},
        {"a newline after the document", doc + "\n", true, false},
        {"a NUL after the document", doc + std::string(1, '\0'), true, false},
        {"a brace after the document", doc + "}", true, false},
        {"padding bytes inside the text", doc + std::string(3, '\x03'), true, false},
        {"zeros instead of padding", doc + std::string(fill, '\0'), false, false},
        {"spaces instead of padding", doc + std::string(fill, ' '), false, false},
        {"no padding block after a whole block", aligned, false, false},
        {"padding bytes that differ",
         doc + std::string(fill - 1, static_cast<char>(fill - 1)) + std::string(1, static_cast<char>(fill)),
         false, false},
        {"a pad count above a block", doc + std::string(fill, '\x11'), false, false},
        {"not JSON", "unlock door 1", true, false},
        {"no text", "", true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string hex_plain = hex(Bytes(r.plain.begin(), r.plain.end()));
        const std::string frame_hex =
            py("frame --key " + std::string(kLocalKey) + " --version " + v.ver + " --channel " +
                   channel(v.cmd) + (r.pad ? "" : " --no-pad") + " --seq 3 -",
               hex_plain);
        ASSERT_FALSE(frame_hex.empty());
        std::string text = "untouched";
        const OPERATE_RET rc = parse(v.cmd, unhex(frame_hex.substr(0, frame_hex.size() - 1)), &text);
        if (r.taken) {
            EXPECT_EQ(OPRT_OK, rc);
            EXPECT_EQ(r.plain.substr(r.plain.find('{')), text);
        } else {
            EXPECT_NE(OPRT_OK, rc) << text;
            EXPECT_EQ("untouched", text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, PayloadCodecPeer, ::testing::ValuesIn(kVersions), version_name);

// Each version's frame byte for byte against golden files made by the x86-64
// build (key, clock and sequence fixed), and each golden frame parsed back:
// what one build sends the other reads.
using PayloadCodecGolden = PayloadCodecPeer;

TEST_P(PayloadCodecGolden, FrameMatchesTheGoldenBytesAndParsesBack)
{
    const Version v = GetParam();
    const std::string name = std::string("payload_codec/") + channel(v.cmd) + "_" + v.ver + ".bin";
    const std::string json = R"({"dps":{"101":true,"102":-5,"s":"x}y"}})";
    const Bytes frame = pack(v.cmd, json, 5, 77);
    ravu_test::expect_golden(name, std::string(frame.begin(), frame.end()));
    const std::string golden = ravu_test::golden_bytes(name);
    ASSERT_FALSE(golden.empty());
    std::string text;
    ASSERT_EQ(OPRT_OK, parse(v.cmd, Bytes(golden.begin(), golden.end()), &text));
    EXPECT_NE(text.find(R"("dps":{"101":true,"102":-5,"s":"x}y"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("t":)" + std::to_string(kNow)), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Versions, PayloadCodecGolden, ::testing::ValuesIn(kVersions), version_name);

// A format-B MQTT frame past 65,542 bytes: the CRC covers (length - 7) mod 65536
// bytes on both sides.
TEST(PayloadCodecLongPeer, CrcLengthWrapsLikeThePeer)
{
    devtest::install_recording_hooks();
    set_device("2.2", DP_CMD_MQ);
    const std::string data = R"({"blob":")" + std::string(70000, 'z') + R"("})";
    const Bytes frame = pack(DP_CMD_MQ, data, 5, 1);
    ASSERT_GT(frame.size(), 65542u);
    const std::string out =
        py("parse --key " + std::string(kLocalKey) + " --version 2.2 --channel mqtt -", hex(frame));
    EXPECT_NE(std::string::npos, out.find("crc_ok=1")) << out.substr(0, 200);
    const std::string frame_hex =
        py("pack --key " + std::string(kLocalKey) + " --version 2.2 --channel mqtt -", data);
    std::string text;
    EXPECT_EQ(OPRT_OK, parse(DP_CMD_MQ, unhex(frame_hex.substr(0, frame_hex.size() - 1)), &text));
    gw_cntl_set_hooks(nullptr);
}

class PayloadCodec : public ::testing::Test
{
protected:
    void SetUp() override { devtest::install_recording_hooks(); }
    void TearDown() override { gw_cntl_set_hooks(nullptr); }
};

TEST_F(PayloadCodec, Refusals)
{
    set_device("2.2", DP_CMD_MQ);
    set_device("3.3", DP_CMD_LAN);
    std::string text;

    Bytes mq = pack(DP_CMD_MQ, R"({"a":1})", 4, 1);
    Bytes bad_crc = mq;
    bad_crc[6] ^= 1;
    EXPECT_EQ(OPRT_CRC32_MISMATCH, parse(DP_CMD_MQ, bad_crc, &text));

    // The LAN does not check its CRC field.
    Bytes lan = pack(DP_CMD_LAN, R"({"a":1})", 0, 1);
    lan[3] = 0xde;
    lan[6] = 0xef;
    EXPECT_EQ(OPRT_OK, parse(DP_CMD_LAN, lan, &text));
    EXPECT_EQ(0u, text.find(R"({"a":1,"t":)")) << text;
    EXPECT_EQ('}', text.back());

    // 15 bytes pass the length check ...
    // ... and fail in decryption; 14 bytes do not reach it.
    Bytes lan15(lan.begin(), lan.begin() + 15);
    EXPECT_EQ(OPRT_INVALID_PARM, parse(DP_CMD_LAN, lan15, &text));
    EXPECT_EQ(OPRT_INVALID_PARM, parse(DP_CMD_LAN, Bytes(lan.begin(), lan.begin() + 14), &text));
    Bytes lan17(lan.begin(), lan.begin() + 17); // not a whole block
    EXPECT_EQ(OPRT_INVALID_PARM, parse(DP_CMD_LAN, lan17, &text));

    // Format A signed for another version text, with the frame's own version
    // characters made to match the device's.
    set_device("2.1", DP_CMD_MQ);
    set_device("3.1", DP_CMD_LAN);
    Bytes a = pack(DP_CMD_MQ, R"({"a":1})", 4, 1);
    EXPECT_EQ(OPRT_OK, parse(DP_CMD_MQ, a, &text));
    memcpy(a.data(), "3.1", 3);
    EXPECT_EQ(OPRT_COM_ERROR, parse(DP_CMD_LAN, a, &text));
    // A signature that differs in its last character.
    Bytes sig = pack(DP_CMD_MQ, R"({"a":1})", 4, 1);
    sig[18] = sig[18] == '0' ? '1' : '0';
    EXPECT_EQ(OPRT_COM_ERROR, parse(DP_CMD_MQ, sig, &text));
    // The same signature in upper case: the hex digits must match exactly.
    // (The sequence number picks a signature with letters in it.)
    const auto has_letters = [](const Bytes& f) {
        return f.size() >= 19 &&
               std::any_of(f.begin() + 3, f.begin() + 19, [](uint8_t c) { return std::isalpha(c) != 0; });
    };
    Bytes upper;
    for (UINT_T seq = 1; seq < 100 && !has_letters(upper); ++seq) {
        upper = pack(DP_CMD_MQ, R"({"a":1})", 4, seq);
    }
    ASSERT_TRUE(has_letters(upper));
    EXPECT_EQ(OPRT_OK, parse(DP_CMD_MQ, upper, &text));
    std::transform(upper.begin() + 3, upper.begin() + 19, upper.begin() + 3,
                   [](uint8_t c) { return static_cast<uint8_t>(std::toupper(c)); });
    EXPECT_EQ(OPRT_COM_ERROR, parse(DP_CMD_MQ, upper, &text));

    // Commands and versions outside the table.
    EXPECT_EQ(OPRT_COM_ERROR, parse(static_cast<DP_CMD_TYPE_E>(2), a, &text));
    set_device("2.3", DP_CMD_MQ);
    EXPECT_EQ(OPRT_COM_ERROR, parse(DP_CMD_MQ, a, &text));
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    EXPECT_EQ(OPRT_COM_ERROR, pack_data_with_cmd(DP_CMD_MQ, "{}", 0, 0, &out, &len));
    EXPECT_EQ(OPRT_COM_ERROR, pack_data_with_cmd(DP_CMD_LAN, "no braces", 0, 0, &out, &len));
    EXPECT_EQ(OPRT_INVALID_PARM, pack_data_with_cmd(DP_CMD_LAN, nullptr, 0, 0, &out, &len));
}

// A frame with its signature taken off: refused, and the log names nothing
// a forger could send again. The frame's true signature is exactly what the
// key gives for its ciphertext; a log line holding it would sign the forgery.
TEST_F(PayloadCodec, ARefusedSignatureNeverLogsTheOneTheKeyGives)
{
    ASSERT_EQ(OPRT_OK, CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output));
    for (const char* ver : {"2.1", "3.1"}) {
        const DP_CMD_TYPE_E cmd = ver[0] == '2' ? DP_CMD_MQ : DP_CMD_LAN;
        set_device(ver, cmd);
        const Bytes good = pack(cmd, R"({"dps":{"1":true}})", 5, 7);
        const std::string truth(good.begin() + 3, good.begin() + 19);
        Bytes forged = good;
        std::fill(forged.begin() + 3, forged.begin() + 19, '0');
        std::string text;
        ravu_test::StdoutCapture cap;
        EXPECT_EQ(OPRT_COM_ERROR, parse(cmd, forged, &text)) << ver;
        const std::string out = cap.Take();
        EXPECT_NE(std::string::npos, out.find("md5 check not match")) << ver << out;
        EXPECT_EQ(std::string::npos, out.find(truth)) << ver << out;
    }
}

// The signature is judged before anything of the frame is decoded: forged
// frames whose body would fail the Base64 decode, the decryption or the
// padding are refused for their signature alone, nothing else tried.
TEST_F(PayloadCodec, AForgedFrameIsRefusedForItsSignatureBeforeItsBodyIsDecoded)
{
    set_device("2.1", DP_CMD_MQ);
    const Bytes good = pack(DP_CMD_MQ, R"({"dps":{"1":true}})", 5, 7);
    const std::string head(good.begin(), good.begin() + 3);
    for (const char* body : {"!!!!not base64", "QUJDREU=", "MDEyMzQ1Njc4OWFiY2RlZg=="}) {
        SCOPED_TRACE(body);
        const std::string frame = head + "0123456789abcdef" + body;
        std::string text;
        ravu_test::StdoutCapture cap;
        EXPECT_EQ(OPRT_COM_ERROR, parse(DP_CMD_MQ, Bytes(frame.begin(), frame.end()), &text));
        const std::string out = cap.Take();
        EXPECT_NE(std::string::npos, out.find("md5 check not match")) << out;
        for (const char* later : {"aes128_ecb_decode", "padding", "JSON", "Malloc"}) {
            EXPECT_EQ(std::string::npos, out.find(later)) << out;
        }
    }
}

// The version label is not signed, so it is compared: a signed frame of the
// link under any other label is refused; the LAN's labels are its own.
TEST_F(PayloadCodec, AFrameUnderAnotherVersionLabelIsRefused)
{
    set_device("2.1", DP_CMD_MQ);
    const Bytes good = pack(DP_CMD_MQ, R"({"a":1})", 4, 1);
    std::string text;
    ASSERT_EQ(OPRT_OK, parse(DP_CMD_MQ, good, &text));
    for (const char* label : {"2.2", "zz!", "2.0"}) {
        SCOPED_TRACE(label);
        Bytes relabelled = good;
        std::memcpy(relabelled.data(), label, 3);
        const bool same = std::memcmp(label, "2.1", 3) == 0;
        EXPECT_EQ(same ? OPRT_OK : OPRT_COM_ERROR, parse(DP_CMD_MQ, relabelled, &text));
    }
    set_device("2.2", DP_CMD_MQ);
    Bytes b = pack(DP_CMD_MQ, R"({"a":1})", 4, 1);
    ASSERT_EQ(OPRT_OK, parse(DP_CMD_MQ, b, &text));
    std::memcpy(b.data(), "2.1", 3);
    EXPECT_EQ(OPRT_COM_ERROR, parse(DP_CMD_MQ, b, &text));
}

using PayloadCodecKeyPeer = PayloadCodec;

// Before activation the key is 16 zero bytes: both sides agree on it.
TEST_F(PayloadCodecKeyPeer, EmptyLocalKeyIsZeroKey)
{
    set_device("3.3", DP_CMD_LAN, "");
    const Bytes frame = pack(DP_CMD_LAN, R"({"x":2})", 0, 8);
    std::string text;
    ASSERT_EQ(OPRT_OK, parse(DP_CMD_LAN, frame, &text));
    EXPECT_EQ(0u, text.find(R"({"x":2,"t":)"));
    // Python reads it with the empty key too.
    EXPECT_EQ(0u, py("parse --key '' --version 3.3 --channel lan -", hex(frame)).find(R"({"x":2,"t":)"));
}

// An empty LAN object gets its members without a leading comma, in every LAN version.
TEST_F(PayloadCodecKeyPeer, EmptyLanObjectStaysJson)
{
    const std::string t = std::to_string(kNow);
    for (const char* ver : {"3.1", "3.2", "3.3"}) {
        SCOPED_TRACE(ver);
        set_device(ver, DP_CMD_LAN);
        force_clock(kNow);
        const Bytes frame = pack(DP_CMD_LAN, "{}", 0, 3);
        int status = 0;
        const std::string out = py("parse --check-json --key " + std::string(kLocalKey) + " --version " +
                                       ver + " --channel lan -",
                                   hex(frame), &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(0u, out.find(ver[2] == '1' ? R"({"t":)" + t + R"(,"s":3})" : R"({"t":)" + t + "}")) << out;
    }
}

} // namespace

} // namespace payload_codec_test
