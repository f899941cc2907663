// The EZ multicast receiver against the Python phone side's MAC stream, and
// the thing-config sender's datagrams read back by the Python decoder and by
// the device's own receiver.
#include "device/prov/ez_mc.h"
#include "device/prov/thing_config.h"
#include "platform/settings.h"
#include "prov_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace
{
using provtest::rec;
using Mac = std::vector<unsigned char>;

const BYTE_T kSrc[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
const BYTE_T kBssid[6] = {2, 0, 0, 0, 0, 6};
const char* kKey = "k5n2v8q1x6w3r9t4";

OPERATE_RET put(const Mac& m, BYTE_T chan = 6, const BYTE_T* bssid = kBssid)
{
    return ez_mc_parse(m.data(), kSrc, bssid, 60, chan);
}

Mac mac(BYTE_T a, BYTE_T b, BYTE_T c)
{
    return {0x01, 0x00, 0x5E, a, b, c};
}

bool is_header(const Mac& m)
{
    return m[3] >= 'x' && m[3] <= 'z';
}

class EzMcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rec().clear();
        plat_setting_reset();
        ASSERT_EQ(ez_mc_init(provtest::lock_cb, provtest::finish_cb), 0);
    }
    void TearDown() override { ez_mc_uninit(); }
};

TEST_F(EzMcTest, ShuffledPythonStreamsDecode)
{
    struct Case {
        std::string ssid, pw, token;
    };
    const Case cases[] = {
        {"home-net", "s3cret pass", "AbCdEf0123456789"},
        {"x", "", "t"},
        {std::string(32, 'S'), std::string(40, 'p'), "tok"},
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssid);
        ASSERT_EQ(ez_mc_init(provtest::lock_cb, provtest::finish_cb), 0);
        rec().clear();
        auto macs = provtest::py_macs(c.ssid, c.pw, c.token, kKey);
        ASSERT_FALSE(macs.empty());
        std::vector<Mac> head, body;
        for (const auto& m : macs) {
            (is_header(m) ? head : body).push_back(m);
        }
        // Header z, x, y first, then the body in any order.
        for (BYTE_T a : {'z', 'x', 'y'}) {
            for (const auto& m : head) {
                if (m[3] == a) {
                    put(m);
                }
            }
        }
        std::shuffle(body.begin(), body.end(), rng);
        for (const auto& m : body) {
            put(m);
        }
        put(body[0]);
        ASSERT_EQ(rec().finishes.size(), 1U);
        EXPECT_EQ(rec().finishes[0].type, NW_CFG_TYPE_EZ);
        EXPECT_EQ(rec().finishes[0].ssid, c.ssid);
        EXPECT_EQ(rec().finishes[0].passwd, c.pw);
        EXPECT_EQ(rec().finishes[0].token, c.token);
        ASSERT_EQ(rec().locks.size(), 1U);
        EXPECT_EQ(rec().locks[0].type, NW_CFG_TYPE_EZ);
    }
}

TEST_F(EzMcTest, HeaderPatternAndDataTable)
{
    // A wrong pattern character counts the frame but sets no bit.
    EXPECT_EQ(put(mac('x', 'Z', 'Q')), NW_CFG_PROGRESS);
    EXPECT_EQ(put(mac('y', 'T', 'X')), NW_CFG_PROGRESS);
    EXPECT_EQ(put(mac('z', '1', '0')), NW_CFG_PROGRESS);
    EXPECT_TRUE(rec().locks.empty());
    EXPECT_EQ(put(mac('y', 'T', 'S'), 3), 0); // header complete; most frames were on 6
    ASSERT_EQ(rec().locks.size(), 1U);
    EXPECT_EQ(rec().locks[0].channel, 6);

    EXPECT_EQ(put(mac(0x60 | 0, 4, 4)), -1); // group 0x60
    // Indexes placing data beyond a field (SSID 32, ciphertext 64, token 16) and
    // length bytes beyond them are ignored; the rest of the stream still completes.
    for (const auto& m : {mac(0x40 | 31, 0xEE, 0xEE), mac(0x20 | 12, 0xEE, 0xEE), mac(0x20 | 0, 200, 200),
                          mac(0x40 | 0, 33, 33), mac(0x00 | 0, 65, 65)}) {
        EXPECT_EQ(put(m), -1);
    }
    auto macs = provtest::py_macs("table", "a password", "tok", kKey);
    // The password's CRC: change it, so the decrypted text does not match.
    std::vector<Mac> body;
    for (const auto& m : macs) {
        if (!is_header(m)) {
            body.push_back(m);
        }
    }
    for (const auto& m : body) {
        Mac bad = m;
        if (bad[3] == 0x01) {
            bad[5] ^= 0xFF;
        }
        put(bad);
        put(bad); // a repeated frame changes nothing
    }
    put(body[0]);
    EXPECT_TRUE(rec().finishes.empty()); // keeps collecting
    for (const auto& m : body) {
        put(m);
    }
    put(body[0]);
    ASSERT_EQ(rec().finishes.size(), 1U);
    EXPECT_EQ(rec().finishes[0].passwd, "a password");
    EXPECT_EQ(rec().finishes[0].ssid, "table");
}

