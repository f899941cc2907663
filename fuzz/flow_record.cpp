// links: device base platform
// The media channel's flow record over any body: built, then read back here
// field by field (head, length, CRC-32, AES-ECB, PKCS#7, body) and compared.
#include "base/crypto/aes.h"
#include "base/crypto/crc32.h"
#include "device/mqc/mqc_media_record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Reads n bytes at p as a big-endian unsigned number: bytes 0x01 0x02 with n = 2 give 258.
uint32_t be(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Input layout: the key in bytes 0..15, the body length at 16..17, the id at 19..20, posix at
    // 21..24, step at 25, offset at 26..28 and the payload from 29; byte 18 is not read.
    if (size < 29) {
        return 0;
    }
    BYTE_T key[16];
    std::memcpy(key, data, 16);
    // The declared length may exceed what follows: a long body is zero-filled.
    const UINT_T len = be(data + 16, 2);
    std::vector<BYTE_T> payload(len, 0);
    // Only the bytes present after the 29-byte prefix are copied: a declared length of 100 with 40
    // bytes left copies 40 and keeps 60 zeros.
    std::memcpy(payload.data(), data + 29, std::min<size_t>(len, size - 29));
    FLOW_BODY_ST body{static_cast<USHORT_T>(be(data + 19, 2)),
                      be(data + 21, 4),
                      data[25],
                      be(data + 26, 3),
                      static_cast<USHORT_T>(len),
                      payload.data()};
    std::vector<BYTE_T> out(flow_record_room(len));
    UINT_T out_len = 0;
    const OPERATE_RET rc =
        flow_record_build(&body, key, out.data(), static_cast<UINT_T>(out.size()), &out_len);
    if (len > FLOW_DATA_MAX) {
        check(rc == OPRT_INVALID_PARM); // fr_len would wrap
        return 0;
    }
    check(rc == OPRT_OK);
    // The record is 0x55AA, four zero bytes, a 2-byte ciphertext length, the ciphertext, then a
    // CRC-32 over all bytes before the CRC.
    const UINT_T fr_len = be(out.data() + 6, 2);
    check(be(out.data(), 2) == 0x55AA && be(out.data() + 2, 4) == 0);
    // The 13-byte head plus body is padded to a multiple of 16 by 1 to 16 bytes: a 3-byte body
    // gives 16 plain bytes, padded to 32, so out_len is 32 + 12 = 44.
    check(fr_len % 16 == 0 && fr_len > 13u + body.len - 1 && fr_len <= 13u + body.len + 16);
    check(out_len == fr_len + 12);
    check(be(out.data() + 8 + fr_len, 4) == hash_crc32i_total(out.data(), static_cast<USHORT_T>(8 + fr_len)));
    std::vector<BYTE_T> plain(fr_len);
    check(aes128_ecb_decode_raw(out.data() + 8, fr_len, plain.data(), key) == OPRT_OK);
    const BYTE_T pad = plain[fr_len - 1];
    check(pad >= 1 && pad <= 16 && fr_len - pad == 13u + body.len);
    for (UINT_T i = fr_len - pad; i < fr_len; ++i) {
        check(plain[i] == pad);
    }
    check(be(plain.data(), 2) == body.id && be(plain.data() + 2, 4) == body.posix && plain[6] == body.step &&
          be(plain.data() + 7, 4) == body.offset && be(plain.data() + 11, 2) == body.len);
    check(std::memcmp(plain.data() + 13, payload.data(), body.len) == 0);
    return 0;
}
