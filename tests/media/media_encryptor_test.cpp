// The media encryptor against openssl enc and python3-cryptography: cipher
// vectors both ways, the IV, the decrypt refusals, the key's life in the
// store and the cloud, the MD5 check, and a key swap under load.
#include "encryptor_env.h"

#include "base/crypto/aes.h"
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

namespace media_encryptor_test
{

namespace
{

using media_test::Bytes;
using media_test::CloudEnv;
using media_test::KeyAnswer;
using media_test::py_crypto;
using media_test::to_bytes;
using ravu_test::to_hex;

// Both values are 16 ASCII characters, so they serve directly as the AES-128 key and the one-block
// IV for every vector in this file.
const Bytes kKey = to_bytes("0123456789abcdef");
const Bytes kIv = to_bytes("fedcba9876543210");
// Filler for buffer space the code under test must not touch; any byte still equal to it
// afterwards shows that nothing was written there.
constexpr uint8_t kGuard = 0xA5;

// One request line for py_crypto: the operation, then key, IV and data in hex, separated by single
// spaces; the answers come back in request order.
std::string req(const char* op, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    return std::string(op) + " " + to_hex(key) + " " + to_hex(iv) + " " + to_hex(data);
}

// Encrypts into a buffer of exactly data_len + 16 bytes with guard bytes behind it.
Bytes ours_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv)
{
    // Eight guard bytes sit past the data_len + 16 bytes the encryptor may use: for 100 bytes of
    // plaintext the buffer is 124 bytes, of which the last 8 must stay kGuard.
    Bytes out(plain.size() + 16 + 8, kGuard);
    UINT_T len = 0;
    // Kept so the check below fails if the call writes the chained IV back into the caller's
    // buffer.
    const Bytes iv_before = iv;
    // An empty vector's data() may be null, so the empty case passes a pointer to a local byte
    // with length 0.
    const BYTE_T none = 0;
    EXPECT_EQ(OpensslAES_CBC128_encrypt(plain.empty() ? &none : plain.data(),
                                        static_cast<UINT_T>(plain.size()), out.data(), &len, key.data(),
                                        iv.data()),
              0);
    EXPECT_EQ(iv, iv_before);
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, kGuard)) << "written past data_len + 16";
    // Cuts off the guard bytes and any unused space, leaving exactly the ciphertext the call
    // reported.
    out.resize(len);
    return out;
}

TEST(EncryptorPeer, VectorsMatchOpensslAndDecryptInPythonAndBack)
{
    std::vector<std::string> requests;
    std::vector<Bytes> plains;
    // Lengths on both sides of the 16-byte block boundary, plus the empty input and two longer
    // ones.
    for (const size_t n : {0, 1, 15, 16, 17, 100, 4096}) {
        const Bytes plain = media_test::random_bytes(n);
        const Bytes ours = ours_encrypt(plain, kKey, kIv);
        // Padding always adds 1 to 16 bytes: 0 gives 16, 15 gives 16, 16 gives 32, 17 gives 32 and
        // 4096 gives 4112.
        EXPECT_EQ(ours.size(), (n / 16 + 1) * 16) << n;
        Bytes theirs;
        ASSERT_TRUE(media_test::openssl_enc(false, kKey, kIv, plain, &theirs)) << n;
        EXPECT_EQ(ours, theirs) << "openssl enc differs at " << n << " bytes";

        // And openssl's ciphertext of other bytes decrypts in ours.
        const Bytes other = media_test::random_bytes(n);
        ASSERT_TRUE(media_test::openssl_enc(false, kKey, kIv, other, &theirs));
        // The output is sized to the ciphertext, the most any decryption can produce.
        Bytes back(theirs.size(), kGuard);
        UINT_T len = 0;
        ASSERT_EQ(OpensslAES_CBC128_decrypt(theirs.data(), static_cast<UINT_T>(theirs.size()), back.data(),
                                            &len, kKey.data(), kIv.data()),
                  0);
        back.resize(len);
        EXPECT_EQ(back, other) << n;

        plains.push_back(plain);
        // Queued for one py_crypto call after the loop; the answer at index i belongs to
        // plains[i].
        requests.push_back(req("decrypt", kKey, kIv, ours));
    }
    const auto answers = py_crypto(requests);
    for (size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(answers[i], to_hex(plains[i])) << plains[i].size() << " bytes";
    }

    // Nothing in gives one block of sixteen 0x10 bytes.
    Bytes block(16, 0);
    // The raw decode keeps the padding, so the empty plaintext's only block comes back as 16 bytes
    // of value 0x10. The IV is passed as a temporary copy, so kIv stays unchanged whatever the raw
    // call does with it.
    ASSERT_EQ(aes128_cbc_decode_raw(ours_encrypt({}, kKey, kIv).data(), 16, kKey.data(), Bytes(kIv).data(),
                                    block.data()),
              0);
    EXPECT_EQ(block, Bytes(16, 0x10));
}

