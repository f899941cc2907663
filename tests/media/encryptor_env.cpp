#include "encryptor_env.h"

#include "common/file_util.h"
#include "common/hex.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "device_core/ws_db.h"
#include "media/media_cloud.h"
#include "py_batch.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace media_test
{
namespace
{

struct Script {
    std::mutex mtx;
    std::vector<KeyAnswer> answers;
    size_t next = 0;
    int requests = 0;
};

Script& script_state()
{
    static Script s;
    return s;
}

OPERATE_RET answer_key(cJSON** result)
{
    Script& s = script_state();
    const std::lock_guard<std::mutex> lock(s.mtx);
    ++s.requests;
    if (s.answers.empty()) {
        return -1;
    }
    const KeyAnswer a = s.answers[std::min(s.next, s.answers.size() - 1)];
    ++s.next;
    if (a.kind == KeyAnswer::kError) {
        return -947;
    }
    *result = cJSON_CreateObject();
    if (a.kind == KeyAnswer::kKey) {
        cJSON_AddStringToObject(*result, "encryptKey", a.key.c_str());
    }
    return OPRT_OK;
}

OPERATE_RET no_skill(const CHAR_T*, const CHAR_T*)
{
    return -1;
}

const MEDIA_CLOUD_CALLS_S kScripted = {answer_key, no_skill};

} // namespace

EncryptorEnv::EncryptorEnv()
{
    media_cloud_set_calls(&kScripted);
    script({});
    EXPECT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
    // With an empty store and no answer from the cloud this only hands out the record.
    enc_ = GetEncryptorInstance();
    restart();
}

EncryptorEnv::~EncryptorEnv()
{
    const std::string log = LogCapture::text();
    for (const std::string& k : keys_) {
        EXPECT_EQ(log.find(k), std::string::npos) << "the log shows the key " << k;
    }
    enc_->inited = FALSE;
    enc_->encryptKeyUpdated = FALSE;
    ws_db_uninit();
    media_cloud_set_calls(nullptr);
}

void EncryptorEnv::script(const std::vector<KeyAnswer>& answers)
{
    Script& s = script_state();
    const std::lock_guard<std::mutex> lock(s.mtx);
    s.answers = answers;
    s.next = 0;
    s.requests = 0;
    for (const KeyAnswer& a : answers) {
        if (a.kind == KeyAnswer::kKey && a.key.size() >= 6) {
            keys_.push_back(a.key);
        }
    }
}

int EncryptorEnv::key_requests() const
{
    Script& s = script_state();
    const std::lock_guard<std::mutex> lock(s.mtx);
    return s.requests;
}

void EncryptorEnv::restart()
{
    ws_db_uninit();
    ASSERT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
    // The singleton survives in the process; marking it not initialised makes
    // the next GetEncryptorInstance start over as after a power cycle.
    enc_->inited = FALSE;
    enc_->encryptKeyUpdated = FALSE;
    std::fill(std::begin(enc_->encryptKey), std::end(enc_->encryptKey), '\0');
    Script& s = script_state();
    const std::lock_guard<std::mutex> lock(s.mtx);
    s.requests = 0;
}

bool EncryptorEnv::store_key(const Bytes& value)
{
    return wd_common_write("cloud_enc_key", value.data(), static_cast<UINT_T>(value.size())) == OPRT_OK;
}

Bytes EncryptorEnv::stored_key(OPERATE_RET* rc)
{
    BYTE_T* value = nullptr;
    UINT_T len = 0;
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
    const int rc = ravu_test::run({"/usr/bin/openssl", "enc", decrypt ? "-d" : "-e", "-aes-128-cbc", "-K",
                                   ravu_test::to_hex(key), "-iv", ravu_test::to_hex(iv), "-in",
                                   dir.file("in"), "-out", dir.file("out")});
    const std::string got = ravu_test::read_file(dir.file("out"));
    out->assign(got.begin(), got.end());
    return rc == 0;
}

} // namespace media_test
