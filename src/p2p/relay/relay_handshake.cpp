/*
 * Builds and reads the relay handshake frames for one relay_handshake_ctx, which holds the texts,
 * the drawn randoms and the digest and AES contexts. Calls run relay_handshake_keys_init, then
 * relay_handshake_start, then the request encoder; the server's response goes through
 * relay_session_handshake_handle_msg, which checks its HMAC and stores the server's signature and
 * random that the ack encoder then signs. A second handle_msg call takes the complete message, and
 * relay_handshake_keys_free and relay_handshake_release_texts wipe the state. Each outgoing JSON
 * body is padded, encrypted in CBC under a fresh IV and wrapped in a root TLV; incoming frames are
 * decoded, checked, decrypted and unpadded in reverse. The data-frame helpers only wrap or unwrap
 * one payload attribute and use no keys.
 */
#include "p2p/relay/relay_handshake.h"

#include "base/outside_text/log_esc.h"
#include "base/util/json_ptr.h"
#include "p2p/p2p_log.h"
#include "p2p/relay/root_tlv.h"
#include "p2p/util/hex_text.h"
#include "p2p/util/rand_text.h"

#include <cJSON.h>
#include <mbedtls/platform_util.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace
{

// Upper bound for a padded handshake body in either direction.
constexpr uint32_t kWorkArea = 2048;
constexpr size_t kIvSize = 16;
constexpr size_t kTextField = 128;

struct TlvDeleter {
    void operator()(root_tlv_t* t) const { root_tlv_destroy(t); }
};
using TlvPtr = std::unique_ptr<root_tlv_t, TlvDeleter>;

using JsonText = std::unique_ptr<char, CjsonTextFree>;

// The working record of one frame being sent.
struct handshake_pkt {
    uint16_t step;
    std::array<uint8_t, kIvSize> random;
    std::string_view body;
};

// Pads the body to a multiple of 16, encrypts it with the context's encryption key and writes one
// frame of step, IV, session id, username and cipher text at *position.
int handshake_pkt_encode(relay_handshake_ctx* ctx, handshake_pkt* pkt, uint8_t* buffer, uint32_t* position)
{
    // A fresh IV for every frame sent.
    if (ravu_p2p_misc_rand_hex(pkt->random.data(), static_cast<int>(pkt->random.size())) != 0) {
        return -1;
    }
    // Pad is always 1 to 16 bytes, each holding the pad count: a 30-byte body gets 2 bytes of
    // value 2 (32 in all), a 32-byte body gets 16 bytes (48 in all), so the receiver can always
    // strip it.
    const size_t pad = 16 - pkt->body.size() % 16;
    const size_t padded = pkt->body.size() + pad;
    if (padded > kWorkArea) {
        ravu_p2p_log_error("handshake body of %zu bytes too long\n", pkt->body.size());
        return -1;
    }
    std::vector<uint8_t> plain(kWorkArea, 0);
    std::vector<uint8_t> cipher(kWorkArea, 0);
    memcpy(plain.data(), pkt->body.data(), pkt->body.size());
    memset(plain.data() + pkt->body.size(), static_cast<int>(pad), pad);
    // The IV sent in the frame must be the one the cipher started from; mbedtls updates the IV it
    // is given, so it works on a copy.
    std::array<uint8_t, kIvSize> iv = pkt->random; // the cipher advances its copy
    const int ret = mbedtls_aes_crypt_cbc(&ctx->aes_enc, MBEDTLS_AES_ENCRYPT, padded, iv.data(), plain.data(),
                                          cipher.data());
    if (ret != 0) {
        ravu_p2p_log_error("cbc enc handshake packet error\n");
        ravu_p2p_log_error("handshake pkt encrypt fail: %d\n", ret);
        return -1;
    }
    TlvPtr tlv(
        root_tlv_create(ROOT_TLV_TYPE_HANDSHAKE, &ctx->md, ctx->md_info, ctx->frame_key, ctx->frame_key_len));
    if (!tlv) {
        ravu_p2p_log_error("create root tlv for handshake fail\n");
        return -1;
    }
    root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_STEP, 2, &pkt->step, ROOT_TLV_VALUE_U16);
    root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_IV, kIvSize, pkt->random.data(), ROOT_TLV_VALUE_BYTES);
    root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_SESSION_ID, static_cast<uint16_t>(strlen(ctx->session_id)),
                      ctx->session_id, ROOT_TLV_VALUE_TEXT);
    root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_USERNAME, static_cast<uint16_t>(strlen(ctx->username)),
                      ctx->username, ROOT_TLV_VALUE_TEXT);
    root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(padded), cipher.data(),
                      ROOT_TLV_VALUE_BYTES);
    const int enc = root_tlv_encode(tlv.get(), buffer, RELAY_HS_BUFFER_SIZE, position);
    if (enc != 0) {
        ravu_p2p_log_error("root tlv encode fail: %d\n", enc);
        return -1;
    }
    return 0;
}

