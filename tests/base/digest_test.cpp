/*
 * Tests CRC-32, CRC-8, MD5, SHA-1, SHA-224/256 and the HMACs built on SHA-1 and SHA-2 against
 * fixed vectors. Besides digests, the tests check the SHA-2 self-test's printed report, that
 * SHA-224 writes only 28 bytes, how an HMAC reset reuses its key, the bit counters inside the MD5
 * and SHA-1 contexts, and the byte order of MD5's word encoding. A final test feeds rows of peer
 * vectors through init, update and final, with each message cut at random points by SplitFeeder
 * seeded with the same seed as the rows. This shows that streamed input gives the same result as a
 * single pass.
 */
#include "base/crypto/crc32.h"
#include "base/crypto/crc8.h"
#include "base/crypto/md5.h"
#include "base/crypto/sha1.h"
#include "base/crypto/sha256.h"
#include "common/digest_vectors.h"
#include "common/hex.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

namespace
{

using ravu_test::from_hex;
using ravu_test::to_hex;

// The bytes of a C string, without its terminator.
std::vector<uint8_t> bytes(const char* s)
{
    return {s, s + std::strlen(s)};
}

// Streams the whole message in one update and returns the 16-byte digest as hex.
std::string md5_hex(const std::vector<uint8_t>& m)
{
    UNI_MD5_CTX_S ctx;
    std::array<uint8_t, 16> d{};
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, m.data(), m.size());
    uni_md5_final(&ctx, d.data());
    return to_hex(d.data(), d.size());
}

// SHA-1 takes a UINT_T length, so the size is narrowed, and the result is the 20-byte digest in
// hex.
std::string sha1_hex(const std::vector<uint8_t>& m)
{
    apr_sha1_ctx_t ctx;
    std::array<uint8_t, 20> d{};
    apr_sha1_init(&ctx);
    apr_sha1_update_binary(&ctx, m.data(), static_cast<UINT_T>(m.size()));
    apr_sha1_final(d.data(), &ctx);
    return to_hex(d.data(), d.size());
}

