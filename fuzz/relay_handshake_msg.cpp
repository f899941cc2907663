// links: p2p
// The server's handshake bodies after the frame checks: the harness signs and
// encrypts the fuzzed bytes with a fixed credential, so the decryption,
// padding, JSON and signature paths all see fuzzer-chosen text. Input: one
// byte of step (low 2 bits) and padding mode (bit 7: valid PKCS#7, else
// zeros), then the plaintext.
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/root_tlv.h"

#include <mbedtls/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    if (size < 1 || size > 1500) {
        return 0;
    }
    static const char credential[] = "fuzz-relay-credential";
    relay_handshake_ctx ctx{};
    relay_handshake_keys_init(&ctx, credential);
    relay_handshake_start(&ctx, 0, "device-1", "client-1", "sess", "user");

    std::vector<uint8_t> plain(data + 1, data + size);
    const size_t n = 16 - plain.size() % 16;
    plain.insert(plain.end(), n, (data[0] & 0x80) != 0 ? static_cast<uint8_t>(n) : 0);
    std::vector<uint8_t> cipher(plain.size());
    std::array<uint8_t, 16> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<uint8_t, 16> work = iv;
    mbedtls_aes_crypt_cbc(&ctx.aes_enc, MBEDTLS_AES_ENCRYPT, plain.size(), work.data(), plain.data(),
                          cipher.data());
    const uint16_t step = data[0] & 3;
    root_tlv_t* tlv = root_tlv_create(ROOT_TLV_TYPE_HANDSHAKE, &ctx.md, ctx.md_info, ctx.frame_key, 16);
    root_tlv_add_attr(tlv, ROOT_TLV_ATTR_STEP, 2, &step, ROOT_TLV_VALUE_U16);
    root_tlv_add_attr(tlv, ROOT_TLV_ATTR_IV, 16, iv.data(), ROOT_TLV_VALUE_BYTES);
    root_tlv_add_attr(tlv, ROOT_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(cipher.size()), cipher.data(),
                      ROOT_TLV_VALUE_BYTES);
    std::vector<uint8_t> frame(2048, 0);
    uint32_t pos = 0;
    if (root_tlv_encode(tlv, frame.data(), frame.size(), &pos) == 0) {
        frame.resize(pos);
        // Twice: the second time the seen flags answer.
        relay_session_handshake_handle_msg(&ctx, frame.data(), pos);
        relay_session_handshake_handle_msg(&ctx, frame.data(), pos);
        if (!ctx.server_signature.empty()) {
            std::vector<uint8_t> ack(RELAY_HS_BUFFER_SIZE, 0);
            uint32_t ack_pos = 0;
            relay_session_handshake_encode_ack(&ctx, ack.data(), &ack_pos);
        }
    }
    root_tlv_destroy(tlv);
    relay_handshake_release_texts(&ctx);
    relay_handshake_keys_free(&ctx);
    return 0;
}
