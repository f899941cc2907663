// Root-TLV frames between this end and a relay server: a 4-byte header (type,
// big-endian length of what follows) and type-length-value attributes padded
// to 4 bytes. Handshake frames end in an HMAC-SHA256 signature attribute,
// heartbeats are a bare header, and on the TCP relay KCP datagrams travel in
// data frames. Attribute values are not copied: they point into the caller's
// data on encode and into the received buffer on decode.
#pragma once

#include <mbedtls/md.h>

#include <cstdint>

enum : uint16_t {
    ROOT_TLV_TYPE_HANDSHAKE = 0xF400,
    ROOT_TLV_TYPE_HEARTBEAT = 0xF500,
    ROOT_TLV_TYPE_DATA = 0xF600,
};

enum : uint16_t {
    ROOT_TLV_ATTR_STEP = 1,
    ROOT_TLV_ATTR_IV = 2,
    ROOT_TLV_ATTR_SESSION_ID = 3,
    ROOT_TLV_ATTR_USERNAME = 4,
    ROOT_TLV_ATTR_PAYLOAD = 7,
    ROOT_TLV_ATTR_SIGNATURE = 8,
};

// How an attribute value is written: a host-order u16 or u32 written
// big-endian, or bytes copied as they are.
enum : uint32_t {
    ROOT_TLV_VALUE_U16 = 0,
    ROOT_TLV_VALUE_U32 = 1,
    ROOT_TLV_VALUE_BYTES = 2,
    ROOT_TLV_VALUE_TEXT = 3,
};

constexpr int ROOT_TLV_MAX_ATTRS = 20;
constexpr uint32_t ROOT_TLV_HEADER_SIZE = 4;

struct root_tlv_attr_t {
    uint16_t type;
    uint16_t length; // of the value alone
    const void* value;
    uint32_t kind;
    uint16_t padding;
};

struct root_tlv_t {
    uint16_t type;
    uint16_t length; // bytes after the header
    root_tlv_attr_t attrs[ROOT_TLV_MAX_ATTRS];
    uint16_t attr_count;
    mbedtls_md_context_t* md_ctx; // set up for HMAC; owned by the caller
    const mbedtls_md_info_t* md_info;
    const uint8_t* key; // owned by the caller
    uint32_t key_len;
};

// A zeroed record; null (logged) when memory runs out.
root_tlv_t* root_tlv_create(uint16_t type, mbedtls_md_context_t* md_ctx, const mbedtls_md_info_t* md_info,
                            const uint8_t* key, uint32_t key_len);
void root_tlv_destroy(root_tlv_t* tlv);
// 0, or -1 when the table is full.
int root_tlv_add_attr(root_tlv_t* tlv, uint16_t type, uint16_t length, const void* value, uint32_t kind);
// Signed frame at the buffer's start; the buffer is zero-filled by the caller
// (padding is not written) and holds capacity bytes. position: in-out byte
// count. 0, or -1 when the signature cannot be made or the frame does not fit.
int root_tlv_encode(root_tlv_t* tlv, uint8_t* buffer, uint32_t capacity, uint32_t* position);
// The same without a signature.
int root_tlv_encode_kcp(root_tlv_t* tlv, uint8_t* buffer, uint32_t capacity, uint32_t* position);
// A bare header (type, length 0) at the position, which advances by 4.
int root_tlv_encode_tl(uint16_t type, uint8_t* buffer, uint32_t* position);
// Header fields of the 4 bytes at buffer (the caller ensures 4 bytes).
int root_tlv_decode_tl(const uint8_t* buffer, uint32_t size, uint16_t* type, uint16_t* length);
// Attributes of a received frame with the signature verified. A frame with
// attributes must carry the signature; a bare header decodes with 0. Every
// attribute must lie inside size, at most 20 of them. 0 or -1.
int root_tlv_decode(root_tlv_t* tlv, const uint8_t* buffer, uint32_t size);
// Attributes of a received frame without any signature check. 0 or -1.
int root_tlv_decode_kcp(root_tlv_t* tlv, const uint8_t* buffer, uint32_t size);
// HMAC over size bytes of data with the record's context and key. 0 or -1.
int calculate_sig(root_tlv_t* tlv, const uint8_t* data, uint32_t size, uint8_t* digest);