// The ids in the order the server reads them: "devId" is always the device end.
void add_ids(cJSON* body, const relay_handshake_ctx* ctx, bool* ok)
{
    // client_type 1 is the client end, so the peer is then the device and its id goes into
    // "devId".
    const bool client = ctx->client_type == 1;
    *ok = *ok && cJSON_AddStringToObject(body, "devId", client ? ctx->peer_id : ctx->own_id) != nullptr;
    *ok = *ok && cJSON_AddStringToObject(body, "uId", client ? ctx->own_id : ctx->peer_id) != nullptr;
}

// HMAC-SHA256 of text with the handshake key as 64 lower-case hex digits.
// 0, or the digest library's code.
int hmac_hex(relay_handshake_ctx* ctx, const std::string& text, std::array<char, 65>* hex, const char* what)
{
    // hex must hold 65 chars: 64 hex digits of the 32-byte digest plus the terminator.
    std::array<uint8_t, 32> digest{};
    // Uses the md context that relay_handshake_keys_init set up with HMAC enabled; without that
    // setup these calls fail.
    int ret = mbedtls_md_hmac_starts(&ctx->md, ctx->handshake_key, ctx->handshake_key_len);
    if (ret != 0) {
        ravu_p2p_log_error("hmac starts error when %s\n", what);
        return ret;
    }
    ret = mbedtls_md_hmac_update(&ctx->md, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (ret != 0) {
        ravu_p2p_log_error("hmac update error when %s\n", what);
        return ret;
    }
    ret = mbedtls_md_hmac_finish(&ctx->md, digest.data());
    if (ret != 0) {
        ravu_p2p_log_error("hmac finish error when %s\n", what);
        return ret;
    }
    ravu_p2p_misc_hex_to_string(hex->data(), static_cast<int>(hex->size()), digest.data(),
                                static_cast<int>(digest.size()), nullptr);
    return 0;
}

// Compares without an early exit, so the time taken does not depend on where the first differing
// byte is; only a length difference returns early.
bool equal_constant_time(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Every byte is folded in, so any difference leaves diff non-zero.
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// Joins parts with ':' as the HMAC input, e.g. {"u","s","d","r"} gives "u:s:d:r"; a separator is
// added only once out is non-empty, so leading empty parts add none.
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) {
            out += ':';
        }
        out.append(p.data(), p.size());
    }
    return out;
}

