// The two broadcast-length receivers fed with the Python phone side's frame
// values, as the sniffer hands them over (length = base + value).
#include "base/crypto/crc8.h"
#include "device/prov/ak_bc.h"
#include "device/prov/tlk_bc.h"
#include "prov_peer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace prov_bc_receivers_test
{

namespace
{
using provtest::rec;

// The same source and BSSID go with every frame, so all values of a test come from one sender.
const BYTE_T kSrc[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
const BYTE_T kBssid[6] = {2, 0, 0, 0, 0, 6};
// Added to each Python value to make the frame length; a guide of values 1 to 4 thus arrives as
// lengths 81 to 84.
constexpr int kBase = 80;

using ParseFn = OPERATE_RET (*)(const BYTE_T*, const BYTE_T*, USHORT_T, BYTE_T, BYTE_T);

// Feeds values; `from` -1 alternates the two directions frame by frame.
void feed(ParseFn parse, const std::vector<int>& vals, int from, int base = kBase)
{
    // For from < 0, (i / 6) % 2 sends values 0–5 as direction 0, values 6–11 as direction 1, 12–17
    // as 0 again, and so on.
    int i = 0;
    for (int v : vals) {
        const BYTE_T dir = from < 0 ? static_cast<BYTE_T>((i++ / 6) % 2) : static_cast<BYTE_T>(from);
        parse(kSrc, kBssid, static_cast<USHORT_T>(base + v), 6, dir);
    }
    parse(kSrc, kBssid, static_cast<USHORT_T>(base + 1), 6, 0); // the frame after completion reports
}

class AkBcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rec().clear();
        ASSERT_EQ(ak_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
    }
    void TearDown() override { ak_bc_uninit(); }
};

TEST_F(AkBcTest, PythonTransmissionsDecodeExactly)
{
    struct Case {
        std::string ssid;
        std::string pw;
        int random;
        int from;
        const char* opts;
    };
    const Case cases[] = {
        {"home-net", "s3cret pass", 0x5A, 0, "{}"},
        {"home-net", "s3cret pass", 0xA5, 1, "{}"},
        {"cafe", "open sesame!", 7, -1, "{}"},
        {"abcd", "wxyz", 1, 0, "{}"}, // total 9: the last sequence carries 1 byte
        {"x", "", 0xFF, 0, "{}"},     // empty password
        {"shuffled ssid", "fields any order", 3, 0, "{\"shuffle\": 1}"},
        {"abcd", std::string(64, 'p'), 9, 0, "{}"}, // the longest password
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssid + " from " + std::to_string(c.from));
        // Each case gets a fresh decoder and an emptied record, so a finish counted here belongs
        // to this transmission alone.
        ASSERT_EQ(ak_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
        rec().clear();
        feed(ak_bc_parse, provtest::py_values("airkiss", c.ssid, c.pw, std::to_string(c.random), c.opts),
             c.from);
        // Exactly one finish: the trailing base + 1 frame from feed makes the completed decoder
        // report once.
        ASSERT_EQ(rec().finishes.size(), 1U);
        EXPECT_EQ(rec().finishes[0].type, NW_CFG_TYPE_AIRKISS);
        EXPECT_EQ(rec().finishes[0].ssid, c.ssid);
        EXPECT_EQ(rec().finishes[0].passwd, c.pw);
        // The random byte is read back through get_airkiss_random, apart from the finish record.
        EXPECT_EQ(get_airkiss_random(), c.random);
        ASSERT_FALSE(rec().locks.empty());
        EXPECT_EQ(rec().locks[0].type, NW_CFG_TYPE_AIRKISS);
        // The lock reports the channel the frames came with, which is 6 in feed.
        EXPECT_EQ(rec().locks[0].channel, 6);
    }
}

TEST_F(AkBcTest, GuideRotationsAndBaseLimit)
{
    struct Case {
        std::vector<int> lens;
        bool locks;
    };
    // At base 100 the guide locks in either rotation and after a stray leading length of 50. It
    // does not lock out of order (104 before 103) or at base 128.
    const Case cases[] = {
        {{101, 102, 103, 104}, true},     {{103, 104, 101, 102}, true},
        {{50, 101, 102, 103, 104}, true}, {{129, 130, 131, 132}, false}, // base 128
        {{101, 102, 104, 103}, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ak_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
        rec().clear();
        for (int l : c.lens) {
            // Channel 3 and direction 0 throughout; only the lock count is judged, so no trailing
            // frame is sent.
            ak_bc_parse(kSrc, kBssid, static_cast<USHORT_T>(l), 3, 0);
        }
        EXPECT_EQ(rec().locks.size(), c.locks ? 1U : 0U) << c.lens[0];
    }
    // A rotated guide gives base 100: the rest of the transmission decodes on it.
    ASSERT_EQ(ak_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
    rec().clear();
    auto vals = provtest::py_values("airkiss", "rot", "pw1", "4", "{}");
    // Two rounds of the rotated guide. The data then goes at base 100 instead of kBase, so it only
    // decodes if the decoder took 100 from the guide.
    for (int i = 0; i < 2; ++i) {
        for (int l : {103, 104, 101, 102}) {
            ak_bc_parse(kSrc, kBssid, static_cast<USHORT_T>(l), 3, 0);
        }
    }
    feed(ak_bc_parse, std::vector<int>(vals.begin() + 24, vals.end()), 0, 100); // past the first guide
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].ssid, "rot");
}

TEST_F(AkBcTest, MagicFirstValueEightCountsAsZero)
{
    // Total 10 = password 5 + random + SSID 4; the phone writes the zero high nibble as 8.
    auto vals = provtest::py_values("airkiss", "wifi", "12345", "2", "{}");
    // Every 0x00 directly followed by 0x1A becomes 0x08, in every round, so no unaltered copy is
    // left to decode instead.
    for (size_t i = 0; i + 1 < vals.size(); ++i) {
        if (vals[i] == 0x00 && vals[i + 1] == 0x1A) {
            vals[i] = 0x08;
        }
    }
    feed(ak_bc_parse, vals, 0);
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].ssid, "wifi");
}

