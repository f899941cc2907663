// The engine glue: the browser auth check against Python's hmac, engine log
// records to the cloud's log journal, signalling before the engine is up, and
// the hardware AES adaptor with a software table.
#include "base/crypto/aes_hw.h"
#include "cloud/api/ipc_log_upload.h"
#include "common/subprocess.h"
#include "rtc/transfer/browser/qz_crypt.h"
#include "rtc/transfer/transfer_internal.h"
#include "transfer_env.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <memory>

namespace
{

using transfertest::CredEnv;
using transfertest::P2pCloud;

ravu_p2p_rtc_cb_t callbacks()
{
    // Zero-initialised, so any callback the glue leaves unset stays null; the AES test relies on
    // this.
    ravu_p2p_rtc_cb_t cb{};
    p2p_fill_engine_callbacks(&cb);
    return cb;
}

// Base64(HMAC-SHA256(key, msg)) by Python's standard library.
std::string py_auth(const std::string& key, const std::string& msg)
{
    // Key and message reach Python as argv[1] and argv[2]. The printed value is the base64 of a
    // 32-byte SHA-256 digest, which is always 44 characters.
    const std::string cmd = std::string(RAVU_PYTHON) +
                            " -c 'import hmac,hashlib,base64,sys; "
                            "print(base64.b64encode(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), "
                            "hashlib.sha256).digest()).decode())' " +
                            key + " " + msg;
    std::string out = ravu_test::run_command(cmd);
    // This strips the line end that print adds, so the result compares byte for byte with the
    // module's digest.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

void hold_credentials(const char* passwd, const char* local_key)
{
    P2P_CTL_S& ctl = p2p_ctl();
    // Both fields are written while holding the control block's auth_mutex; snprintf cuts the text
    // to the field's size and always terminates it.
    std::lock_guard<std::mutex> lock(ctl.auth_mutex);
    std::snprintf(ctl.strP2pAuth.p2p_passwd, sizeof ctl.strP2pAuth.p2p_passwd, "%s", passwd);
    std::snprintf(ctl.strP2pAuth.gw_local_key, sizeof ctl.strP2pAuth.gw_local_key, "%s", local_key);
}

TEST(TransferGlue, BrowserAuthMatchesAnIndependentHmac)
{
    const ravu_p2p_rtc_cb_t cb = callbacks();
    hold_credentials("rv0a1b2c", "LocalKey01234567");
    // The HMAC key is the password and the local key joined by a colon, and the message is the
    // device id; the digest is computed outside the module.
    const std::string expected = py_auth("rv0a1b2c:LocalKey01234567", "devid0a1b2c3d");
    ASSERT_EQ(expected.size(), 44u);
    std::string data = "devid0a1b2c3d";
    std::string md = expected;
    // on_auth gets writable copies of data and digest, with the full 44-character length.
    EXPECT_EQ(cb.on_auth(data.data(), static_cast<uint32_t>(data.size()), md.data(), 44), 0);
    std::string changed = expected;
    // Swapping one character between 'A' and 'B' makes the copy differ from the true digest in
    // exactly one byte.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(cb.on_auth(data.data(), 0, changed.data(), 44), -1);
    // The true digest with its length given as 43 is refused, so the whole 44 characters must
    // match.
    EXPECT_EQ(cb.on_auth(data.data(), 0, md.data(), 43), -1);
    // With no password held nobody is let in, not even with the empty-key text.
    hold_credentials("", "LocalKey01234567");
    std::string empty_key = py_auth(":LocalKey01234567", "devid0a1b2c3d");
    // Even the digest computed over an empty password is refused while no password is held.
    EXPECT_EQ(cb.on_auth(data.data(), 0, empty_key.data(), 44), -1);
    // Both fields are cleared so later tests in the process start with no credentials held.
    hold_credentials("", "");
}

class TransferGluePeer : public ::testing::Test
{
protected:
    // A fresh CredEnv is built before each test body and torn down after it, so each test gets its
    // own store, cloud state and captured log.
    CredEnv env_;
};

TEST_F(TransferGluePeer, EngineLogRecordsGoToTheCloudUnlessTooLong)
{
    // The upload service is initialised first so that on_log has a place to send records; the
    // record's text is then found in the simulator's journal.
    ASSERT_EQ(ravu_ipc_log_upload_init(), OPRT_OK);
    const ravu_p2p_rtc_cb_t cb = callbacks();
    const std::string record = R"({"connection":"p2p-record-1"})";
    EXPECT_EQ(cb.on_log(record.c_str(), static_cast<uint32_t>(record.size())), 0);
    EXPECT_TRUE(P2pCloud::get().journal_has("p2p-record-1"));

    // A 5120-byte record is refused with -1 and the log line; a null record is refused too.
    const std::string at_limit(5120, 'x');
    EXPECT_EQ(cb.on_log(at_limit.c_str(), 5120), -1);
    EXPECT_NE(env_.log().find("len is too larger"), std::string::npos);
    EXPECT_EQ(cb.on_log(nullptr, 3), -1);
}

TEST(TransferGlue, SignallingBeforeTheEngineIsUpIsRefused)
{
    const std::string msg = R"({"header":{"type":"offer"},"msg":{}})";
    // This test never starts the module, so every signalling entry point, MQTT, LAN and the
    // engine's own, answers -1.
    EXPECT_EQ(gw_p2p_mqtt_data_cb("app1", msg.c_str(), static_cast<UINT_T>(msg.size())), -1);
    EXPECT_EQ(lan_p2p_frm_data_cb(3, "app1", msg.c_str(), static_cast<UINT_T>(msg.size())), -1);
    const ravu_p2p_rtc_cb_t cb = callbacks();
    EXPECT_EQ(cb.on_signaling(nullptr, msg.c_str(), 3), -1);
    EXPECT_EQ(cb.on_lan_signaling("a", nullptr, 3), -1);
    EXPECT_EQ(cb.on_moto_signaling(nullptr, msg.c_str(), 3), -1);
}

// A software "hardware" table over mbedtls, each context with its own schedule.
struct SoftCtx {
    // Each context owns its own key schedule, so an encrypt handle and a decrypt handle can be
    // used side by side.
    mbedtls_aes_context aes;
    // This flag is set by whichever setkey call ran last, and it picks the direction in soft_cbc.
    bool decrypt = false;
};

OPERATE_RET soft_create(VOID_T** handle, VOID_T*, UINT_T)
{
    // The context is held by unique_ptr until the handle takes it, so it is freed if an exception
    // is thrown before that point.
    auto c = std::make_unique<SoftCtx>();
    mbedtls_aes_init(&c->aes);
    *handle = c.release(); // owned by the context handle until soft_destroy
    return OPRT_OK;
}

OPERATE_RET soft_destroy(VOID_T* handle)
{
    // Ownership is taken back here so the context is deleted on return, after mbedtls has freed
    // its schedule.
    std::unique_ptr<SoftCtx> c(static_cast<SoftCtx*>(handle));
    mbedtls_aes_free(&c->aes);
    return OPRT_OK;
}

OPERATE_RET soft_setkey_enc(VOID_T* handle, const BYTE_T* key, UINT_T bits)
{
    auto* c = static_cast<SoftCtx*>(handle);
    c->decrypt = false;
    return mbedtls_aes_setkey_enc(&c->aes, key, bits);
}

OPERATE_RET soft_setkey_dec(VOID_T* handle, const BYTE_T* key, UINT_T bits)
{
    auto* c = static_cast<SoftCtx*>(handle);
    c->decrypt = true;
    return mbedtls_aes_setkey_dec(&c->aes, key, bits);
}

// The unnamed length argument is ignored. mbedtls CBC needs len to be a multiple of 16 and writes
// the last cipher block back into iv.
OPERATE_RET soft_cbc(VOID_T* handle, BYTE_T* iv, UINT_T, const BYTE_T* in, UINT_T len, BYTE_T* out)
{
    auto* c = static_cast<SoftCtx*>(handle);
    // The mode follows the context: a context keyed for encryption encrypts.
    return mbedtls_aes_crypt_cbc(&c->aes, c->decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT, len, iv, in,
                                 out);
}

TEST(TransferGlue, HardwareAesIsOfferedOnlyWhenRegisteredAndRoundTrips)
{
    // Registering an all-null table first makes the glue offer no AES hooks.
    RAVU_HW_AES_S none{};
    aes_method_register(nullptr, &none);
    ravu_p2p_rtc_cb_t cb = callbacks();
    EXPECT_EQ(cb.aes.on_create, nullptr);
    EXPECT_EQ(cb.aes.on_decrypt, nullptr);

    // The fifth entry of the table is left null; only create, destroy, both setkeys and CBC are
    // given.
    RAVU_HW_AES_S soft{soft_create, soft_destroy, soft_setkey_enc, soft_setkey_dec, nullptr, soft_cbc};
    aes_method_register(nullptr, &soft);
    cb = callbacks();
    ASSERT_NE(cb.aes.on_create, nullptr);
    char key[17] = "0123456789abcdef";
    char enc_word[] = "encrypt";
    char dec_word[] = "decrypt";
    char mode[] = "cbc";
    void* enc = nullptr;
    void* dec = nullptr;
    ASSERT_EQ(cb.aes.on_create(&enc, mode, enc_word, key, 128), 0);
    ASSERT_EQ(cb.aes.on_create(&dec, mode, dec_word, key, 128), 0);
    // 31 characters plus the NUL fill 32 bytes, which is exactly two AES blocks.
    char plain[32] = "thirty-one bytes of plain text.";
    char cipher[32] = {};
    char back[32] = {};
    // There are two equal IV buffers because CBC overwrites the IV it is given; decryption must
    // start from the same value encryption did.
    char iv1[16] = "iv-iv-iv-iv-iv-";
    char iv2[16] = "iv-iv-iv-iv-iv-";
    ASSERT_EQ(cb.aes.on_encrypt(enc, 32, iv1, plain, cipher), 0);
    EXPECT_NE(std::memcmp(cipher, plain, 32), 0);
    ASSERT_EQ(cb.aes.on_decrypt(dec, 32, iv2, cipher, back), 0);
    EXPECT_EQ(std::memcmp(back, plain, 32), 0);
    cb.aes.on_destroy(enc);
    cb.aes.on_destroy(dec);
    // The empty table is put back so later tests see no hardware AES.
    aes_method_register(nullptr, &none);
}

} // namespace