// Checks the server's response: refuses known error codes, extracts signature and random from the
// authorization text and checks the signature against username:session id:own id:own random.
int handle_response(relay_handshake_ctx* ctx, std::string_view text)
{
    CjsonPtr body(cJSON_ParseWithLength(text.data(), text.size()));
    if (!body) {
        ravu_p2p_log_error("parse handshake response JSON failed\n");
        return RELAY_HS_REFUSED;
    }
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(body.get(), "statuscode");
    // Only codes 400, 1000 and 1001 refuse here; any other status, or none, goes on to the
    // signature check.
    if (cJSON_IsNumber(status)) {
        if (status->valueint == 400) {
            ravu_p2p_log_error("Bad Request 400\n");
            return RELAY_HS_REFUSED;
        }
        if (status->valueint == 1000) {
            ravu_p2p_log_error("session occupied\n");
            return RELAY_HS_REFUSED;
        }
        if (status->valueint == 1001) {
            ravu_p2p_log_error("session not exist\n");
            return RELAY_HS_REFUSED;
        }
    }
    const cJSON* auth = cJSON_GetObjectItemCaseSensitive(body.get(), "authorization");
    if (auth == nullptr) {
        ravu_p2p_log_error("not auth in handshake response\n");
        return RELAY_HS_REFUSED;
    }
    if (!cJSON_IsString(auth) || auth->valuestring == nullptr) {
        ravu_p2p_log_error("handshake response authorization is not text\n");
        return RELAY_HS_REFUSED;
    }
    const std::string_view a(auth->valuestring);
    constexpr std::string_view kSig = "signature=";
    constexpr std::string_view kRandom = ",random=";
    // The random part must come after the signature: "signature=ab12,random=xyz" gives signature
    // "ab12" and random "xyz".
    const size_t sig_at = a.find(kSig);
    const size_t random_at =
        sig_at == std::string_view::npos ? sig_at : a.find(kRandom, sig_at + kSig.size());
    if (random_at == std::string_view::npos) {
        ravu_p2p_log_error("handshake response authorization without signature or random\n");
        return RELAY_HS_REFUSED;
    }
    ctx->server_signature.assign(a.substr(sig_at + kSig.size(), random_at - sig_at - kSig.size()));
    // The server's random is kept for the ack's HMAC in relay_session_handshake_encode_ack.
    ctx->server_random.assign(a.substr(random_at + kRandom.size()));
    std::array<char, 65> expect{};
    const int ret = hmac_hex(ctx, joined({ctx->username, ctx->session_id, ctx->own_id, ctx->own_random}),
                             &expect, "handle handshake response");
    if (ret != 0) {
        return ret;
    }
    // Only the 64 digits are compared; a signature of any other length fails.
    if (!equal_constant_time(std::string_view(expect.data(), 64), ctx->server_signature)) {
        // Neither value is logged: the expected one would answer this challenge.
        ravu_p2p_log_error("hmac not match when handling handshake response: the server's signature "
                           "does not check against its request\n");
        return RELAY_HS_SIG_MISMATCH;
    }
    ravu_p2p_log_debug("handle trovik handshake response success\n");
    return RELAY_HS_RESPONSE_OK;
}

// Accepts only method "complete" with status 200; a well-formed body with anything else gives
// RELAY_HS_COMPLETE_BAD rather than a refusal.
int handle_complete(std::string_view text)
{
    CjsonPtr body(cJSON_ParseWithLength(text.data(), text.size()));
    if (!body) {
        ravu_p2p_log_error("parse handshake complete body JSON failed\n");
        return RELAY_HS_REFUSED;
    }
    const cJSON* method = cJSON_GetObjectItemCaseSensitive(body.get(), "method");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(body.get(), "statuscode");
    if (!cJSON_IsString(method) || !cJSON_IsNumber(status)) {
        ravu_p2p_log_error("handshake complete without method or statuscode\n");
        return RELAY_HS_REFUSED;
    }
    if (strcmp(method->valuestring, "complete") == 0 && status->valueint == 200) {
        ravu_p2p_log_debug("trovik handshake complete 200 OK\n");
        return RELAY_HS_COMPLETE_OK;
    }
    return RELAY_HS_COMPLETE_BAD;
}

// Scans every attribute, so when a type repeats the last one is returned.
const root_tlv_attr_t* find_attr(const root_tlv_t* tlv, uint16_t type)
{
    const root_tlv_attr_t* found = nullptr;
    for (int i = 0; i < tlv->attr_count; ++i) {
        if (tlv->attrs[i].type == type) {
            found = &tlv->attrs[i];
        }
    }
    return found;
}

} // namespace