TEST(Sha2, SelfTestPassesFips180AndRfc4231)
{
    // With a nonzero argument the self-test prints a line per vector; the capture is searched for
    // two of these lines and for the absence of any "failed".
    testing::internal::CaptureStdout();
    EXPECT_EQ(sha2_self_test(1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" SHA-224 test #3: passed"), std::string::npos) << out;
    EXPECT_NE(out.find(" HMAC-SHA-256 test #7: passed"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

TEST(Sha2, Sha224WritesExactly28Bytes)
{
    // Passing 1 as the last argument selects SHA-224; the 0xEE fill after byte 28 shows nothing
    // more is written.
    std::array<uint8_t, 32> out;
    out.fill(0xEE);
    const auto abc = bytes("abc");
    sha2(abc.data(), abc.size(), out.data(), 1);
    EXPECT_EQ(to_hex(out.data(), 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(out[28], 0xEE);
    EXPECT_EQ(out[31], 0xEE);
}

TEST(Sha2, OneShotHmacWithLongKeyAndResetReusesKey)
{
    // A 131-byte key, longer than one block, which the HMAC hashes first; the 0 flag selects
    // SHA-256.
    const std::vector<uint8_t> key(131, 0xAA);
    const auto msg = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
    std::array<uint8_t, 32> mac{};
    sha2_hmac(key.data(), key.size(), msg.data(), msg.size(), mac.data(), 0);
    EXPECT_EQ(to_hex(mac.data(), 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    // A reset starts a new message under the same key.
    sha2_context ctx;
    // Here the flag is 1, so the MAC compared is 28 bytes; the junk fed before the reset must not
    // affect it.
    sha2_hmac_starts(&ctx, key.data(), key.size(), 1);
    const auto junk = bytes("something else first");
    sha2_hmac_update(&ctx, junk.data(), junk.size());
    sha2_hmac_reset(&ctx);
    sha2_hmac_update(&ctx, msg.data(), msg.size());
    sha2_hmac_finish(&ctx, mac.data());
    EXPECT_EQ(to_hex(mac.data(), 28), "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e");
}

TEST(Md5, Rfc1321Suite)
{
    for (const auto& [msg, want] : ravu_test::kMd5Rfc1321) {
        EXPECT_EQ(md5_hex(bytes(msg)), want) << '"' << msg << '"';
    }
}

TEST(Md5, RecordCountsBitsAndEncodeIsLittleEndian)
{
    UNI_MD5_CTX_S ctx;
    uni_md5_init(&ctx);
    const std::vector<uint8_t> m(70, 'x');
    uni_md5_update(&ctx, m.data(), m.size());
    // count[0] holds the low word of the bit count, 70 * 8 = 560, and count[1] the high word,
    // still zero.
    EXPECT_EQ(ctx.count[0], 70u * 8);
    EXPECT_EQ(ctx.count[1], 0u);

    // Each word is written least significant byte first: 0x04030201 becomes 01 02 03 04.
    const UINT_T words[2] = {0x04030201u, 0xA0B0C0D0u};
    std::array<uint8_t, 8> out{};
    uni_md5_encode(out.data(), words, 8);
    EXPECT_EQ(to_hex(out.data(), 8), "01020304d0c0b0a0");
}

TEST(Sha1, Fips180Vectors)
{
    EXPECT_EQ(sha1_hex(bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A thousand updates of 1000 bytes are a million bytes, which count_lo records as 8,000,000
    // bits.
    apr_sha1_ctx_t ctx;
    apr_sha1_init(&ctx);
    const std::string a(1000, 'a');
    for (int i = 0; i < 1000; ++i) {
        apr_sha1_update(&ctx, a.data(), static_cast<UINT_T>(a.size()));
    }
    EXPECT_EQ(ctx.count_lo, 8000000u);
    std::array<uint8_t, 20> d{};
    apr_sha1_final(d.data(), &ctx);
    EXPECT_EQ(to_hex(d.data(), 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(HmacSha1, Rfc2202Suite)
{
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> msg;
        const char* mac;
    };
    // The key for one case is the bytes 1 to 25.
    std::vector<uint8_t> seq(25);
    for (size_t i = 0; i < seq.size(); ++i) {
        seq[i] = static_cast<uint8_t>(i + 1);
    }
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {seq, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 20> mac{};
        // HMAC_SHA1 returns 0 on success.
        ASSERT_EQ(HMAC_SHA1(mac.data(), c.key.data(), c.key.size(), c.msg.data(), c.msg.size()), 0);
        EXPECT_EQ(to_hex(mac.data(), 20), c.mac);
    }
    std::array<uint8_t, 20> mac{};
    // A null output, or a null key with a nonzero length, returns -2.
    EXPECT_EQ(HMAC_SHA1(nullptr, mac.data(), 1, mac.data(), 1), -2);
    EXPECT_EQ(HMAC_SHA1(mac.data(), nullptr, 5, mac.data(), 1), -2);
}

TEST(Crc, CheckValues)
{
    const auto check = bytes("123456789");
    // Lengths are USHORT_T, so one call covers at most 65535 bytes; a zero length gives 0 for both
    // CRCs.
    EXPECT_EQ(hash_crc32i_total(check.data(), static_cast<USHORT_T>(check.size())), 0xCBF43926u);
    EXPECT_EQ(get_crc_8(check.data(), static_cast<USHORT_T>(check.size())), 0xA1);
    EXPECT_EQ(get_crc_8(check.data(), 0), 0);
    EXPECT_EQ(hash_crc32i_total(check.data(), 0), 0u);

    // The running value starts at 0xFFFFFFFF; chained updates over 4 + 5 bytes must reach the same
    // final value as the one-shot total once finish is applied.
    UINT_T h = hash_crc32i_init();
    EXPECT_EQ(h, 0xFFFFFFFFu);
    h = hash_crc32i_update(h, check.data(), 4);
    h = hash_crc32i_update(h, check.data() + 4, 5);
    EXPECT_EQ(hash_crc32i_finish(h), 0xCBF43926u);
}

// A stream of hash operations with the message cut at random points.
class SplitFeeder
{
public:
    // Sharing the seed with the vector rows makes the cut points repeat along with the rows.
    explicit SplitFeeder(unsigned seed) : rng_(seed) {}

    template <typename Fn> void feed(const std::vector<uint8_t>& m, size_t max_piece, Fn update)
    {
        size_t off = 0;
        while (off < m.size()) {
            // Each piece takes 0 to min(max_piece, remaining) bytes, so zero-length updates occur
            // and the last piece never runs past the message; an empty message makes no calls.
            std::uniform_int_distribution<size_t> d(0, std::min(max_piece, m.size() - off));
            const size_t n = d(rng_);
            update(m.data() + off, n); // zero-length pieces included
            off += n;
        }
    }

private:
    std::mt19937 rng_;
};

TEST(DigestPeer, MatchesPythonWithRandomSplitPoints)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto rows = testvec::python_vectors("digests", seed, 60);
    // At least 600 rows of all kinds; each row is a kind, then hex inputs, then the expected hex
    // result.
    ASSERT_GT(rows.size(), 600u);
    SplitFeeder split(seed);
    for (const auto& r : rows) {
        const std::string& kind = r.at(0);
        SCOPED_TRACE(kind + " " + r.at(1).substr(0, 64));
        if (kind == "sha256" || kind == "sha224") {
            const auto m = from_hex(r.at(1));
            const int is224 = kind == "sha224";
            sha2_context ctx;
            sha2_starts(&ctx, is224);
            split.feed(m, 100, [&](const uint8_t* p, size_t n) { sha2_update(&ctx, p, n); });
            std::array<uint8_t, 32> d{};
            sha2_finish(&ctx, d.data());
            EXPECT_EQ(to_hex(d.data(), is224 ? 28 : 32), r.at(2));
        } else if (kind == "md5" || kind == "sha1") {
            const auto m = from_hex(r.at(1));
            std::array<uint8_t, 20> d{};
            if (kind == "md5") {
                UNI_MD5_CTX_S ctx;
                uni_md5_init(&ctx);
                split.feed(m, 100, [&](const uint8_t* p, size_t n) { uni_md5_update(&ctx, p, n); });
                uni_md5_final(&ctx, d.data());
                EXPECT_EQ(to_hex(d.data(), 16), r.at(2));
            } else {
                apr_sha1_ctx_t ctx;
                apr_sha1_init(&ctx);
                split.feed(m, 100, [&](const uint8_t* p, size_t n) {
                    apr_sha1_update_binary(&ctx, p, static_cast<UINT_T>(n));
                });
                apr_sha1_final(d.data(), &ctx);
                EXPECT_EQ(to_hex(d.data(), 20), r.at(2));
            }
        } else if (kind == "hmac256" || kind == "hmac224") {
            const auto k = from_hex(r.at(1));
            const auto m = from_hex(r.at(2));
            const int is224 = kind == "hmac224";
            sha2_context ctx;
            sha2_hmac_starts(&ctx, k.data(), k.size(), is224);
            split.feed(m, 100, [&](const uint8_t* p, size_t n) { sha2_hmac_update(&ctx, p, n); });
            std::array<uint8_t, 32> mac{};
            sha2_hmac_finish(&ctx, mac.data());
            EXPECT_EQ(to_hex(mac.data(), is224 ? 28 : 32), r.at(3));
            sha2_hmac(k.data(), k.size(), m.data(), m.size(), mac.data(), is224);
            EXPECT_EQ(to_hex(mac.data(), is224 ? 28 : 32), r.at(3));
        } else if (kind == "hmac1") {
            const auto k = from_hex(r.at(1));
            const auto m = from_hex(r.at(2));
            std::array<uint8_t, 20> mac{};
            HMAC_SHA1(mac.data(), k.data(), k.size(), m.data(), m.size());
            EXPECT_EQ(to_hex(mac.data(), 20), r.at(3));
        } else if (kind == "crc32") {
            const auto m = from_hex(r.at(1));
            UINT_T h = hash_crc32i_init();
            // Pieces are capped at 65535 bytes to fit the USHORT_T length, and the one-shot total
            // is checked only for messages that fit in one call.
            split.feed(m, 65535, [&](const uint8_t* p, size_t n) {
                h = hash_crc32i_update(h, p, static_cast<USHORT_T>(n));
            });
            EXPECT_EQ(hash_crc32i_finish(h), std::stoul(r.at(2), nullptr, 16));
            if (m.size() <= 0xFFFF) {
                EXPECT_EQ(hash_crc32i_total(m.data(), static_cast<USHORT_T>(m.size())),
                          std::stoul(r.at(2), nullptr, 16));
            }
        } else if (kind == "crc8") {
            const auto m = from_hex(r.at(1));
            EXPECT_EQ(get_crc_8(m.data(), static_cast<USHORT_T>(m.size())), std::stoul(r.at(2), nullptr, 16));
        }
    }
}

} // namespace
