/*
 * Tests the AES module: the raw ECB and CBC forms against fixed known-answer vectors, with
 * in-place decryption split over two calls; argument checks; the convenience forms, which allocate
 * a padded buffer; the pad-length check; the registration hooks through which hardware callbacks
 * replace software; and a comparison with seeded vectors from Python. The hardware tests share
 * g_hw, a log that the fake callbacks write. The AesHw fixture clears that log before each test
 * and clears every registration afterwards, so later tests run in software.
 */
#include "base/crypto/aes.h"
#include "base/crypto/aes_hw.h"
#include "common/hex.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using ravu_test::from_hex;
using ravu_test::to_hex;

// NIST SP 800-38A, appendix F.
const std::string kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const std::string kIv = "000102030405060708090a0b0c0d0e0f";

// key refers to the file-level hex strings, which outlive the table; cbc says whether the IV is
// chained. Both function slots share the CBC signature (in, len, key, iv, out).
struct Sp80038a {
    const char* name;
    const std::string& key;
    bool cbc;
    const char* cipher;
    OPERATE_RET (*enc)(const BYTE_T*, UINT_T, const BYTE_T*, BYTE_T*, BYTE_T*);
    OPERATE_RET (*dec)(const BYTE_T*, UINT_T, const BYTE_T*, BYTE_T*, BYTE_T*);
};

// The ECB wrappers fit that signature by ignoring the IV and passing out before key.
OPERATE_RET ecb_enc(const BYTE_T* in, UINT_T len, const BYTE_T* key, BYTE_T*, BYTE_T* out)
{
    return aes128_ecb_encode_raw(in, len, out, key);
}
OPERATE_RET ecb_dec(const BYTE_T* in, UINT_T len, const BYTE_T* key, BYTE_T*, BYTE_T* out)
{
    return aes128_ecb_decode_raw(in, len, out, key);
}

const Sp80038a kNist[] = {
    {"F.1.1 ECB-AES128", kKey128, false,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
     ecb_enc, ecb_dec},
    {"F.2.1 CBC-AES128", kKey128, true,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     aes128_cbc_encode_raw, aes128_cbc_decode_raw},
    {"F.2.3 CBC-AES192", kKey192, true,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     aes192_cbc_encode_raw, aes192_cbc_decode_raw},
};

TEST(Aes, Sp80038aVectorsAndIvLeftAfterCbc)
{
    const auto plain = from_hex(kPlain);
    for (const auto& v : kNist) {
        SCOPED_TRACE(v.name);
        const auto key = from_hex(v.key);
        auto iv = from_hex(kIv);
        std::vector<uint8_t> buf(plain.size());
        // 64 bytes are four 16-byte blocks.
        ASSERT_EQ(v.enc(plain.data(), 64, key.data(), iv.data(), buf.data()), 0);
        EXPECT_EQ(to_hex(buf), v.cipher);
        if (v.cbc) {
            // The cipher is 128 hex digits, and substr(96) keeps the last 32, which is the last
            // 16-byte block. CBC encode leaves that block in the IV so a following call continues
            // the chain.
            EXPECT_EQ(to_hex(iv), std::string(v.cipher).substr(96)); // last ciphertext block
        }
        // Decrypt in place, in two calls: the IV carries the chain across them.
        iv = from_hex(kIv);
        // Input and output are the same buffer, 32 bytes per call; after the first call the IV
        // holds ciphertext block 2, which the second call needs to decrypt block 3.
        ASSERT_EQ(v.dec(buf.data(), 32, key.data(), iv.data(), buf.data()), 0);
        ASSERT_EQ(v.dec(buf.data() + 32, 32, key.data(), iv.data(), buf.data() + 32), 0);
        EXPECT_EQ(buf, plain);
        if (v.cbc) {
            EXPECT_EQ(to_hex(iv), std::string(v.cipher).substr(96)); // last input block
        }
    }
}