// Derives both keys from the credential: the 64-byte HMAC key is the credential zero-filled, and
// the AES-128 frame key is its first 16 bytes.
int relay_handshake_keys_init(relay_handshake_ctx* ctx, const char* credential)
{
    mbedtls_md_init(&ctx->md);
    mbedtls_aes_init(&ctx->aes_enc);
    mbedtls_aes_init(&ctx->aes_dec);
    // Set before any step can fail, so relay_handshake_keys_free always frees the three contexts
    // initialised above.
    ctx->keys_ready = 1;
    ctx->md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (ctx->md_info == nullptr || mbedtls_md_setup(&ctx->md, ctx->md_info, 1) != 0) {
        ravu_p2p_log_error("get info of SHA256 failed\n");
        return -1;
    }
    // At most 64 bytes are read and no terminator is needed; a shorter credential leaves zeros
    // after it.
    const size_t len = strnlen(credential, sizeof(ctx->handshake_key));
    memset(ctx->handshake_key, 0, sizeof(ctx->handshake_key));
    memcpy(ctx->handshake_key, credential, len);
    // The key length is always the full 64 bytes, whatever the credential's length.
    ctx->handshake_key_len = sizeof(ctx->handshake_key);
    memcpy(ctx->frame_key, ctx->handshake_key, sizeof(ctx->frame_key));
    ctx->frame_key_len = sizeof(ctx->frame_key);
    if (mbedtls_aes_setkey_enc(&ctx->aes_enc, ctx->frame_key, 128) != 0 ||
        mbedtls_aes_setkey_dec(&ctx->aes_dec, ctx->frame_key, 128) != 0) {
        return -1;
    }
    return 0;
}

// Safe to call after a failed or missing init for the contexts; the key bytes are wiped in either
// case.
void relay_handshake_keys_free(relay_handshake_ctx* ctx)
{
    if (ctx->keys_ready != 0) {
        mbedtls_md_free(&ctx->md);
        mbedtls_aes_free(&ctx->aes_enc);
        mbedtls_aes_free(&ctx->aes_dec);
        ctx->keys_ready = 0;
    }
    // mbedtls_platform_zeroize is used so the wipe is not dropped as a dead store.
    mbedtls_platform_zeroize(ctx->handshake_key, sizeof(ctx->handshake_key));
    mbedtls_platform_zeroize(ctx->frame_key, sizeof(ctx->frame_key));
}

int relay_handshake_start(relay_handshake_ctx* ctx, uint32_t client_type, const char* own_id,
                          const char* peer_id, const char* session_id, const char* username)
{
    ctx->client_type = client_type;
    // Each text is truncated to its field in the context.
    snprintf(ctx->own_id, sizeof(ctx->own_id), "%s", own_id);
    snprintf(ctx->peer_id, sizeof(ctx->peer_id), "%s", peer_id);
    snprintf(ctx->session_id, sizeof(ctx->session_id), "%s", session_id);
    snprintf(ctx->username, sizeof(ctx->username), "%s", username);
    return ravu_p2p_misc_rand_string(ctx->own_random, sizeof(ctx->own_random));
}

void relay_handshake_release_texts(relay_handshake_ctx* ctx)
{
    // Swapping with a fresh string releases the buffers, which clear() would keep.
    std::string().swap(ctx->server_signature);
    std::string().swap(ctx->server_random);
}

// Builds the request body with clientType, method "request", the two ids and "random=<own
// random>", then encrypts and frames it as step RELAY_STEP_REQUEST.
int relay_session_handshake_encode_request(relay_handshake_ctx* ctx, uint8_t* buffer, uint32_t* position)
{
    CjsonPtr body(cJSON_CreateObject());
    bool ok = body != nullptr;
    ok = ok && cJSON_AddNumberToObject(body.get(), "clientType", ctx->client_type) != nullptr;
    ok = ok && cJSON_AddStringToObject(body.get(), "method", "request") != nullptr;
    add_ids(body.get(), ctx, &ok);
    // own_random holds at most 32 chars, so "random=" plus it fits within 63.
    std::array<char, 63> auth{};
    snprintf(auth.data(), auth.size(), "random=%s", ctx->own_random);
    ok = ok && cJSON_AddStringToObject(body.get(), "authorization", auth.data()) != nullptr;
    if (!ok) {
        ravu_p2p_log_error("handshake request JSON error\n");
        return -1;
    }
    JsonText text(cJSON_PrintUnformatted(body.get()));
    if (!text) {
        ravu_p2p_log_error("handshake request JSON to string error\n");
        return -1;
    }
    ravu_p2p_log_debug("handshake request:[%s]\n", log_esc(text.get()).s);
    handshake_pkt pkt{RELAY_STEP_REQUEST, {}, text.get()};
    return handshake_pkt_encode(ctx, &pkt, buffer, position);
}

