// The floor of a data channel's sealing: each chunk of RTC_CHANNEL_CHUNK
// bytes padded, AES-128-CBC encrypted behind room for the KCP header and the
// IV, and the datagram tagged with HMAC-SHA1, with no channel, queue or KCP
// state around it. Include it in the program's one source.
#pragma once

#include "p2p/kcp/ikcp.h"
#include "rtc/session/rtc_channel.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace
{

// Seals len bytes of data chunk by chunk and hands each datagram (tag not
// appended) to sink(bytes, length). The payload bytes sealed.
template <class Sink>
int seal_chunks(mbedtls_aes_context* aes, const uint8_t* key, const uint8_t* data, size_t len, Sink&& sink)
{
    const mbedtls_md_info_t* sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    std::array<uint8_t, IKCP_OVERHEAD + 16 + RTC_CHANNEL_CHUNK + 16> datagram{};
    std::array<uint8_t, RTC_CHANNEL_CHUNK + 16> plain{};
    std::array<uint8_t, 20> tag{};
    int done = 0;
    for (size_t off = 0; off < len; off += RTC_CHANNEL_CHUNK) {
        const int n = static_cast<int>(std::min<size_t>(RTC_CHANNEL_CHUNK, len - off));
        const int pad = 16 - n % 16;
        memcpy(plain.data(), data + off, static_cast<size_t>(n));
        memset(plain.data() + n, pad, static_cast<size_t>(pad));
        uint8_t iv[16] = {};
        mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(n + pad), iv, plain.data(),
                              datagram.data() + IKCP_OVERHEAD + 16);
        const size_t size = static_cast<size_t>(IKCP_OVERHEAD + 16 + n + pad);
        mbedtls_md_hmac(sha1, key, RTC_CHANNEL_KEY, datagram.data(), size, tag.data());
        sink(datagram.data(), size);
        done += n;
    }
    return done;
}

} // namespace
