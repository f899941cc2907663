// Golden signing against the independent signers (botocore's S3SigV4Auth, a
// Python OSS V1 signer), the URL encoder, and picture encryption read back by
// python3-cryptography.
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/pic_crypt.h"
#include "cloud/storage/storage_sign.h"
#include "cloud_peers.h"
#include "cloud_test_env.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace
{

// Wraps a string in single quotes for the shell, turning each embedded quote into close, escaped
// quote, reopen: it's becomes 'it'\''s'.
std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs the Python tool with a subcommand and the quoted JSON and maps each member of the printed
// object to its string value. Output that does not parse gives an empty map, which the caller's
// ASSERT_FALSE catches.
std::map<std::string, std::string> python_headers(const std::string& cmd, const std::string& json)
{
    const std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + cloudtest::tool("cloud_storage.py") + " " + cmd + " " + quote(json));
    std::map<std::string, std::string> h;
    cJSON* r = cJSON_Parse(out.c_str());
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, r)
    {
        h[e->string] = e->valuestring;
    }
    cJSON_Delete(r);
    return h;
}

// Signs the request at the given instant and keys each field by its lower-cased name, so the
// comparison holds whatever case either signer uses and whatever order the fields come in.
std::map<std::string, std::string> device_headers(const CLOUD_CONFIG_S& c, const char* verb, const char* sub,
                                                  TIME_T t)
{
    STORAGE_SIGN_REQ_S req = {&c, verb, sub};
    STORAGE_HEADERS_S out{};
    EXPECT_EQ(OPRT_OK, storage_sign_headers(&req, t, &out));
    std::map<std::string, std::string> h;
    for (UINT_T i = 0; i < out.count; ++i) {
        std::string name = out.fields[i].name;
        for (char& ch : name) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        h[name] = out.fields[i].value;
    }
    return h;
}

// Fixed credentials and bucket for every row; only "s3" gets the s3 endpoint, and any other
// provider gets the oss one.
CLOUD_CONFIG_S config(const char* provider, const char* object, const char* type)
{
    CLOUD_CONFIG_S c{};
    std::strcpy(c.provider, provider);
    std::strcpy(c.ak, "AKIDEXAMPLE7");
    std::strcpy(c.sk, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    std::strcpy(c.token, "FQoGZXIvYXdzEJr//////////wEaDOPc+token==");
    std::strcpy(c.bucket, "golden-bucket");
    std::strcpy(c.endpoint, std::strcmp(provider, "s3") == 0 ? "s3.storage.test" : "oss.storage.test");
    std::strcpy(c.region, "ap-test-2");
    std::strcpy(c.object, object);
    std::strcpy(c.content_type, type);
    return c;
}

// The store fields the Python signers need, sent under "store" in the request JSON.
std::string store_json(const CLOUD_CONFIG_S& c)
{
    return std::string(R"({"ak":")") + c.ak + R"(","sk":")" + c.sk + R"(","token":")" + c.token +
           R"(","bucket":")" + c.bucket + R"(","endpoint":")" + c.endpoint + R"(","region":")" + c.region +
           "\"}";
}

} // namespace

// At fixed instants (a leap day, a year end, the 2038 side of 32 bits) the
// device's headers equal those of the independent signers.
TEST(StorageSignPeer, HeadersEqualIndependentSigners)
{
    cloudtest::base_up();
    const TIME_T times[] = {1709251199u, 1735689599u, 4102444800u};
    struct Row {
        const char* provider;
        const char* verb;
        const char* object;
        const char* type;
        // Empty when the request has no subresource.
        const char* query; // the oss subresource, as a query
    };
    const Row rows[] = {
        {"s3", "PUT", "/media/1700.jpg", "image/jpeg", ""},
        {"s3", "PUT", "/log/run.log7", "text/plain", ""},
        {"oss", "PUT", "/media/1700.jpg", "image/jpeg", ""},
        {"oss", "POST", "/log/run.log1", "text/plain", "append&position=1024000"},
    };
    for (const TIME_T t : times) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.provider) + " " + r.object + " at " + std::to_string(t));
            const CLOUD_CONFIG_S c = config(r.provider, r.object, r.type);
            // The device takes the subresource with its leading '?', the Python tool the bare
            // query: "append&position=1024000" becomes "?append&position=1024000".
            const std::string sub = r.query[0] != '\0' ? std::string("?") + r.query : "";
            const auto dev = device_headers(c, r.verb, sub.c_str(), t);
            const std::string json = std::string(R"({"t":)") + std::to_string(t) + R"(,"method":")" + r.verb +
                                     R"(","path":")" + r.object + R"(","query":")" + r.query +
                                     R"(","content_type":")" + r.type + R"(","store":)" + store_json(c) + "}";
            const auto want =
                python_headers(std::strcmp(r.provider, "s3") == 0 ? "sign-s3" : "sign-oss", json);
            // Stops the row when the tool printed nothing, rather than reporting every header as a
            // mismatch.
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(want, dev);
        }
    }
}

