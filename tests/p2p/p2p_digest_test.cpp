/*
 * Checks the CRC-32, MD5, SHA-1 and HMAC-SHA1 routines three ways: against fixed known-answer
 * vectors, against a Python script using zlib, hashlib and hmac over random keys and data, and
 * against themselves when fed in random pieces. The hex helpers wrap the init, update and final
 * calls for one-shot use. The Python script reads a file of hex key and data lines and prints one
 * line of digests per input, which is compared in the same order.
 */
#include "p2p/digest/crc32.h"
#include "p2p/digest/hmac_sha1.h"
#include "p2p/digest/md5.h"
#include "p2p/digest/sha1.h"
#include "platform/secure_random.h"

#include "common/digest_vectors.h"
#include "common/hex.h"
#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using ravu_test::to_hex;

// One-shot MD5 of a string as hex, via init, update and final; sha1_hex does the same for SHA-1.
std::string md5_hex(const std::string& s)
{
    ravu_p2p_md5_context ctx;
    std::array<uint8_t, 16> d{};
    ravu_p2p_md5_init(&ctx);
    ravu_p2p_md5_update(&ctx, s.data(), s.size());
    ravu_p2p_md5_final(&ctx, d.data());
    return to_hex(d.data(), d.size());
}

std::string sha1_hex(const std::string& s)
{
    ravu_p2p_sha1_context ctx;
    std::array<uint8_t, 20> d{};
    ravu_p2p_sha1_init(&ctx);
    ravu_p2p_sha1_update(&ctx, s.data(), s.size());
    ravu_p2p_sha1_final(&ctx, d.data());
    return to_hex(d.data(), d.size());
}

// The argument order in ravu_p2p_hmac_sha1 is data first, then key.
std::string hmac_hex(const std::string& key, const std::string& data)
{
    std::array<uint8_t, 20> d{};
    ravu_p2p_hmac_sha1(data.data(), data.size(), key.data(), key.size(), d.data());
    return to_hex(d.data(), d.size());
}

TEST(P2pDigest, PublishedVectors)
{
    EXPECT_EQ(ravu_p2p_crc32_calc("123456789", 9), 0xCBF43926u);
    // An empty input must give 0.
    EXPECT_EQ(ravu_p2p_crc32_calc("", 0), 0u);

    for (const auto& [in, want] : ravu_test::kMd5Rfc1321) {
        EXPECT_EQ(md5_hex(in), want) << "md5 of '" << in << "'";
    }

    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    // Builds the 25-byte key made of bytes 1 through 25.
    std::string key4;
    for (int i = 1; i <= 25; ++i) {
        key4 += static_cast<char>(i);
    }
    const std::array<std::array<std::string, 3>, 7> hmac = {{
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    }};
    // i + 1 makes the reported case number 1-based.
    for (size_t i = 0; i < hmac.size(); ++i) {
        EXPECT_EQ(hmac_hex(hmac[i][0], hmac[i][1]), hmac[i][2]) << "RFC 2202 case " << i + 1;
    }
}

TEST(P2pDigest, LongHmacKeyEqualsItsSha1)
{
    // HMAC replaces a key longer than SHA-1's 64-byte block with its SHA-1 digest. An 80-byte
    // random key and its 20-byte digest must therefore give the same MAC.
    std::string key(80, '\0');
    ASSERT_EQ(plat_random_bytes(key.data(), key.size()), 0);
    std::array<uint8_t, 20> key_digest{};
    ravu_p2p_sha1_context ctx;
    ravu_p2p_sha1_init(&ctx);
    ravu_p2p_sha1_update(&ctx, key.data(), key.size());
    ravu_p2p_sha1_final(&ctx, key_digest.data());
    const std::string short_key(reinterpret_cast<const char*>(key_digest.data()), key_digest.size());
    EXPECT_EQ(hmac_hex(key, "STUN message body"), hmac_hex(short_key, "STUN message body"));
}

// Updates the digests of data in random pieces, each piece copied to an odd
// offset so the word loop of the CRC meets unaligned starts.
struct SplitDigests {
    uint32_t crc = 0;
    std::array<uint8_t, 16> md5{};
    std::array<uint8_t, 20> sha1{};
    std::array<uint8_t, 20> hmac{};
};