TEST_F(AkBcTest, RefusedLengthsNeverFinish)
{
    struct Case {
        const char* pw;
        const char* opts;
        bool starts_over;
    };
    // Lengths follow total = password + random + SSID. Total 9 with a 9-byte password leaves 9 - 9
    // - 1 = -1 for the SSID, and total 34 with password 0 leaves 33.
    const Case cases[] = {
        {"", "{\"p_len\": 65}", false},              // password length 65 in the prefix
        {"123456789", "{\"total\": 9}", true},       // SSID length -1
        {"", "{\"total\": 34, \"p_len\": 0}", true}, // SSID length 33
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        ASSERT_EQ(ak_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
        rec().clear();
        const std::string ssid =
            std::string(c.opts).find("34") != std::string::npos ? std::string(40, 's') : "ab";
        feed(ak_bc_parse, provtest::py_values("airkiss", ssid, c.pw, "1", c.opts), 0);
        EXPECT_TRUE(rec().finishes.empty());
        // -1 means no random byte has been decoded since init.
        EXPECT_EQ(get_airkiss_random(), -1);
        // The password-65 case ends here, with no recovery check.
        if (!c.starts_over) {
            continue;
        }
        // Decoding starts over: a sound transmission on the same base still decodes.
        feed(ak_bc_parse, provtest::py_values("airkiss", "after", "pw", "1", "{}"), 0);
        ASSERT_EQ(rec().finishes.size(), 1U);
        EXPECT_EQ(rec().finishes[0].ssid, "after");
    }
}

// A sequence 0x80|CRC7, 0x80|index, 4 x (0x100|byte) with a right CRC7.
std::vector<int> sequence(int index, std::array<BYTE_T, 4> bytes)
{
    // The CRC covers the index and then the four bytes, and only its low 7 bits fit beside the
    // 0x80 flag. For example, index 3 with bytes 0xEE gives 0x83 as the second value and 0x1EE for
    // each data value.
    std::array<BYTE_T, 5> b = {static_cast<BYTE_T>(index), bytes[0], bytes[1], bytes[2], bytes[3]};
    std::vector<int> out = {0x80 | (get_crc_8(b.data(), 5) & 0x7F), 0x80 | index};
    for (BYTE_T x : bytes) {
        out.push_back(0x100 | x);
    }
    return out;
}

TEST_F(AkBcTest, DataIndexBeyondAnnouncedLengthWritesNothing)
{
    // Total 9 (need_seq 2): index 127 would land at byte 508 of a 98-byte buffer.
    auto vals = provtest::py_values("airkiss", "abcd", "wxyz", "1", "{}");
    // Only the first 40 values are sent, so the stray sequences arrive partway into the
    // transmission.
    std::vector<int> head(vals.begin(), vals.begin() + 24 + 16);
    feed(ak_bc_parse, head, 0);
    // Each stray sequence carries a correct CRC, so only the index check keeps it out. Indexes 127
    // and 25 would write at bytes 508 and 100, past the 98-byte buffer; index 3 would write at
    // byte 12, past the 9 announced bytes.
    for (int idx : {127, 25, 3}) {
        const auto bad = sequence(idx, {0xEE, 0xEE, 0xEE, 0xEE});
        for (int v : bad) {
            ak_bc_parse(kSrc, kBssid, static_cast<USHORT_T>(kBase + v), 6, 0);
        }
    }
    // The full transmission still gives the original SSID and password, so none of the 0xEE bytes
    // reached the data.
    feed(ak_bc_parse, vals, 0);
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].ssid, "abcd");
    EXPECT_EQ(rec().finishes[0].passwd, "wxyz");
}