TEST(EncryptorPeer, EncryptDrawsAFreshIvThatPythonDecryptsWith)
{
    CloudEnv env;
    // The cloud hands out this key, so Python below decrypts with the same 16 characters.
    env.answer({KeyAnswer::kKey, "k3Y-for-the-iv-t"});
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    ASSERT_TRUE(enc->inited);

    std::vector<std::string> requests;
    std::vector<Bytes> plains;
    std::set<std::string> ivs;
    for (int i = 0; i < 3; ++i) { // well inside one second
        const Bytes plain = media_test::random_bytes(100 + static_cast<size_t>(i));
        Bytes out(plain.size() + 16);
        // Byte 16 is a guard: Encrypt must write exactly 16 IV bytes and no more.
        std::array<BYTE_T, 17> iv{};
        iv[16] = kGuard;
        UINT_T len = 0;
        ASSERT_EQ(enc->Encrypt(plain.data(), static_cast<UINT_T>(plain.size()), out.data(), &len, iv.data()),
                  0);
        EXPECT_EQ(iv[16], kGuard);
        out.resize(len);
        const Bytes iv_bytes(iv.begin(), iv.begin() + 16);
        ivs.insert(to_hex(iv_bytes));
        plains.push_back(plain);
        // Python decrypts with the IV that Encrypt reported, which proves the ciphertext was made
        // with that IV.
        requests.push_back(req("decrypt", to_bytes("k3Y-for-the-iv-t"), iv_bytes, out));
    }
    EXPECT_EQ(ivs.size(), 3u) << "IVs repeat within a second";
    const auto answers = py_crypto(requests);
    for (size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(answers[i], to_hex(plains[i]));
    }

    std::set<std::string> seen;
    const std::string alphabet = "0123456789abcdef";
    std::array<int, 16> counts{};
    for (int i = 0; i < 10000; ++i) {
        std::array<BYTE_T, 16> iv{};
        BYTE_T out[32];
        UINT_T len = 0;
        ASSERT_EQ(enc->Encrypt(reinterpret_cast<const BYTE_T*>("x"), 1, out, &len, iv.data()), 0);
        // Each IV byte is read as a character, and each must be one of the 16 lowercase hex
        // digits.
        const std::string text(iv.begin(), iv.end());
        for (const char c : text) {
            const auto at = alphabet.find(c);
            ASSERT_NE(at, std::string::npos) << text;
            ++counts[at];
        }
        // Any repeat among the 10000 IVs fails the test.
        EXPECT_TRUE(seen.insert(text).second) << "IV repeated: " << text;
    }
    // 160000 letters: each letter near 10000; a biased or stuck draw is far off.
    for (const int n : counts) {
        // Each digit count has a standard deviation near 97 (the square root of 160000 × 1/16 ×
        // 15/16), so a 600 tolerance is about six deviations.
        EXPECT_NEAR(n, 10000, 600);
    }
}