TEST(Aes, RawFormsRefuseBadLengthsAndMissingBuffers)
{
    std::array<uint8_t, 32> key{}, iv{}, buf{};
    // Each length is refused with -2 because it is zero or not a whole number of 16-byte blocks.
    const UINT_T bad_lengths[] = {0, 15, 20, 33};
    for (UINT_T len : bad_lengths) {
        EXPECT_EQ(aes128_ecb_encode_raw(buf.data(), len, buf.data(), key.data()), -2) << len;
        EXPECT_EQ(aes128_ecb_decode_raw(buf.data(), len, buf.data(), key.data()), -2) << len;
        EXPECT_EQ(aes128_cbc_encode_raw(buf.data(), len, key.data(), iv.data(), buf.data()), -2) << len;
        EXPECT_EQ(aes192_cbc_decode_raw(buf.data(), len, key.data(), iv.data(), buf.data()), -2) << len;
    }
    // A valid length does not help: a null output, key, IV or input is refused with -2.
    EXPECT_EQ(aes128_ecb_encode_raw(buf.data(), 16, nullptr, key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode_raw(buf.data(), 16, buf.data(), nullptr), -2);
    EXPECT_EQ(aes128_cbc_encode_raw(buf.data(), 16, key.data(), nullptr, buf.data()), -2);
    EXPECT_EQ(aes192_cbc_encode_raw(nullptr, 16, key.data(), iv.data(), buf.data()), -2);
}

TEST(Aes, ConvenienceFormsPadAndDecodeKeepsPadWithNul)
{
    std::array<uint8_t, 16> key{};
    const std::vector<uint8_t> in(16, 'q');
    BYTE_T* enc = nullptr;
    UINT_T enc_len = 0;
    ASSERT_EQ(aes128_ecb_encode(in.data(), 16, &enc, &enc_len, key.data()), 0);
    // Input that is already whole blocks still gets a full pad block, so 16 bytes become 32.
    EXPECT_EQ(enc_len, 32u);
    BYTE_T* dec = nullptr;
    UINT_T dec_len = 0;
    ASSERT_EQ(aes128_ecb_decode(enc, enc_len, &dec, &dec_len, key.data()), 0);
    // Decode keeps the pad: dec_len stays 32, and aes_get_actual_length gives back 16.
    EXPECT_EQ(dec_len, 32u);
    // The decoded buffer carries a NUL just past dec_len.
    EXPECT_EQ(dec[32], 0);
    EXPECT_EQ(std::vector<uint8_t>(dec, dec + 16), in);
    EXPECT_EQ(std::vector<uint8_t>(dec + 16, dec + 32), std::vector<uint8_t>(16, 16));
    EXPECT_EQ(aes_get_actual_length(dec, dec_len), 16);
    EXPECT_EQ(aes_free_data(enc), 0);
    EXPECT_EQ(aes_free_data(dec), 0);
    EXPECT_EQ(aes_free_data(nullptr), -2);

    // out starts pointing at live storage, so the check after the failing decode shows that the
    // call reset it to nullptr.
    BYTE_T* out = reinterpret_cast<BYTE_T*>(&key);
    UINT_T out_len = 7;
    EXPECT_EQ(aes128_ecb_encode(in.data(), 0, &out, &out_len, key.data()), -2);
    EXPECT_EQ(aes128_cbc_encode(in.data(), 5, key.data(), nullptr, &out, &out_len), -2);
    // A ciphertext that is not whole blocks: the raw code, and no buffer handed out.
    std::array<uint8_t, 16> iv{};
    EXPECT_EQ(aes128_cbc_decode(in.data(), 15, key.data(), iv.data(), &out, &out_len), -2);
    EXPECT_EQ(out, nullptr);
}

TEST(Aes, ActualLengthChecksTheWholePad)
{
    struct Case {
        std::vector<uint8_t> tail; // last bytes of a 32-byte buffer
        int expected;
    };
    // The last byte n must be 1 to 16, no longer than the buffer, and repeated in all of the last
    // n bytes; the result is length minus n. For example, {3,3,3} in 32 bytes gives 29; {2,3,3,3}
    // also gives 29, because only the last 3 bytes are checked; {2,2,3} fails on its
    // third-from-last byte.
    const Case cases[] = {
        {{1}, 31},
        {std::vector<uint8_t>(16, 16), 16},
        {{3, 3, 3}, 29},
        {{0}, -1},
        {{17}, -1},
        {{0xFF}, -1},
        {{2, 3, 3, 3}, 29},
        {{2, 2, 3}, -1}, // one pad byte differs
        {{9, 9, 9, 9, 9, 9, 9, 8, 9}, -1},
    };
    for (const auto& c : cases) {
        // Filler 0x41 is outside the pad range, so bytes before the tail never look like pad.
        std::vector<uint8_t> buf(32, 0x41);
        std::copy(c.tail.begin(), c.tail.end(), buf.end() - static_cast<long>(c.tail.size()));
        EXPECT_EQ(aes_get_actual_length(buf.data(), 32), c.expected) << to_hex(c.tail);
    }
    const uint8_t short_buf[3] = {5, 5, 5};
    EXPECT_EQ(aes_get_actual_length(short_buf, 3), -1); // pad longer than the buffer
    const uint8_t whole[3] = {3, 3, 3};
    // A pad covering the whole buffer gives length 0.
    EXPECT_EQ(aes_get_actual_length(whole, 3), 0);
    EXPECT_EQ(aes_get_actual_length(nullptr, 16), -1);
    EXPECT_EQ(aes_get_actual_length(whole, 0), -1);
}

// Hardware tables: fakes that record their calls.
struct HwLog {
    int ecb_enc = 0;
    int created = 0;
    int destroyed = 0;
    int setkey_rc = 0;
    UINT_T cbc_len = 0;
};
HwLog g_hw;

OPERATE_RET fake_ecb_enc(const BYTE_T*, UINT_T len, const BYTE_T*, BYTE_T* out)
{
    ++g_hw.ecb_enc;
    // The 0x5A fill lets a test tell this fake's output from real ciphertext.
    std::fill(out, out + len, 0x5A);
    return -77; // ignored by the raw form
}
OPERATE_RET fake_create(VOID_T** h, VOID_T*, UINT_T)
{
    ++g_hw.created;
    *h = &g_hw;
    return 0;
}
OPERATE_RET fake_destroy(VOID_T*)
{
    ++g_hw.destroyed;
    return 0;
}
OPERATE_RET fake_setkey(VOID_T*, const BYTE_T*, UINT_T bits)
{
    // Any key size but 128 bits fails with -9; otherwise the code the test set is returned.
    return bits == 128 ? g_hw.setkey_rc : -9;
}
// Records only the length and writes no output.
OPERATE_RET fake_cbc(VOID_T*, BYTE_T*, UINT_T, const BYTE_T*, UINT_T len, BYTE_T*)
{
    g_hw.cbc_len = len;
    return 0;
}

class AesHw : public testing::Test
{
protected:
    void SetUp() override { g_hw = HwLog{}; }
    void TearDown() override
    {
        // Registering a zeroed callback table after unregistering clears the hardware callbacks as
        // well, so no fake outlives its test.
        aes_method_unregister();
        const RAVU_HW_AES_S none{};
        aes_method_register(nullptr, &none);
    }
};

TEST_F(AesHw, NothingRegisteredMeansSoftwareAndInitFails)
{
    RAVU_HW_AES_S cb;
    // The 0xFF fill proves the getter wrote a null aes_create rather than leaving the field alone.
    std::memset(&cb, 0xFF, sizeof(cb));
    EXPECT_EQ(aes_method_get_callback_func(&cb), 0);
    EXPECT_EQ(cb.aes_create, nullptr);
    RAVU_HW_AES_HANDLE_S h{};
    const std::array<uint8_t, 16> key{};
    // With no create callback, init fails with -1 and leaves the handle marked uninitialised.
    EXPECT_EQ(ravu_hw_aes_crypt_init(&h, key.data()), -1);
    EXPECT_EQ(h.init, 0);
}

TEST_F(AesHw, RegisteredMethodReplacesSoftwareUntilUnregistered)
{
    AES_METHOD_REG_S m{};
    m.ecb_enc_128 = fake_ecb_enc;
    // Only ECB encryption is registered, with no callback table.
    ASSERT_EQ(aes_method_register(&m, nullptr), 0);
    const auto key = from_hex(kKey128);
    const auto plain = from_hex(kPlain);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(aes128_ecb_encode_raw(plain.data(), 64, out.data(), key.data()), 0);
    EXPECT_EQ(g_hw.ecb_enc, 1);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x5A));
    // Decrypt has no method registered and stays in software.
    EXPECT_EQ(aes128_ecb_decode_raw(plain.data(), 16, out.data(), key.data()), 0);
    aes_method_unregister();
    EXPECT_EQ(aes128_ecb_encode_raw(plain.data(), 64, out.data(), key.data()), 0);
    EXPECT_EQ(to_hex(out), kNist[0].cipher);
    // After unregistering, the software path gives the known vector again and the fake is not
    // called.
    EXPECT_EQ(g_hw.ecb_enc, 1);
}