SplitDigests digest_in_pieces(const std::string& key, const std::string& data)
{
    SplitDigests out;
    uint32_t crc_state = 0;
    ravu_p2p_md5_context md5;
    ravu_p2p_sha1_context sha1;
    ravu_p2p_hmac_sha1_context hmac;
    ravu_p2p_crc32_init(&crc_state);
    ravu_p2p_md5_init(&md5);
    ravu_p2p_sha1_init(&sha1);
    ravu_p2p_hmac_sha1_init(&hmac, key.data(), key.size());
    // Eight spare bytes cover the largest offset of 3 added to a piece that may be as long as the
    // whole input.
    std::vector<uint8_t> scratch(data.size() + 8);
    size_t pos = 0;
    while (pos < data.size()) {
        uint8_t r[2] = {};
        plat_random_bytes(r, sizeof(r));
        // Pieces of 1 to 97 bytes, capped by what remains: r[0] = 200 gives 1 + 200 % 97 = 7.
        const size_t piece = std::min<size_t>(data.size() - pos, 1 + r[0] % 97);
        const size_t offset = r[1] % 4;
        memcpy(scratch.data() + offset, data.data() + pos, piece);
        const uint8_t* p = scratch.data() + offset;
        ravu_p2p_crc32_update(&crc_state, p, piece);
        ravu_p2p_md5_update(&md5, p, piece);
        ravu_p2p_sha1_update(&sha1, p, piece);
        ravu_p2p_hmac_sha1_update(&hmac, p, piece);
        pos += piece;
    }
    out.crc = ravu_p2p_crc32_final(&crc_state);
    ravu_p2p_md5_final(&md5, out.md5.data());
    ravu_p2p_sha1_final(&sha1, out.sha1.data());
    ravu_p2p_hmac_sha1_final(&hmac, out.hmac.data());
    return out;
}

TEST(P2pDigest, RandomInputsAgreeWithPython)
{
    p2ptest::TempDir dir;
    // The first 13 inputs use these lengths, which sit around the 64-byte block and the 55/56
    // padding edge where the length field no longer fits in the last block.
    const std::vector<size_t> fixed_lengths = {0, 1, 3, 4, 5, 55, 56, 63, 64, 65, 119, 128, 1500};
    std::vector<std::pair<std::string, std::string>> inputs;
    for (int i = 0; i < 40; ++i) {
        uint8_t r[3] = {};
        ASSERT_EQ(plat_random_bytes(r, sizeof(r)), 0);
        const size_t len =
            i < static_cast<int>(fixed_lengths.size()) ? fixed_lengths[i] : (r[0] << 4 | r[1]) % 4000;
        // Key lengths from 0 to 129 cover keys both shorter and longer than the 64-byte block.
        const size_t key_len = r[2] % 130;
        std::string data(len, '\0');
        std::string key(key_len, '\0');
        plat_random_bytes(data.data(), data.size());
        plat_random_bytes(key.data(), key.size());
        inputs.emplace_back(key, data);
    }
    std::ostringstream lines;
    for (const auto& [key, data] : inputs) {
        // The trailing space keeps the newline out of the data field, so split(' ')[:2] yields
        // exactly the key and data hex, even when either is empty.
        lines << to_hex(key.data(), key.size()) << ' ' << to_hex(data.data(), data.size()) << " \n";
    }
    ravu_test::write_file(dir.file("in.txt"), lines.str());
    ravu_test::write_file(dir.file("oracle.py"), R"(import hashlib, hmac, sys, zlib
for line in open(sys.argv[1]):
    k, d = (bytes.fromhex(x) for x in line.split(' ')[:2])
    print('%08x %s %s %s' % (zlib.crc32(d), hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(),
                             hmac.new(k, d, hashlib.sha1).hexdigest()))
)");
    int rc = -1;
    // The script prints one line per input in input order, which the token reads below rely on to
    // pair each line with its input.
    std::istringstream oracle(ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + dir.file("oracle.py") + " " + dir.file("in.txt"), &rc));
    ASSERT_EQ(rc, 0);
    for (const auto& [key, data] : inputs) {
        std::string crc, md5, sha1, mac;
        ASSERT_TRUE(oracle >> crc >> md5 >> sha1 >> mac);
        const SplitDigests got = digest_in_pieces(key, data);
        char crc_text[9];
        // Zero-padded to 8 digits, matching the script's %08x format.
        snprintf(crc_text, sizeof(crc_text), "%08x", got.crc);
        EXPECT_EQ(crc_text, crc) << "length " << data.size();
        // The one-shot CRC must equal the CRC built from the random pieces.
        EXPECT_EQ(ravu_p2p_crc32_calc(data.data(), data.size()), got.crc);
        EXPECT_EQ(to_hex(got.md5.data(), 16), md5) << "length " << data.size();
        EXPECT_EQ(to_hex(got.sha1.data(), 20), sha1) << "length " << data.size();
        EXPECT_EQ(to_hex(got.hmac.data(), 20), mac) << "length " << data.size() << " key " << key.size();
    }
}

} // namespace