TEST(StorageSign, AzureVersionFromTokenAndOthersOnlyContentType)
{
    cloudtest::base_up();
    struct Row {
        const char* provider;
        const char* token;
        std::map<std::string, std::string> want;
    };
    // Azure takes x-ms-version from the sv parameter wherever it sits in the token, adds BlockBlob
    // only with a version, and cuts an overlong sv to 31 characters; gcs gets only content-type
    // even with an sv.
    const Row rows[] = {
        {"azure",
         "?sv=2020-08-04&ss=b&sig=x",
         {{"content-type", "image/jpeg"}, {"x-ms-version", "2020-08-04"}, {"x-ms-blob-type", "BlockBlob"}}},
        {"azure",
         "?ss=b&sv=2019-12-12",
         {{"content-type", "image/jpeg"}, {"x-ms-version", "2019-12-12"}, {"x-ms-blob-type", "BlockBlob"}}},
        {"azure", "?ss=b&sig=x", {{"content-type", "image/jpeg"}}},
        {"azure",
         "?sv=0123456789012345678901234567890123456789",
         {{"content-type", "image/jpeg"},
          {"x-ms-version", "0123456789012345678901234567890"},
          {"x-ms-blob-type", "BlockBlob"}}},
        {"gcs", "?sv=1", {{"content-type", "image/jpeg"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.token);
        CLOUD_CONFIG_S c = config(r.provider, "/media/a.jpg", "image/jpeg");
        std::strcpy(c.token, r.token);
        EXPECT_EQ(r.want, device_headers(c, "PUT", "", 1700000000));
    }
}

TEST(StorageUrlEncode, Table)
{
    struct Row {
        const char* src;
        UINT_T max;
        INT_T ret;
        const char* want;
    };
    // Letters, digits and -_.~ pass through and every other byte becomes %XX in upper-case hex.
    // max bounds the source bytes read, not the output: "/" with max 1 yields three characters.
    // Source longer than max returns -1 after writing and terminating the first max bytes.
    const Row rows[] = {
        {"a b", 10, 0, "a%20b"},      {"-_.~AZaz09", 10, 0, "-_.~AZaz09"},    {"/", 1, 0, "%2F"},
        {"\xC3\xA9", 2, 0, "%C3%A9"}, {"+&=?#%", 6, 0, "%2B%26%3D%3F%23%25"}, {"", 0, 0, ""},
        {"abcd", 3, -1, "abc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.src);
        std::array<CHAR_T, 64> out{};
        // The '#' fill makes a missing terminator show up as trailing '#' in EXPECT_STREQ.
        out.fill('#');
        EXPECT_EQ(r.ret, aos_url_encode(out.data(), r.src, r.max));
        EXPECT_STREQ(r.want, out.data());
    }
}

// Pictures encrypted under a given key, read back by python3-cryptography:
// the head's fields, the IV alphabet, the size and the padding.
TEST(StoragePicCryptPeer, PythonDecryptsEveryPicture)
{
    cloudtest::base_up();
    // These sixteen bytes match the key literal in the script below.
    const BYTE_T key[16] = {'k', 'e', 'y', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'};
    ravu_test::TempDir dir("/tmp/ravu_pic_");
    // The script checks the layout: a little-endian 1 in bytes 0 to 3, a 16-byte IV of lower-case
    // hex digits, the plaintext length in bytes 20 to 23, 40 zero bytes, then AES-CBC ciphertext
    // with PKCS7 padding from byte 64.
    std::string script =
        "import sys\nfrom cryptography.hazmat.primitives.ciphers import Cipher, algorithms, "
        "modes\nfrom cryptography.hazmat.primitives import padding\n"
        "key = b'key0123456789abc'\nfor path in sys.argv[1:]:\n"
        "    blob = open(path, 'rb').read()\n    plain = open(path + '.plain', 'rb').read()\n"
        "    assert int.from_bytes(blob[0:4], 'little') == 1, path\n"
        "    iv = blob[4:20]\n    assert all(c in b'0123456789abcdef' for c in iv), path\n"
        "    assert int.from_bytes(blob[20:24], 'little') == len(plain), path\n"
        "    assert blob[24:64] == bytes(40), path\n"
        "    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()\n"
        "    padded = d.update(blob[64:]) + d.finalize()\n"
        "    u = padding.PKCS7(128).unpadder()\n"
        "    assert u.update(padded) + u.finalize() == plain, path\n"
        "print('all decrypted')\n";
    ravu_test::write_file(dir.file("check.py"), script);
    std::string files;
    // 15 and 16 straddle a block edge: 16 needs a whole extra block of padding.
    for (const UINT_T size : {1u, 15u, 16u, 1000u, PIC_CRYPT_MAX_PLAIN}) {
        std::string plain(size, '\0');
        for (UINT_T i = 0; i < size; ++i) {
            // A varying byte pattern, wrapping modulo 256, so that a misplaced block would show.
            plain[i] = static_cast<char>(i * 31 + 7);
        }
        BYTE_T* en = nullptr;
        UINT_T en_size = 0;
        ASSERT_EQ(OPRT_OK, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>(plain.data()),
                                                            size, &en, &en_size, key));
        // PKCS7 always adds 1 to 16 bytes: 15 gives 16+64 = 80, 16 gives 32+64 = 96, 1000 gives
        // 1008+64 = 1072.
        EXPECT_EQ((size / 16 + 1) * 16 + 64, en_size);
        const std::string name = dir.file("pic" + std::to_string(size));
        ravu_test::write_file(name, std::string(reinterpret_cast<char*>(en), en_size));
        ravu_test::write_file(name + ".plain", plain);
        files += " " + name;
        // And back through the device's own decryption.
        std::string back(en_size, '\0');
        // In, the room of back; out, the plaintext length, which the next line uses to cut the
        // buffer.
        UINT_T back_size = en_size;
        EXPECT_EQ(OPRT_OK, cloud_decrypt_pic_with_random_iv(
                               en, en_size, reinterpret_cast<BYTE_T*>(back.data()), &back_size, key));
        EXPECT_EQ(plain, back.substr(0, back_size));
        std::free(en);
    }
    const std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " " + dir.file("check.py") + files + " 2>&1");
    EXPECT_NE(std::string::npos, out.find("all decrypted")) << out;
}

TEST(StoragePicCrypt, LimitsAndIvs)
{
    cloudtest::base_up();
    const BYTE_T key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string big(PIC_CRYPT_MAX_PLAIN + 1, 'x');
    BYTE_T* en = nullptr;
    UINT_T en_size = 0;
    EXPECT_EQ(OPRT_INVALID_PARM,
              cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>(big.data()),
                                               PIC_CRYPT_MAX_PLAIN + 1, &en, &en_size, key));
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>(big.data()),
                                                                  0, &en, &en_size, key));
    // Neither refusal sets the output pointer.
    EXPECT_EQ(nullptr, en);

    // A thousand calls within one second never repeat an IV.
    std::set<std::string> ivs;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(OPRT_OK, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>("abc"), 3, &en,
                                                            &en_size, key));
        // The IV sits at bytes 4 to 19 of the head.
        ivs.insert(std::string(reinterpret_cast<char*>(en) + 4, 16));
        std::free(en);
    }
    EXPECT_EQ(1000u, ivs.size());

    // Decryption refuses what is too short, ragged, badly padded or too big for the room.
    ASSERT_EQ(OPRT_OK, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>("0123456789abcdefX"),
                                                        17, &en, &en_size, key));
    // 17 bytes pad to two blocks: 32 plus the 64-byte head.
    ASSERT_EQ(96u, en_size);
    std::array<BYTE_T, 128> out{};
    struct Row {
        const char* what;
        UINT_T size;
        UINT_T room;
        bool spoil_pad;
        OPERATE_RET want;
    };
    // 79 is the head plus 15 bytes and 95 is not a multiple of 16 past the head; 64 is a head with
    // no ciphertext. A room of 31 is refused although the plaintext is only 17 bytes.
    const Row rows[] = {
        {"whole", 96, 128, false, OPRT_OK},
        {"79 bytes", 79, 128, false, OPRT_INVALID_PARM},
        {"ragged tail", 95, 128, false, OPRT_INVALID_PARM},
        {"head only", 64, 128, false, OPRT_INVALID_PARM},
        {"no room", 96, 31, false, OPRT_INVALID_PARM},
        {"bad pad", 96, 128, true, OPRT_INVALID_PARM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string blob(reinterpret_cast<char*>(en), en_size);
        if (r.spoil_pad) {
            // In CBC mode a change to one ciphertext block lands on the same position of the next
            // block's plaintext, so byte 79, the last of the first block, reaches the final pad
            // byte.
            blob[79] ^= 0x55; // flips the pad byte of the last block: 0x0f becomes 0x5a
        }
        UINT_T room = r.room;
        EXPECT_EQ(r.want, cloud_decrypt_pic_with_random_iv(reinterpret_cast<const BYTE_T*>(blob.data()),
                                                           r.size, out.data(), &room, key));
        if (r.want == OPRT_OK) {
            // On success room comes back as the plaintext length.
            EXPECT_EQ(17u, room);
        }
    }
    UINT_T room = 128;
    // A null output buffer is reported as OPRT_MALLOC_FAILED, not as a bad parameter.
    EXPECT_EQ(OPRT_MALLOC_FAILED, cloud_decrypt_pic_with_random_iv(en, en_size, nullptr, &room, key));
    std::free(en);
}