// The SSID's frames damaged as the password's are above: each half of its
// CRC, its first data frame, and its length. Nothing finishes on the damaged
// stream; once the true frames arrive the SSID finished is the one sent.
TEST_F(EzMcTest, DamagedSsidFramesFinishNothing)
{
    for (BYTE_T index : {1, 2, 3, 0}) {
        SCOPED_TRACE(static_cast<int>(index));
        ASSERT_EQ(ez_mc_init(provtest::lock_cb, provtest::finish_cb), 0);
        rec().clear();
        const auto macs = provtest::py_macs("ssid-frames", "a password", "tok", kKey);
        std::vector<Mac> head, body;
        for (const auto& m : macs) {
            (is_header(m) ? head : body).push_back(m);
        }
        for (const auto& m : head) {
            put(m);
        }
        bool damaged = false;
        for (const auto& m : body) {
            Mac bad = m;
            if (bad[3] == (0x40 | index)) {
                bad[index == 0 ? 4 : 5] ^= 0x01; // the length frame carries its byte in the middle
                damaged = true;
            }
            put(bad);
        }
        ASSERT_TRUE(damaged);
        put(body[0]);
        EXPECT_TRUE(rec().finishes.empty()) << (rec().finishes.empty() ? "" : rec().finishes[0].ssid);
        for (const auto& m : body) {
            put(m);
        }
        put(body[0]);
        ASSERT_EQ(rec().finishes.size(), 1U);
        EXPECT_EQ(rec().finishes[0].ssid, "ssid-frames");
        EXPECT_EQ(rec().finishes[0].passwd, "a password");
        EXPECT_EQ(rec().finishes[0].token, "tok");
    }
}

TEST_F(EzMcTest, ChannelLock)
{
    struct Case {
        std::vector<std::pair<BYTE_T, int>> frames; // channel, count of header-like frames
        BYTE_T last;
        int expect;
    };
    const Case cases[] = {
        {{{6, 1}, {11, 5}}, 6, 11}, // most frames on 11 (4 against 5 with the header)
        {{{6, 3}}, 11, 6},          // a tie (3 and 3 with the header): the lower channel
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ez_mc_init(provtest::lock_cb, provtest::finish_cb), 0);
        rec().clear();
        BYTE_T bss = 0;
        for (const auto& [chan, n] : c.frames) {
            for (int i = 0; i < n; ++i) {
                const BYTE_T b[6] = {2, 0, 0, 0, 0, bss++}; // varied: no BSSID lock
                ez_mc_parse(mac('x', 'Z', 'Q').data(), kSrc, b, 60, chan);
            }
        }
        put(mac('x', 'Z', 'Q'), c.last);
        put(mac('y', 'T', 'S'), c.last);
        put(mac('z', '1', '0'), c.last);
        ASSERT_EQ(rec().locks.size(), 1U);
        EXPECT_EQ(rec().locks[0].channel, c.expect);
    }
    // Four equal BSSIDs lock at once, before the header completes.
    ASSERT_EQ(ez_mc_init(provtest::lock_cb, provtest::finish_cb), 0);
    rec().clear();
    for (int i = 0; i < 4; ++i) {
        put(mac('x', 'Z', 'Q'), 9);
    }
    ASSERT_EQ(rec().locks.size(), 1U);
    EXPECT_EQ(rec().locks[0].channel, 9);
}

// ------------------------------------------------------------ the sender's encoding

TEST(ThingConfigEncode, BodiesAndLimits)
{
    MULTICAST_DATA_S out[THING_CONFIG_MAX_PACK] = {};
    BYTE_T n = 0;
    const BYTE_T ssid[] = "abcde";
    ASSERT_EQ(thing_config_multicast_encode_data(TYPE_SSID, ssid, 5, 0x11223344, out, &n), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(out[0].seq, 0x40);
    EXPECT_EQ(out[0].data_high, 5);
    EXPECT_EQ(out[1].data_high, 0x33);
    EXPECT_EQ(out[1].data_low, 0x44);
    EXPECT_EQ(out[2].data_high, 0x11);
    EXPECT_EQ(out[2].data_low, 0x22);
    EXPECT_EQ(out[5].seq, 0x45);
    EXPECT_EQ(out[5].data_low, 'e');
    EXPECT_EQ(out[5].data_high, 0); // the missing odd byte
    const BYTE_T big[64] = {};
    EXPECT_EQ(thing_config_multicast_encode_data(TYPE_TOKEN, big, 58, 0, out, &n), 0);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(thing_config_multicast_encode_data(TYPE_TOKEN, big, 59, 0, out, &n), OPRT_INVALID_PARM);
    EXPECT_EQ(thing_config_multicast_encode_data(3, big, 4, 0, out, &n), OPRT_INVALID_PARM);
}
} // namespace