TEST_F(AesHw, HandleInitSetsKeyOrDestroysAndPadsForCbc)
{
    RAVU_HW_AES_S cb{};
    cb.aes_create = fake_create;
    cb.aes_destroy = fake_destroy;
    cb.aes_setkey_enc = fake_setkey;
    cb.aes_crypt_cbc = fake_cbc;
    ASSERT_EQ(aes_method_register(nullptr, &cb), 0);
    const std::array<uint8_t, 16> key{};

    RAVU_HW_AES_HANDLE_S h{};
    g_hw.setkey_rc = -5;
    // The setkey failure code is returned as is, and the handle just created is destroyed.
    EXPECT_EQ(ravu_hw_aes_crypt_init(&h, key.data()), -5);
    EXPECT_EQ(h.init, 0);
    EXPECT_EQ(g_hw.destroyed, 1);

    g_hw.setkey_rc = 0;
    ASSERT_EQ(ravu_hw_aes_crypt_init(&h, key.data()), 0);
    EXPECT_EQ(h.init, 1);
    EXPECT_EQ(ravu_hw_aes_update_key(&h, key.data()), 0);

    std::array<uint8_t, 16> iv{};
    const std::vector<uint8_t> in(20, 'x');
    std::vector<uint8_t> out(48, 0);
    UINT_T size = 31;
    // size is the output capacity on entry: 20 bytes pad to 32, so a capacity of 31 fails with -1.
    EXPECT_EQ(ravu_hw_aes_encrypt_cbc(&h, iv.data(), 128, in.data(), 20, out.data(), &size), -1);
    size = 48;
    ASSERT_EQ(ravu_hw_aes_encrypt_cbc(&h, iv.data(), 128, in.data(), 20, out.data(), &size), 0);
    // On success size becomes the padded length, 32, which the fake also received.
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(g_hw.cbc_len, 32u);
    // The 12 pad bytes, at 20 to 31, each hold 12, which is 32 minus 20.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 20, out.begin() + 32), std::vector<uint8_t>(12, 12));
    EXPECT_EQ(ravu_hw_aes_crypt_uninit(&h), 0);
    // Uninit destroys the handle, the second destroy after the one from the failed init.
    EXPECT_EQ(g_hw.destroyed, 2);
}

