// The storage CA list against the certificate API of the double, the store
// trusted only through it (rotation included), and the cloud key of picture
// encryption.
#include "storage_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

using storagetest::bytes;
using storagetest::kCertApi;
using storagetest::StorageCloud;

namespace
{

std::vector<std::string> held_hosts()
{
    CHAR_T hosts[STORAGE_CA_MAX][STORAGE_CA_URL_LEN] = {};
    const UINT_T n = storage_ca_count(hosts);
    return std::vector<std::string>(hosts, hosts + n);
}

OPERATE_RET put_s3(CLOUD_CONFIG_S* c, const char* file)
{
    const std::string data = std::string("picture ") + file;
    return cloud_put_data_to_file(c, "https", UPLOAD_PATH_MEDIA, file, "image/jpeg", bytes(data),
                                  static_cast<UINT_T>(data.size()));
}

} // namespace

TEST(StorageCaPeer, TableAgainstTheCertificateApi)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_require_new_ca(nullptr, 1));

    // Held once: a second request fetches nothing.
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca("h1.s3.storage.test", 1));
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca("h1.s3.storage.test", 1));
    EXPECT_EQ(1, cloud.count(kCertApi));

    // The same certificate for another host of the same type: one entry, the newer.
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca("h2.s3.storage.test", 1));
    EXPECT_EQ(std::vector<std::string>{"h2.s3.storage.test"}, held_hosts());
    // Another type keeps its own entry.
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca("h3.s3.storage.test", 2));
    EXPECT_EQ(2u, held_hosts().size());

    // Ten different types fill the table; an eleventh host gets -1 without a fetch.
    for (UINT_T i = 3; i <= 10; ++i) {
        ASSERT_EQ(OPRT_OK,
                  cloud_require_new_ca(("t" + std::to_string(i) + ".s3.storage.test").c_str(), 100 + i));
    }
    EXPECT_EQ(10u, held_hosts().size());
    const int fetched = cloud.count(kCertApi);
    EXPECT_EQ(OPRT_COM_ERROR, cloud_require_new_ca("eleven.s3.storage.test", 99));
    EXPECT_EQ(fetched, cloud.count(kCertApi));

    // Failed fetches free the entry they took.
    struct Fail {
        const char* what;
        const char* state;
        int fetches;
    };
    const Fail fails[] = {
        {"three failed fetches", R"({"cert":{"fail":3}})", 3},
        {"no data", R"({"cert":{"fail":0,"mode":"nodata"}})", 1},
        {"bad Base64", R"({"cert":{"mode":"bad_b64"}})", 1},
    };
    storage_ca_clear();
    for (const Fail& f : fails) {
        SCOPED_TRACE(f.what);
        cloud.state(f.state);
        const int before = cloud.count(kCertApi);
        EXPECT_EQ(OPRT_DB_JSON_TYPE, cloud_require_new_ca("f.s3.storage.test", 1));
        EXPECT_EQ(before + f.fetches, cloud.count(kCertApi));
        EXPECT_TRUE(held_hosts().empty());
    }
    // Two failures are retried within the call.
    cloud.state(R"({"cert":{"fail":2,"mode":"ok"}})");
    EXPECT_EQ(OPRT_OK, cloud_require_new_ca("f.s3.storage.test", 1));
    EXPECT_EQ(std::vector<std::string>{"f.s3.storage.test"}, held_hosts());

    // The lookup hook: the held certificate parses into a chain; none -> -901.
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(0, iot_tls_register_x509_crt_der_cb(&chain, "f.s3.storage.test", 443));
    EXPECT_NE(nullptr, std::strstr(reinterpret_cast<const char*>(chain.subject_raw.p), "Ravu Storage CA 1"));
    EXPECT_EQ(OPRT_KVS_KEY_NOT_FOUND, iot_tls_register_x509_crt_der_cb(&chain, "none.test", 443));
    mbedtls_x509_crt_free(&chain);
    // A host without an entry is not replaced and costs no request.
    const int before = cloud.count(kCertApi);
    EXPECT_EQ(OPRT_COM_ERROR, cloud_replace_ca("api.test"));
    EXPECT_EQ(before, cloud.count(kCertApi));
}

