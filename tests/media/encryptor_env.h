// What the encryptor's tests share: the key-value store in a device root of
// their own, the cloud's key answer, the independent crypto peers (openssl
// enc, python3-cryptography) and the captured log.
#pragma once

#include "media/media_encryptor.h"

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

// A device root with the store open, the cloud's answer scripted, and the
// encryptor brought back to "just started" (nothing held).
class EncryptorEnv
{
public:
    EncryptorEnv();
    ~EncryptorEnv();
    EncryptorEnv(const EncryptorEnv&) = delete;
    EncryptorEnv& operator=(const EncryptorEnv&) = delete;

    // Answers to the coming key requests in turn; the last one repeats.
    void script(const std::vector<KeyAnswer>& answers);
    int key_requests() const;
    // Store and encryptor as after a power cycle: the store is reopened and
    // the encryptor holds nothing until GetEncryptorInstance runs.
    void restart();
    bool store_key(const Bytes& value);
    Bytes stored_key(OPERATE_RET* rc = nullptr);
    // Every key the cloud answered, for the check that none was logged.
    const std::vector<std::string>& keys_answered() const { return keys_; }

private:
    kvtest::TempRoot root_;
    LogCapture log_;
    std::vector<std::string> keys_;
    ENCRYPTOR_S* enc_ = nullptr;
};

Bytes to_bytes(const std::string& s);
Bytes random_bytes(size_t n);
// python3-cryptography and hashlib: one request per line (see aes_peer.py).
std::vector<std::string> py_crypto(const std::vector<std::string>& requests);
// openssl enc -aes-128-cbc (PKCS#7): encrypts, or decrypts when `decrypt`; false when it failed.
bool openssl_enc(bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out);

} // namespace media_test