TEST_F(AkBcTest, CorruptSequenceIsDroppedAndLaterCopyTaken)
{
    auto vals = provtest::py_values("airkiss", "net", "corrupt me", "1", "{}");
    // Change the first data byte of the first round's first sequence.
    for (size_t i = 0; i < vals.size(); ++i) {
        if (vals[i] >= 0x100) {
            vals[i] ^= 0x01;
            break;
        }
    }
    // Later rounds repeat that sequence unaltered, and the password still comes out exactly.
    feed(ak_bc_parse, vals, 0);
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].passwd, "corrupt me");
}

TEST_F(AkBcTest, MimoRecordsOfTheLockedTypeAndStrength)
{
    const auto vals = provtest::py_values("airkiss", "mimo-net", "mimo pass", "77", "{}");
    struct Case {
        MIMO_TYPE_E other_type;
        int other_rssi;
        bool decodes;
    };
    // The transmission comes as type 2 at -40; a second stream interleaves.
    const Case cases[] = {
        {MIMO_TYPE_HT40, -40, true}, // another type is ignored
        {MIMO_TYPE_2X2, -56, true},  // 16 away is ignored
        {MIMO_TYPE_2X2, -50, false}, // 10 away is decoded, and garbles the stream
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ak_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
        rec().clear();
        bool guide_done = false;
        int n = 0;
        for (int v : vals) {
            mimo_ak_bc_parse(-40, MIMO_TYPE_2X2, 7, static_cast<USHORT_T>(kBase + v), 6);
            // Values above 4 mark the end of the guide. From then on, a 0x1A3 frame from the
            // second stream follows the first wanted value and every third one after it (n = 0, 3,
            // 6, ...).
            guide_done = guide_done || v > 4;
            if (guide_done && (n++ % 3) == 0) {
                mimo_ak_bc_parse(static_cast<SCHAR_T>(c.other_rssi), c.other_type, 7,
                                 static_cast<USHORT_T>(kBase + 0x1A3), 6);
            }
        }
        mimo_ak_bc_parse(-40, MIMO_TYPE_2X2, 7, kBase + 1, 6);
        // Only the -50 reading, 10 away from the wanted -40 on the same type, is taken into the
        // stream and stops the decode.
        EXPECT_EQ(rec().finishes.size(), c.decodes ? 1U : 0U) << c.other_type << " " << c.other_rssi;
        if (c.decodes && !rec().finishes.empty()) {
            EXPECT_EQ(rec().finishes[0].passwd, "mimo pass");
            EXPECT_EQ(get_airkiss_random(), 77);
            ASSERT_FALSE(rec().locks.empty());
            // The MIMO path is given no source address, so its lock records none.
            EXPECT_FALSE(rec().locks[0].has_src);
        }
    }
}

class TlkBcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rec().clear();
        ASSERT_EQ(tlk_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
    }
    void TearDown() override { tlk_bc_uninit(); }
};