TEST(AesPeer, MatchesPythonCryptographyWithPkcs7)
{
    // A new seed each run; the trace prints it so a failing run can be repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto rows = testvec::python_vectors("aes", seed, 40);
    // 40 rows for each of the three kinds gives 120.
    ASSERT_EQ(rows.size(), 120u);
    for (const auto& r : rows) {
        const std::string& kind = r.at(0);
        const auto key = from_hex(r.at(1));
        const auto iv0 = from_hex(r.at(2));
        const auto plain = from_hex(r.at(3));
        const std::string& cipher = r.at(4);
        SCOPED_TRACE(kind + " length " + std::to_string(plain.size()));
        const auto n = static_cast<UINT_T>(plain.size());
        BYTE_T* enc = nullptr;
        BYTE_T* dec = nullptr;
        UINT_T enc_len = 0;
        UINT_T dec_len = 0;
        auto iv = iv0;
        if (kind == "aes128ecb") {
            ASSERT_EQ(aes128_ecb_encode(plain.data(), n, &enc, &enc_len, key.data()), 0);
            ASSERT_EQ(aes128_ecb_decode(enc, enc_len, &dec, &dec_len, key.data()), 0);
        } else if (kind == "aes128cbc") {
            ASSERT_EQ(aes128_cbc_encode(plain.data(), n, key.data(), iv.data(), &enc, &enc_len), 0);
            // Encode advanced the IV, so decode starts again from the original.
            iv = iv0;
            ASSERT_EQ(aes128_cbc_decode(enc, enc_len, key.data(), iv.data(), &dec, &dec_len), 0);
        } else {
            ASSERT_EQ(aes192_cbc_encode(plain.data(), n, key.data(), iv.data(), &enc, &enc_len), 0);
            iv = iv0;
            ASSERT_EQ(aes192_cbc_decode(enc, enc_len, key.data(), iv.data(), &dec, &dec_len), 0);
        }
        EXPECT_EQ(to_hex(enc, enc_len), cipher);
        // Decode keeps the pad, so both lengths match and aes_get_actual_length recovers n.
        EXPECT_EQ(dec_len, enc_len);
        EXPECT_EQ(aes_get_actual_length(dec, dec_len), static_cast<int>(n));
        EXPECT_EQ(std::vector<uint8_t>(dec, dec + n), plain);
        aes_free_data(enc);
        aes_free_data(dec);
    }
}

} // namespace
