/*
 * Builds one flow record in a caller-sized buffer. flow_record_room gives the size needed for a
 * data length. flow_record_build writes the big-endian head and body, pads and encrypts the body
 * in place, then appends the CRC.
 */
#include "device/mqc/mqc_media_record.h"

#include "base/crypto/aes.h"
#include "base/crypto/crc32.h"

#include <cstring>

namespace
{

BYTE_T* put16(BYTE_T* p, UINT_T v)
{
    p[0] = static_cast<BYTE_T>(v >> 8);
    p[1] = static_cast<BYTE_T>(v);
    return p + 2;
}

BYTE_T* put32(BYTE_T* p, UINT_T v)
{
    p = put16(p, v >> 16);
    return put16(p, v & 0xFFFF);
}

UINT_T padded_body(UINT_T len)
{
    const UINT_T plain = FLOW_BODY_HEAD_LEN + len;
    // Padding is always added: a plain length of 32 gets a full block of 16, giving 48, while 20
    // gets 12, giving 32.
    return plain + (16 - plain % 16);
}

} // namespace

UINT_T flow_record_room(UINT_T len)
{
    return FLOW_HEAD_LEN + padded_body(len) + 4;
}

OPERATE_RET flow_record_build(const FLOW_BODY_ST* body, const BYTE_T key[16], BYTE_T* out, UINT_T cap,
                              UINT_T* out_len)
{
    if (body == nullptr || key == nullptr || out == nullptr || out_len == nullptr ||
        (body->len != 0 && body->data == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    // fr_len and the checksum's length are 16-bit: a longer body would wrap.
    if (body->len > FLOW_DATA_MAX || cap < flow_record_room(body->len)) {
        return OPRT_INVALID_PARM;
    }
    const UINT_T fr_len = padded_body(body->len);
    BYTE_T* p = put16(out, 0x55AA);
    p = put16(p, 0);
    p = put16(p, 0);
    p = put16(p, fr_len);
    p = put16(p, body->id);
    p = put32(p, body->posix);
    *p++ = body->step;
    p = put32(p, body->offset);
    p = put16(p, body->len);
    if (body->len != 0) {
        std::memcpy(p, body->data, body->len);
    }
    const UINT_T pad = fr_len - FLOW_BODY_HEAD_LEN - body->len;
    // Each pad byte equals the pad count, from 1 to 16.
    std::memset(p + body->len, static_cast<int>(pad), pad);
    BYTE_T* enc = out + FLOW_HEAD_LEN;
    // Encrypts only the body, in place; an encoding error returns before the CRC is written,
    // leaving *out_len unset.
    const OPERATE_RET ret = aes128_ecb_encode_raw(enc, fr_len, enc, key);
    if (ret != OPRT_OK) {
        return ret;
    }
    const UINT_T crc = hash_crc32i_total(out, static_cast<USHORT_T>(FLOW_HEAD_LEN + fr_len));
    put32(out + FLOW_HEAD_LEN + fr_len, crc);
    *out_len = FLOW_HEAD_LEN + fr_len + 4;
    return OPRT_OK;
}
