// The AES operations handed to the cloud-storage recorder, against the
// openssl command line.
#include "app/media/sdk_aes_ops.h"
#include "common/file_util.h"
#include "common/hex.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

namespace
{

TEST(SdkAesOps, EncryptEqualsOpensslWithoutPaddingAndRefusesPartialBlocks)
{
    std::array<BYTE_T, 16> key{};
    std::array<BYTE_T, 16> iv{};
    // Three whole 16-byte blocks, so the cipher needs no padding.
    std::vector<BYTE_T> plain(48);
    // Key and IV bytes follow index formulas only so that the bytes differ; no particular value
    // matters.
    for (size_t i = 0; i < 16; ++i) {
        key[i] = static_cast<BYTE_T>(0x10 + i * 7);
        iv[i] = static_cast<BYTE_T>(0xA0 ^ (i * 13));
    }
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<BYTE_T>(i * 31 + 5);
    }
    AES_HW_CBC_FUNC* ops = RAVU_APP_Aes_Hw_Cbc_Func();
    ASSERT_NE(nullptr, ops);
    EXPECT_EQ(0, ops->init());
    // Only encryption is offered; the decrypt slot stays empty.
    EXPECT_EQ(nullptr, ops->decrypt);
    EXPECT_EQ(0, ops->destory());

    // One block of headroom, though the expected output length equals the input's.
    std::vector<BYTE_T> out(plain.size() + 16);
    UINT_T out_len = 0;
    ASSERT_EQ(0, ops->encrypt(plain.data(), 48, out.data(), &out_len, key.data(), iv.data()));
    ASSERT_EQ(48u, out_len);

    // The temporary directory holds the plaintext and the openssl result for comparison.
    ravu_test::TempDir dir("/tmp/ravu_aes_ops_");
    std::ofstream(dir.file("plain.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    int rc = -1;
    // With -nopad the openssl output is exactly 48 bytes, so equality shows the operation adds no
    // padding block.
    ravu_test::run_command("openssl enc -aes-128-cbc -nopad -K " + ravu_test::to_hex(key.data(), key.size()) +
                               " -iv " + ravu_test::to_hex(iv.data(), iv.size()) + " -in " +
                               dir.file("plain.bin") + " -out " + dir.file("cipher.bin"),
                           &rc);
    ASSERT_EQ(0, rc);
    const std::string want = ravu_test::read_file(dir.file("cipher.bin"));
    EXPECT_EQ(want, std::string(reinterpret_cast<const char*>(out.data()), out_len));

    // A partial block is refused, nothing written.
    out_len = 7;
    // 47 bytes is not a multiple of 16: the call returns -1 and leaves the preset 7 in out_len
    // untouched.
    EXPECT_EQ(-1, ops->encrypt(plain.data(), 47, out.data(), &out_len, key.data(), iv.data()));
    EXPECT_EQ(7u, out_len);
}

} // namespace