TEST_F(TlkBcTest, PythonTransmissionsAndDataCrcReadings)
{
    struct Case {
        std::string ssid;
        std::string pw;
        std::string token;
        std::string opts;
        bool decodes;
    };
    // Per the case notes, a crcs entry of 0 is a right reading and 5 a wrong one: the majority
    // reading decides, a single wrong reading refuses, and an empty list sends no CRC field. The
    // first case's 16-character token is taken while 17 is refused, and a password of 65 is
    // refused.
    const Case cases[] = {
        {"home-net", "s3cret pass", "AbCdEf0123456789", "{\"shuffle\": 1}", true},
        {"home-net", "s3cret pass", "tok", "{\"crcs\": []}", true},   // no CRC field: unchecked
        {"net", "", "t", "{\"crcs\": [0]}", true},                    // one reading
        {"cafe", "pw", "tok", "{\"crcs\": [0, 5, 0]}", true},         // 2 of 3 agree on the right one
        {"cafe", "pw", "tok", "{\"crcs\": [5, 0, 5]}", false},        // ... on a wrong one
        {"cafe", "pw", "tok", "{\"crcs\": [5]}", false},              // a single wrong reading
        {"cafe", "pw", std::string(17, 't'), "{}", false},            // token of 17
        {"cafe", std::string(65, 'p'), "tok", "{}", false},           // password of 65
        {"cafe", "pw", "tok", "{\"total\": 6, \"crcs\": []}", false}, // SSID length -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts + " " + c.token);
        ASSERT_EQ(tlk_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
        rec().clear();
        feed(tlk_bc_parse, provtest::py_values("bclen", c.ssid, c.pw, c.token, c.opts), 0);
        // Refused cases must not finish, even with feed's trailing frame.
        ASSERT_EQ(rec().finishes.size(), c.decodes ? 1U : 0U);
        if (c.decodes) {
            EXPECT_EQ(rec().finishes[0].type, NW_CFG_TYPE_BC_LEN);
            EXPECT_EQ(rec().finishes[0].ssid, c.ssid);
            EXPECT_EQ(rec().finishes[0].passwd, c.pw);
            EXPECT_EQ(rec().finishes[0].token, c.token);
            ASSERT_FALSE(rec().locks.empty());
            EXPECT_EQ(rec().locks[0].type, NW_CFG_TYPE_BC_LEN);
        }
    }
}

TEST_F(TlkBcTest, RefusedDataStartsOver)
{
    // Announced total 6 while P, T and their lengths take 7: refused, then a sound copy decodes.
    feed(tlk_bc_parse, provtest::py_values("bclen", "cafe", "pw", "tok", "{\"total\": 6, \"crcs\": []}"), 0);
    EXPECT_TRUE(rec().finishes.empty());
    ASSERT_EQ(tlk_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
    feed(tlk_bc_parse, provtest::py_values("bclen", "after", "pw", "tok", "{\"crcs\": [3]}"), 0);
    EXPECT_TRUE(rec().finishes.empty()); // the wrong CRC clears data and readings ...
    feed(tlk_bc_parse, provtest::py_values("bclen", "after", "pw", "tok", "{\"crcs\": []}"), 0);
    ASSERT_EQ(rec().finishes.size(), 1U); // ... and the next copy is taken unchecked
    EXPECT_EQ(rec().finishes[0].ssid, "after");
}

TEST_F(TlkBcTest, GuideOffsetsAndIndexBound)
{
    // Lengths 51, 53, 56 and 60 step by 2, 3 and 4. Either rotation locks once, on the channel 4
    // passed here, with direction 1.
    for (const auto& lens : {std::vector<int>{51, 53, 56, 60}, std::vector<int>{56, 60, 51, 53}}) {
        ASSERT_EQ(tlk_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
        rec().clear();
        for (int l : lens) {
            tlk_bc_parse(kSrc, kBssid, static_cast<USHORT_T>(l), 4, 1);
        }
        ASSERT_EQ(rec().locks.size(), 1U);
        EXPECT_EQ(rec().locks[0].channel, 4);
    }
    ASSERT_EQ(tlk_bc_init(provtest::lock_cb, provtest::finish_cb, nullptr, 0), 0);
    rec().clear();
    auto vals = provtest::py_values("bclen", "idx", "pw", "tok", "{}");
    // After the first 32 values come sequences with correct CRCs but indexes past need_seq; the
    // full transmission that follows must still give the token unchanged.
    std::vector<int> head(vals.begin(), vals.begin() + 24 + 8);
    feed(tlk_bc_parse, head, 0);
    for (int idx : {127, 64, 4}) { // need_seq is 3: none of these is stored
        for (int v : sequence(idx, {0xEE, 0xEE, 0xEE, 0xEE})) {
            tlk_bc_parse(kSrc, kBssid, static_cast<USHORT_T>(kBase + v), 6, 0);
        }
    }
    feed(tlk_bc_parse, vals, 0);
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].token, "tok");
}

TEST_F(TlkBcTest, MimoVariantDecodes)
{
    const auto vals = provtest::py_values("bclen", "mimo-net", "mimo pass", "tok", "{}");
    for (size_t i = 0; i < vals.size(); ++i) {
        // The wanted LDPC stream varies its rssi from -60 to -56. After each of its frames comes a
        // NORMAL-type 0x1A3 frame, which is of another type and must not disturb the decode.
        mimo_tlk_bc_parse(static_cast<SCHAR_T>(-60 + static_cast<int>(i % 5)), MIMO_TYPE_LDPC, 3,
                          static_cast<USHORT_T>(kBase + vals[i]), 11);
        mimo_tlk_bc_parse(-60, MIMO_TYPE_NORMAL, 3, static_cast<USHORT_T>(kBase + 0x1A3), 11);
    }
    // The closing base + 1 frame on the locked type makes the finished decoder report.
    mimo_tlk_bc_parse(-60, MIMO_TYPE_LDPC, 3, kBase + 1, 11);
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].token, "tok");
    EXPECT_EQ(rec().finishes[0].ssid, "mimo-net");
}
} // namespace

} // namespace prov_bc_receivers_test
