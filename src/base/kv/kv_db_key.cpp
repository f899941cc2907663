// The store key: kept in "ravu_enckey.db" in a scrambled form, chosen at open,
// and taken from a setting when the caller's built-in key is replaced.
#include "base/fileio/file_io.h"
#include "base/kv/kv_db_internal.h"
#include "base/log/log.h"
#include "platform/secure_random.h"

#include <array>
#include <cerrno>
#include <string>

using kvdb::s_udb;
using kvdb::write_file_atomic;

namespace
{

// Key file bytes: neighbouring bytes exchanged and the halves exchanged; the
// same steps turn them back.
std::array<BYTE_T, KV_DB_KEY_LEN> key_file_form(const BYTE_T* key)
{
    // Index i moves to i XOR 9, so byte 0 lands at 9, byte 9 at 0 and byte 2 at 11; XOR is its own
    // inverse, which is why choose_key decodes a key file read back with this same function.
    std::array<BYTE_T, KV_DB_KEY_LEN> out{};
    for (UINT_T i = 0; i < KV_DB_KEY_LEN; ++i) {
        out[i ^ 9u] = key[i];
    }
    return out;
}

// Keeps the key in s_udb.encrypt_key and writes its exchanged form through write_file_atomic, so a
// crash leaves either the old key file or the new one; a failed write returns KV_INIT_FILE_ERROR.
OPERATE_RET store_key(const BYTE_T* key)
{
    s_udb.encrypt_key = {key[0], key[1], key[2],  key[3],  key[4],  key[5],  key[6],  key[7],
                         key[8], key[9], key[10], key[11], key[12], key[13], key[14], key[15]};
    const auto file = key_file_form(key);
    if (!write_file_atomic(s_udb.db_keyfile_nm, file.data(), KV_DB_KEY_LEN)) {
        PR_ERR("get enc key failed");
        return KV_INIT_FILE_ERROR;
    }
    return 0;
}

OPERATE_RET new_random_key()
{
    std::array<BYTE_T, KV_DB_KEY_LEN> key{};
    // Any nonzero result from the platform source counts as failure, and nothing is stored.
    if (plat_random_bytes(key.data(), key.size()) != 0) {
        PR_ERR("get enc key failed");
        return KV_INIT_FILE_ERROR;
    }
    return store_key(key.data());
}

} // namespace

namespace kvdb
{

bool parse_hex_key(const std::string& hex, std::array<BYTE_T, KV_DB_KEY_LEN>& out)
{
    // Two hex digits per key byte; any other length is rejected before out is touched, but a bad
    // digit found later returns false with out partly filled.
    if (hex.size() != 2 * KV_DB_KEY_LEN) {
        return false;
    }
    for (UINT_T i = 0; i < KV_DB_KEY_LEN; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0) {
                return false;
            }
            // High digit first: "a3" gives 10*16+3 = 163.
            v = v * 16 + static_cast<unsigned>(d);
        }
        out[i] = static_cast<BYTE_T>(v);
    }
    return true;
}

std::string to_hex(const BYTE_T* p, UINT_T n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (UINT_T i = 0; i < n; ++i) {
        // High nibble then low, in lower case: byte 163 gives "a3"; n of 0 gives an empty string.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

OPERATE_RET choose_key(bool store_present, const std::array<BYTE_T, KV_DB_KEY_LEN>& caller_key, bool* fresh)
{
    *fresh = false;
    INT_T err = 0;
    // A key file that can't be opened for any reason other than absence fails the open rather than
    // getting a new key.
    FILE* f = fio_open(s_udb.db_keyfile_nm.c_str(), "rb", &err);
    if (f == nullptr) {
        if (err != ENOENT) {
            PR_ERR("file open failed [%s]", s_udb.db_keyfile_nm.c_str());
            return KV_INIT_FILE_ERROR;
        }
        // No key file: an existing database or backup gets the caller's key, and a wholly new
        // store gets a random one.
        return store_present ? store_key(caller_key.data()) : new_random_key();
    }
    std::array<BYTE_T, KV_DB_KEY_LEN> file{};
    const INT_T n = fio_read(f, file.data(), KV_DB_KEY_LEN);
    fio_close(f);
    if (n < 0) {
        PR_ERR("file read failed [%s]", s_udb.db_keyfile_nm.c_str());
        return KV_INIT_FILE_ERROR;
    }
    // A short file can't yield a key, so a random one is made and *fresh tells open_files to
    // discard the database and the backup that were encrypted under the lost key.
    if (n != static_cast<INT_T>(KV_DB_KEY_LEN)) {
        PR_ERR("read db enc key fails: store key lost, the store starts anew");
        *fresh = true;
        return new_random_key();
    }
    s_udb.encrypt_key = key_file_form(file.data());
    return 0;
}

} // namespace kvdb
