// The HMAC-SHA1 tag of a P2P session's datagrams, checked against OpenSSL's
// HMAC: consecutive datagrams under one key, a byte changed anywhere, a
// re-key, and a session not keyed yet.
#include "p2p/kcp/ikcp.h"
#include "platform/secure_random.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_channel.h"
#include "rtc/session/rtc_p2p_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using Key = std::array<uint8_t, RTC_CHANNEL_KEY>;

Key random_key()
{
    Key k{};
    plat_random_bytes(k.data(), k.size());
    return k;
}

void put32(std::vector<uint8_t>& d, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A KCP PUSH of conversation 0 carrying a 24-byte segment (not whole AES
// blocks: kept as it came), tagged by OpenSSL under key.
std::vector<uint8_t> datagram(const Key& key, uint32_t sn)
{
    std::vector<uint8_t> d(IKCP_OVERHEAD + 24);
    d[4] = IKCP_CMD_PUSH;
    d[6] = 0x80; // window
    put32(d, 8, 1000);
    put32(d, 12, sn);
    put32(d, 20, 24);
    for (size_t i = IKCP_OVERHEAD; i < d.size(); ++i) {
        d[i] = static_cast<uint8_t>(sn * 31 + i);
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), d.data(), d.size(), mac.data(), &mac_len);
    d.insert(d.end(), mac.begin(), mac.begin() + mac_len);
    return d;
}

// One session record with one data channel, as the engine makes it, with no
// transport: what it sends goes nowhere.
struct Session {
    Session()
    {
        s.ctx = ctx.get();
        s.params.channel_count = 1;
        p.s = &s;
        p.pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
        p.channels.push_back(std::make_unique<rtc_channel>());
        made = p.pool != nullptr && rtc_channel_create(ch(), &p, 0, 0, 64000, 64000, p.pool) == 0;
    }
    ~Session()
    {
        rtc_channel_destroy(ch());
        if (p.pool != nullptr) {
            ravu_mem_pool_destroy(p.pool);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    rtc_channel* ch() { return p.channels[0].get(); }
    // Hands d to the session; true when KCP took it as the next segment.
    bool take(const std::vector<uint8_t>& d)
    {
        const uint32_t before = ch()->kcp->rcv_nxt;
        rtc_session_input(&p, d.data(), static_cast<uint32_t>(d.size()));
        return ch()->kcp->rcv_nxt == before + 1;
    }

    std::unique_ptr<ravu_p2p_rtc_ctx_t> ctx = std::make_unique<ravu_p2p_rtc_ctx_t>();
    ravu_p2p_rtc_session_t s{};
    rtc_p2p_session p;
    bool made = false;
};

TEST(SessionTag, ConsecutiveDatagramsUnderOneKeyPassAndAnyChangedByteIsRefused)
{
    Session sess;
    ASSERT_TRUE(sess.made);
    const Key key = random_key();
    ASSERT_EQ(rtc_session_set_key(&sess.p, key.data()), 0);
    uint32_t sn = 0;
    for (; sn < 6; ++sn) {
        EXPECT_TRUE(sess.take(datagram(key, sn))) << "datagram " << sn;
    }
    // A KCP header byte, a segment byte, the last one before the tag, a tag byte.
    for (const size_t at : {size_t{12}, size_t{IKCP_OVERHEAD + 3}, size_t{IKCP_OVERHEAD + 23},
                            size_t{IKCP_OVERHEAD + 24 + 7}}) {
        std::vector<uint8_t> d = datagram(key, sn);
        d[at] ^= 0x01;
        EXPECT_FALSE(sess.take(d)) << "byte " << at;
    }
    // The refusals leave the key whole for what follows.
    for (const uint32_t end = sn + 3; sn < end; ++sn) {
        EXPECT_TRUE(sess.take(datagram(key, sn))) << "datagram " << sn;
    }
}

TEST(SessionTag, ARekeyedSessionTakesTheNewKeyOnly)
{
    Session sess;
    ASSERT_TRUE(sess.made);
    const Key first = random_key();
    const Key second = random_key();
    ASSERT_EQ(rtc_session_set_key(&sess.p, first.data()), 0);
    EXPECT_TRUE(sess.take(datagram(first, 0)));
    ASSERT_EQ(rtc_session_set_key(&sess.p, second.data()), 0);
    EXPECT_EQ(memcmp(sess.p.key, second.data(), second.size()), 0);
    EXPECT_FALSE(sess.take(datagram(first, 1)));
    EXPECT_TRUE(sess.take(datagram(second, 1)));
    EXPECT_TRUE(sess.take(datagram(second, 2)));
}

TEST(SessionTag, ASessionWithoutAKeySendsAndTakesNothing)
{
    Session sess;
    ASSERT_TRUE(sess.made);
    // Its key bytes are still zero: a tag under that key is no key at all.
    EXPECT_FALSE(sess.take(datagram(Key{}, 0)));
    const std::vector<uint8_t> body(IKCP_OVERHEAD + 24, 0);
    EXPECT_EQ(rtc_session_output(sess.ch(), body.data(), static_cast<int>(body.size())), -1);
}

} // namespace