// rounds of rotation: the store switches its CA, the next upload fails and
// fetches the CA once, the following one succeeds.
void rotate_rounds(int rounds)
{
    StorageCloud cloud;
    cloud.state(R"({"use":"s3"})");
    CLOUD_CONFIG_S c{};
    ASSERT_EQ(OPRT_OK, cloud_get_storage_config(&c, TRUE));
    // Not built in: without the fetched CA the store is not trusted.
    EXPECT_EQ(-5, put_s3(&c, "before.jpg"));
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca(storagetest::kS3Host, STORAGE_CA_TYPE_RECORD));
    ASSERT_EQ(OPRT_OK, put_s3(&c, "after.jpg"));
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        cloud.rotate(i % 2 == 0 ? 2 : 1);
        const int before = cloud.count(kCertApi);
        EXPECT_EQ(-5, put_s3(&c, "stale.jpg"));
        EXPECT_EQ(before + 1, cloud.count(kCertApi));
        ASSERT_EQ(OPRT_OK, put_s3(&c, "fresh.jpg"));
        EXPECT_EQ(before + 1, cloud.count(kCertApi));
    }
    EXPECT_EQ(std::vector<std::string>{storagetest::kS3Host}, held_hosts());
}

TEST(StorageCaPeer, StoreTrustedThroughTheFetchedCaAndRotated)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    rotate_rounds(2);
}

// Every replacement frees the block it replaces: the namespace child ends
// under LeakSanitizer, which fails it on a lost block.
TEST(StorageCaRotationSlow, HundredRotationsLeakNothing)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    rotate_rounds(100);
}

// Picture encryption with the cloud's key: fetched once for many calls, and
// refused when missing or too long.
TEST(StorageCaPeer, CloudKeyFetchedOnce)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    const std::string pic(1000, 'p');
    for (int i = 0; i < 5; ++i) {
        BYTE_T* en = nullptr;
        UINT_T en_size = 0;
        ASSERT_EQ(OPRT_OK, cloud_encrypt_pic_with_random_iv(bytes(pic), 1000, &en, &en_size, nullptr));
        std::array<BYTE_T, 1024> plain{};
        UINT_T plain_size = plain.size();
        EXPECT_EQ(OPRT_OK, cloud_decrypt_pic_with_random_iv(en, en_size, plain.data(), &plain_size, nullptr));
        EXPECT_EQ(pic, std::string(reinterpret_cast<char*>(plain.data()), plain_size));
        std::free(en);
    }
    EXPECT_EQ(1, cloud.count("ravu.device.ipc.storage.secret.get 1.0"));
    EXPECT_EQ(std::string::npos, cloudtest::LogCapture::get().text().find("picKey0123456789"));

    for (const char* state : {R"({"encryptKey":null})", R"({"encryptKey":"0123456789abcdefX"})"}) {
        SCOPED_TRACE(state);
        cloud.fresh();
        cloud.state(state);
        BYTE_T* en = nullptr;
        UINT_T en_size = 0;
        EXPECT_EQ(OPRT_DB_JSON_TYPE,
                  cloud_encrypt_pic_with_random_iv(bytes(pic), 10, &en, &en_size, nullptr));
        EXPECT_EQ(nullptr, en);
    }
}

// Two services require the same host while the certificate answer is held:
// one entry and one fetch, both succeed.
TEST(StorageCaConcurrency, SameHostAtOnceTakesOneEntry)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    cloud.api_fault(R"({"api":"ravu.device.domain.certificate.get","kind":"hold","faults":{"hold_ms":800}})");
    OPERATE_RET a = OPRT_COM_ERROR, b = OPRT_COM_ERROR;
    std::thread t1([&] { a = cloud_require_new_ca(storagetest::kS3Host, 1); });
    std::thread t2([&] { b = cloud_require_new_ca(storagetest::kS3Host, 2); });
    t1.join();
    t2.join();
    EXPECT_EQ(OPRT_OK, a);
    EXPECT_EQ(OPRT_OK, b);
    EXPECT_EQ(1, cloud.count(kCertApi));
    EXPECT_EQ(std::vector<std::string>{storagetest::kS3Host}, held_hosts());
}

// Lookups racing replacements always parse a whole certificate.
TEST(StorageCaConcurrency, LookupRacingReplacementReadsWholeCertificates)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca(storagetest::kS3Host, 1));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, looked{0};
    std::thread reader([&] {
        while (!stop) {
            mbedtls_x509_crt chain;
            mbedtls_x509_crt_init(&chain);
            if (iot_tls_register_x509_crt_der_cb(&chain, storagetest::kS3Host, 443) != 0) {
                ++bad;
            }
            mbedtls_x509_crt_free(&chain);
            ++looked;
        }
    });
    for (int i = 0; i < 6; ++i) {
        cloud.rotate(i % 2 == 0 ? 2 : 1);
        EXPECT_EQ(OPRT_OK, cloud_replace_ca(storagetest::kS3Host));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(looked.load(), 0);
}
