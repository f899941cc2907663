// What the encryptor's and the capability list's tests share: the key-value
// store in a device root of their own, the local cloud's API double answering
// the key request and recording the skill uploads, the independent crypto
// peers (openssl enc, python3-cryptography) and the captured log.
#pragma once

#include "media/crypt/media_encryptor.h"

#include "base/kv_test_util.h"
#include "log_capture.h"

#include <string>
#include <vector>

namespace media_test
{

using Bytes = std::vector<uint8_t>;

// The cloud's answer to the storage key request.
struct KeyAnswer {
    enum Kind { kKey, kMissing, kError } kind = kError;
    std::string key;
};

// The code a cloud error answer gives ("REMOTE_API_RUN_UNKNOW_FAILED").
inline constexpr OPERATE_RET kCloudErrorCode = -2006;

// A device root with the store open, the API double up and the encryptor
// brought back to "just started" (nothing held).
class CloudEnv
{
public:
    CloudEnv();
    ~CloudEnv();
    CloudEnv(const CloudEnv&) = delete;
    CloudEnv& operator=(const CloudEnv&) = delete;

    // What the double answers to every key request from now on; the request
    // and upload counts start again.
    void answer(const KeyAnswer& a);
    // The next key request is answered only after ms: the double holds it.
    void hold_next_answer(int ms);
    int key_requests();
    // The "skill" member of every skill upload, in order (each checked to name no sub-device).
    std::vector<std::string> skill_uploads();
    // Store and encryptor as after a power cycle: the store is reopened and
    // the encryptor holds nothing until GetEncryptorInstance runs.
    void restart();
    bool store_key(const Bytes& value);
    Bytes stored_key(OPERATE_RET* rc = nullptr);

private:
    kvtest::TempRoot root_;
    LogCapture log_;
    std::vector<std::string> keys_; // every key answered: none may reach the log
    ENCRYPTOR_S* enc_ = nullptr;
};

Bytes to_bytes(const std::string& s);
Bytes random_bytes(size_t n);
// python3-cryptography and hashlib: one request per line (see aes_peer.py).
std::vector<std::string> py_crypto(const std::vector<std::string>& requests);
// openssl enc -aes-128-cbc (PKCS#7): encrypts, or decrypts when `decrypt`; false when it failed.
bool openssl_enc(bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out);

} // namespace media_test