// Signs username:session id:own id:server signature:server random, so it needs a response already
// handled; without one the server texts are empty.
int relay_session_handshake_encode_ack(relay_handshake_ctx* ctx, uint8_t* buffer, uint32_t* position)
{
    std::array<char, 65> sig{};
    const int ret = hmac_hex(
        ctx, joined({ctx->username, ctx->session_id, ctx->own_id, ctx->server_signature, ctx->server_random}),
        &sig, "send handshake ack");
    if (ret != 0) {
        return ret;
    }
    CjsonPtr body(cJSON_CreateObject());
    bool ok = body != nullptr;
    ok = ok && cJSON_AddNumberToObject(body.get(), "clientType", ctx->client_type) != nullptr;
    ok = ok && cJSON_AddStringToObject(body.get(), "method", "ack") != nullptr;
    add_ids(body.get(), ctx, &ok);
    // The ack always reports status 200; failures are only signalled by not sending it.
    ok = ok && cJSON_AddNumberToObject(body.get(), "statuscode", 200) != nullptr;
    const std::string auth = std::string("signature=") + sig.data();
    ok = ok && cJSON_AddStringToObject(body.get(), "authorization", auth.c_str()) != nullptr;
    if (!ok) {
        ravu_p2p_log_error("handshake ack JSON error\n");
        return -1;
    }
    JsonText text(cJSON_PrintUnformatted(body.get()));
    if (!text) {
        ravu_p2p_log_error("handshake ack JSON to string error\n");
        return -1;
    }
    ravu_p2p_log_debug("handshake ack:[%s]\n", log_esc(text.get()).s);
    handshake_pkt pkt{RELAY_STEP_ACK, {}, text.get()};
    return handshake_pkt_encode(ctx, &pkt, buffer, position);
}