// A sound ciphertext of the given last plaintext block, made with the base
// layer's (mbedtls) cipher so the refusal comes from the check, not the cipher.
Bytes with_last_block(const Bytes& last)
{
    // A random first block precedes the chosen one, so the result is 32 bytes and the chosen block
    // is its last.
    Bytes plain = media_test::random_bytes(16);
    plain.insert(plain.end(), last.begin(), last.end());
    // The output is exactly the plaintext's size: the raw encode adds no padding, so the chosen
    // block is the final plaintext block as given.
    Bytes out(plain.size());
    Bytes iv = kIv;
    EXPECT_EQ(aes128_cbc_encode_raw(plain.data(), static_cast<UINT_T>(plain.size()), kKey.data(), iv.data(),
                                    out.data()),
              0);
    return out;
}

TEST(Encryptor, DecryptRefusesUnsoundLengthsAndPads)
{
    CloudEnv env;
    env.answer({KeyAnswer::kKey, std::string(kKey.begin(), kKey.end())});
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    ASSERT_TRUE(enc->inited);

    // The pad claims 4 bytes, but byte 13, one of the last four, holds 5.
    Bytes mixed(16, 4);
    mixed[13] = 5;
    // The last byte claims a pad of 17, longer than one block.
    Bytes pad17(16, 0);
    pad17[15] = 17;
    // A padded 40-byte plaintext gives 48 bytes, which the last row decrypts under a different
    // key.
    const Bytes sound = ours_encrypt(media_test::random_bytes(40), kKey, kIv);
    const struct {
        const char* what;
        Bytes data;
        Bytes key;
    } rows[] = {
        {"length 0", {}, kKey},
        {"length 15", Bytes(15, 1), kKey},
        {"length 17", Bytes(17, 1), kKey},
        {"pad 0", with_last_block(Bytes(16, 0)), kKey},
        {"pad 17", with_last_block(pad17), kKey},
        {"pad bytes differ", with_last_block(mixed), kKey},
        {"wrong key", sound, to_bytes("another-key-0000")},
    };
    for (const auto& r : rows) {
        for (const bool via_encryptor : {false, true}) {
            // The encryptor holds only kKey, so the wrong-key row runs through the direct call
            // alone.
            if (via_encryptor && r.key != kKey) {
                continue;
            }
            // Input and output of exactly the input's length (one byte when empty):
            // ASan reports any access past them.
            const Bytes in = r.data.empty() ? Bytes(1, 0) : r.data;
            Bytes out(in.size());
            // The length passed is the row's real one, 0 for the empty row, even though the buffer
            // holds one byte.
            const UINT_T n = static_cast<UINT_T>(r.data.size());
            // A sentinel: every refusal must leave the output length untouched.
            UINT_T len = 12345;
            // The log is emptied before each call, so the check below sees only this call's
            // message.
            media_test::LogCapture::clear();
            const OPERATE_RET rc = via_encryptor ? enc->Decrypt(in.data(), n, out.data(), &len, kIv.data())
                                                 : OpensslAES_CBC128_decrypt(in.data(), n, out.data(), &len,
                                                                             r.key.data(), kIv.data());
            EXPECT_EQ(rc, -1) << r.what << (via_encryptor ? " (Decrypt)" : "");
            EXPECT_EQ(len, 12345u) << r.what;
            EXPECT_TRUE(media_test::LogCapture::has("have some error")) << r.what;
        }
    }

    // The same path passes a sound ciphertext, through the encryptor too.
    const Bytes plain = media_test::random_bytes(40);
    const Bytes cipher = ours_encrypt(plain, kKey, kIv);
    Bytes out(cipher.size());
    UINT_T len = 0;
    ASSERT_EQ(enc->Decrypt(cipher.data(), static_cast<UINT_T>(cipher.size()), out.data(), &len, kIv.data()),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);

    // A null input gives -2, which is distinct from the -1 of a refused ciphertext.
    EXPECT_EQ(OpensslAES_CBC128_decrypt(nullptr, 16, out.data(), &len, kKey.data(), kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_encrypt(plain.data(), 4, out.data(), &len, kKey.data(), nullptr), -2);
}

} // namespace

} // namespace media_encryptor_test
