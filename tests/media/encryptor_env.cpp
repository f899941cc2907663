/*
 * Test fixture for the encryptor and capability list tests. CloudEnv gives each test its own
 * device root, opens the key-value store there, scripts what the local API double answers to the
 * storage key request, and counts the requests and skill uploads the double records. It also
 * resets the process-wide encryptor singleton to a just-started state, both at construction and on
 * restart(). At teardown it checks that no key it handed out ever reached the captured log. The
 * free helpers build byte buffers and drive two outside crypto peers: a Python batch script and
 * the openssl command line.
 */
#include "encryptor_env.h"

#include "../cloud/cloud_api_test_util.h"
#include "common/file_util.h"
#include "common/hex.h"
#include "common/subprocess.h"
#include "device_core/ws_db.h"
#include "media/cloud_calls/media_cloud.h"
#include "py_batch.h"

#include <cstdlib>
#include <cstring>
#include <random>

namespace media_test
{
namespace
{

constexpr const char* kKeyApi = "ravu.device.ipc.storage.secret.get";

// Filters the double's recorded notes down to those whose "a" member names the given API. Because
// answer() calls fresh(), the result covers only what happened since the last answer().
std::vector<apitest::Json> notes_of(const char* api)
{
    std::vector<apitest::Json> out;
    for (auto& n : apitest::ApiCloud::get().notes()) {
        if (apitest::text_of(n.get(), "a") == api) {
            out.push_back(std::move(n));
        }
    }
    return out;
}

} // namespace

CloudEnv::CloudEnv()
{
    // The double's test CA is the device's built-in one; the store's device root
    // takes a copy, since one root serves both.
    const std::string store_root = root_.dir().substr(0, root_.dir().size() - std::strlen(kvtest::kDir));
    httpctest::env_up();
    setenv("DEVICE_ROOT", store_root.c_str(), 1);
    ravu_test::write_file(store_root + "/ca.pem",
                          ravu_test::read_file(cloudtest::Pki::get().dir() + "/ca.pem"));
    media_cloud_set_calls(nullptr);
    apitest::ApiCloud::get().fresh();
    // The store is opened before GetEncryptorInstance so that the encryptor looks for a stored key
    // in this test's store.
    EXPECT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
    // With an empty store and no key from the cloud this only hands out the record.
    enc_ = GetEncryptorInstance();
    // restart() reopens the store and clears the singleton's flags and key bytes, so the encryptor
    // is left holding nothing even if an earlier test in the process initialised it.
    restart();
}

// Every key that answer() handed out must be absent from the whole captured log. Afterwards the
// singleton's flags are cleared and the store is closed, so the next fixture starts clean.
CloudEnv::~CloudEnv()
{
    const std::string log = LogCapture::text();
    for (const std::string& k : keys_) {
        EXPECT_EQ(log.find(k), std::string::npos) << "the log shows the key " << k;
    }
    enc_->inited = FALSE;
    enc_->encryptKeyUpdated = FALSE;
    ws_db_uninit();
}

void CloudEnv::answer(const KeyAnswer& a)
{
    apitest::ApiCloud& cloud = apitest::ApiCloud::get();
    cloud.fresh();
    // Builds the API double's result prefix. With key "k" the full state becomes
    // {"results":{"<api> 1.0":{"encryptKey":"k"}}}. The key is spliced in without escaping, so a
    // test key must not contain a quote or a backslash.
    const std::string results = std::string(R"({"results":{")") + kKeyApi + " 1.0\":";
    if (a.kind == KeyAnswer::kKey) {
        cloud.sim().state("api", results + R"({"encryptKey":")" + a.key + "\"}}}");
        // An empty key is left out of keys_ because std::string::find("") matches at position 0,
        // which would make the destructor's log check always fail.
        if (!a.key.empty()) {
            keys_.push_back(a.key);
        }
    } else if (a.kind == KeyAnswer::kMissing) {
        // A well-formed result that has no encryptKey member.
        cloud.sim().state("api", results + R"({"other":1}}})");
    } else {
        cloud.fault(std::string(R"({"api":")") + kKeyApi +
                    R"(","kind":"error","errorCode":"REMOTE_API_RUN_UNKNOW_FAILED","times":0})");
    }
}

void CloudEnv::hold_next_answer(int ms)
{
    apitest::ApiCloud::get().fault(std::string(R"({"api":")") + kKeyApi +
                                   R"(","times":1,"faults":{"hold_ms":)" + std::to_string(ms) + "}}");
}

int CloudEnv::key_requests()
{
    return static_cast<int>(notes_of(kKeyApi).size());
}

std::vector<std::string> CloudEnv::skill_uploads()
{
    std::vector<std::string> out;
    for (const auto& n : notes_of("ravu.device.skill.update")) {
        const cJSON* body = cJSON_GetObjectItem(n.get(), "body");
        // Only "skill" (and the time) for this device: no "subId".
        EXPECT_EQ(cJSON_GetObjectItem(body, "subId"), nullptr);
        out.push_back(apitest::text_of(body, "skill"));
    }
    return out;
}

void CloudEnv::restart()
{
    ws_db_uninit();
    ASSERT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
    // The singleton survives in the process; marking it not initialised makes
    // the next GetEncryptorInstance start over as after a power cycle.
    enc_->inited = FALSE;
    enc_->encryptKeyUpdated = FALSE;
    // Zeroing the key matters because the tests expect a refused fetch to leave all 16 bytes zero.
    std::fill(std::begin(enc_->encryptKey), std::end(enc_->encryptKey), '\0');
}

bool CloudEnv::store_key(const Bytes& value)
{
    return wd_common_write("cloud_enc_key", value.data(), static_cast<UINT_T>(value.size())) == OPRT_OK;
}

Bytes CloudEnv::stored_key(OPERATE_RET* rc)
{
    BYTE_T* value = nullptr;
    UINT_T len = 0;
    // Any read failure, or a null buffer, yields an empty result; the code is passed out through
    // rc when the caller asks for it. The buffer is handed to wd_common_free_data on every path.
    const OPERATE_RET r = wd_common_read("cloud_enc_key", &value, &len);
    if (rc != nullptr) {
        *rc = r;
    }
    Bytes out;
    if (r == OPRT_OK && value != nullptr) {
        out.assign(value, value + len);
    }
    wd_common_free_data(value);
    return out;
}

Bytes to_bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes random_bytes(size_t n)
{
    // A fixed seed gives the same byte sequence on every run. The static generator carries on
    // across calls, so successive calls return different bytes.
    static std::mt19937 gen(20261213);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<uint8_t>(gen());
    }
    return b;
}

std::vector<std::string> py_crypto(const std::vector<std::string>& requests)
{
    return py_batch(RAVU_SOURCE_DIR "/tests/media/aes_peer.py", requests);
}

bool openssl_enc(bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out)
{
    ravu_test::TempDir dir("/tmp/ravu_enc_");
    ravu_test::write_file(dir.file("in"), std::string(in.begin(), in.end()));
    // Key and IV go to openssl as hex. The output file is read and copied to out even when openssl
    // fails, so only the return value tells whether out holds a result.
    const int rc = ravu_test::run({"/usr/bin/openssl", "enc", decrypt ? "-d" : "-e", "-aes-128-cbc", "-K",
                                   ravu_test::to_hex(key), "-iv", ravu_test::to_hex(iv), "-in",
                                   dir.file("in"), "-out", dir.file("out")});
    const std::string got = ravu_test::read_file(dir.file("out"));
    out->assign(got.begin(), got.end());
    return rc == 0;
}

} // namespace media_test
