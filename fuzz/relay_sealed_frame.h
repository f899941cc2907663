// For fuzz targets of the relay: a handshake frame as the server sends it,
// the text encrypted and the frame signed under a handshake context's keys,
// so that fuzzer-chosen text gets past the signature and the cipher.
// Include in one source per target.
#pragma once

#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/root_tlv.h"

#include <mbedtls/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace relayfuzz
{

// step: the frame's step attribute; sound_pad: PKCS#7, else zeros to the
// block. Empty when the frame cannot be made.
inline std::vector<uint8_t> sealed_frame(relay_handshake_ctx* ctx, uint16_t step, const uint8_t* text,
                                         size_t len, bool sound_pad)
{
    if (ctx->keys_ready == 0) {
        return {};
    }
    std::vector<uint8_t> plain(text, text + len);
    const size_t n = 16 - plain.size() % 16;
    plain.insert(plain.end(), n, sound_pad ? static_cast<uint8_t>(n) : 0);
    std::vector<uint8_t> cipher(plain.size());
    std::array<uint8_t, 16> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<uint8_t, 16> work = iv;
    mbedtls_aes_crypt_cbc(&ctx->aes_enc, MBEDTLS_AES_ENCRYPT, plain.size(), work.data(), plain.data(),
                          cipher.data());
    root_tlv_t* tlv = root_tlv_create(ROOT_TLV_TYPE_HANDSHAKE, &ctx->md, ctx->md_info, ctx->frame_key, 16);
    if (tlv == nullptr) {
        return {};
    }
    root_tlv_add_attr(tlv, ROOT_TLV_ATTR_STEP, 2, &step, ROOT_TLV_VALUE_U16);
    root_tlv_add_attr(tlv, ROOT_TLV_ATTR_IV, 16, iv.data(), ROOT_TLV_VALUE_BYTES);
    root_tlv_add_attr(tlv, ROOT_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(cipher.size()), cipher.data(),
                      ROOT_TLV_VALUE_BYTES);
    std::vector<uint8_t> frame(2048, 0);
    uint32_t pos = 0;
    const bool made = root_tlv_encode(tlv, frame.data(), static_cast<uint32_t>(frame.size()), &pos) == 0;
    root_tlv_destroy(tlv);
    if (!made) {
        return {};
    }
    frame.resize(pos);
    return frame;
}

} // namespace relayfuzz