// Decodes one server frame, checks attribute sizes, decrypts and unpads the body, then handles it
// by step: the first response and the first complete are processed, anything else is a duplicate.
int relay_session_handshake_handle_msg(relay_handshake_ctx* ctx, const uint8_t* frame, uint32_t size)
{
    TlvPtr tlv(
        root_tlv_create(ROOT_TLV_TYPE_HANDSHAKE, &ctx->md, ctx->md_info, ctx->frame_key, ctx->frame_key_len));
    if (!tlv) {
        ravu_p2p_log_error("create root tlv for handshake fail\n");
        return RELAY_HS_REFUSED;
    }
    if (root_tlv_decode(tlv.get(), frame, size) != 0) {
        ravu_p2p_log_error("decode handshake tlv fail\n");
        return RELAY_HS_REFUSED;
    }
    const root_tlv_attr_t* step_attr = find_attr(tlv.get(), ROOT_TLV_ATTR_STEP);
    const root_tlv_attr_t* iv_attr = find_attr(tlv.get(), ROOT_TLV_ATTR_IV);
    const root_tlv_attr_t* sid_attr = find_attr(tlv.get(), ROOT_TLV_ATTR_SESSION_ID);
    const root_tlv_attr_t* user_attr = find_attr(tlv.get(), ROOT_TLV_ATTR_USERNAME);
    const root_tlv_attr_t* body_attr = find_attr(tlv.get(), ROOT_TLV_ATTR_PAYLOAD);
    // Step must be 2 bytes and the IV 16; session id and username may be absent but must fit a
    // 128-byte field when present.
    if (step_attr == nullptr || step_attr->length != 2 || iv_attr == nullptr || iv_attr->length != kIvSize ||
        body_attr == nullptr || (sid_attr != nullptr && sid_attr->length >= kTextField) ||
        (user_attr != nullptr && user_attr->length >= kTextField)) {
        ravu_p2p_log_error("handshake frame with missing or oversized attributes\n");
        return RELAY_HS_REFUSED;
    }
    const auto* s = static_cast<const uint8_t*>(step_attr->value);
    // The step is read big-endian.
    const uint16_t step = static_cast<uint16_t>(s[0] << 8 | s[1]);
    std::array<uint8_t, kIvSize> iv{};
    memcpy(iv.data(), iv_attr->value, kIvSize);
    const uint32_t len = body_attr->length;
    // CBC needs a non-zero multiple of 16 bytes, and the body may not exceed the area the encoder
    // uses.
    if (len == 0 || len % 16 != 0 || len > kWorkArea) {
        ravu_p2p_log_error("cbc decrypt handshake error: %d\n", MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH);
        return RELAY_HS_REFUSED;
    }
    // One zero byte beyond the cipher text is kept after the decrypted bytes.
    std::vector<uint8_t> plain(len + 1, 0);
    const int dec = mbedtls_aes_crypt_cbc(&ctx->aes_dec, MBEDTLS_AES_DECRYPT, len, iv.data(),
                                          static_cast<const uint8_t*>(body_attr->value), plain.data());
    if (dec != 0) {
        ravu_p2p_log_error("cbc decrypt handshake error: %d\n", dec);
        return RELAY_HS_REFUSED;
    }
    // The frame was authenticated before decryption, so only the count is checked.
    const int pad = plain[len - 1];
    // pad must be 1 to 16 and less than len, so the text is never empty: len 32 with a last byte
    // of 2 leaves 30 bytes.
    if (pad < 1 || pad > 16 || static_cast<uint32_t>(pad) >= len) {
        ravu_p2p_log_error("padding size [%d] error when decrypt\n", pad);
        return RELAY_HS_REFUSED;
    }
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), len - pad);
    if (step == RELAY_STEP_RESPONSE && ctx->response_seen == 0) {
        // Only the first response is ever considered.
        ctx->response_seen = 1;
        return handle_response(ctx, text);
    }
    if (step == RELAY_STEP_COMPLETE && ctx->complete_seen == 0) {
        ctx->complete_seen = 1;
        return handle_complete(text);
    }
    ravu_p2p_log_debug("duplicated handshake pkt [%d] from server\n", step);
    return RELAY_HS_DUPLICATE;
}

// The payload attribute length is 16 bits, so data over 65535 bytes is refused; data frames carry
// no keys.
int relay_session_encode_tcp_in_kcp(relay_handshake_ctx*, const uint8_t* data, uint32_t size, uint8_t* buffer,
                                    uint32_t capacity, uint32_t* position)
{
    TlvPtr tlv(root_tlv_create(ROOT_TLV_TYPE_DATA, nullptr, nullptr, nullptr, 0));
    if (!tlv || size > 0xFFFF) {
        ravu_p2p_log_error("create root tlv for tcp data fail\n");
        return -1;
    }
    root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(size), data,
                      ROOT_TLV_VALUE_BYTES);
    return root_tlv_encode_kcp(tlv.get(), buffer, capacity, position);
}

// Returns the last payload attribute's value and sets *length; *length is left unchanged when no
// payload is found.
const uint8_t* relay_session_decode_tcp_in_kcp(relay_handshake_ctx*, const uint8_t* frame, uint32_t size,
                                               uint32_t* length)
{
    TlvPtr tlv(root_tlv_create(ROOT_TLV_TYPE_DATA, nullptr, nullptr, nullptr, 0));
    if (!tlv) {
        ravu_p2p_log_error("create root tlv for tcp data fail\n");
        return nullptr;
    }
    if (root_tlv_decode_kcp(tlv.get(), frame, size) != 0) {
        ravu_p2p_log_error("decode tcp data tlv fail\n");
        return nullptr;
    }
    const root_tlv_attr_t* a = find_attr(tlv.get(), ROOT_TLV_ATTR_PAYLOAD);
    if (a == nullptr) {
        return nullptr;
    }
    *length = a->length;
    return static_cast<const uint8_t*>(a->value);
}
