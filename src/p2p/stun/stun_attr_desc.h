// Attribute descriptors shared by the codec and the dump: what each known
// attribute type is and how it is decoded, encoded, cloned and released.
#pragma once

#include "p2p/stun/stun_msg.h"

#include <cstddef>
#include <cstdint>

enum class ravu_p2p_stun_attr_kind : uint8_t {
    none,
    address,
    uint32,
    uint64,
    string,
    binary,
    empty,
    msgint,
    errcode,
    unknown,
};

// attr points at the attribute's type; its value length is known to fit.
typedef int (*ravu_p2p_stun_decode_fn)(const uint8_t* attr, const ravu_p2p_stun_msg* msg,
                                       ravu_p2p_stun_attr_hdr** out);
// Writes the whole attribute (header, value and padding) into buf of left
// bytes; 0 with *written set, or 1019 (nothing written beyond left).
typedef int (*ravu_p2p_stun_encode_fn)(const ravu_p2p_stun_attr_hdr* attr, uint8_t* buf, size_t left,
                                       const ravu_p2p_stun_msg* msg, size_t* written);
typedef ravu_p2p_stun_attr_hdr* (*ravu_p2p_stun_clone_fn)(const ravu_p2p_stun_attr_hdr* attr);
typedef void (*ravu_p2p_stun_free_fn)(ravu_p2p_stun_attr_hdr* attr);

struct ravu_p2p_stun_attr_desc {
    const char* name;
    ravu_p2p_stun_attr_kind kind;
    ravu_p2p_stun_decode_fn decode_attr;
    ravu_p2p_stun_encode_fn encode_attr;
    ravu_p2p_stun_clone_fn clone_attr;
    ravu_p2p_stun_free_fn free_attr; // only kinds that own a buffer
};

// Null for unknown types.
const ravu_p2p_stun_attr_desc* find_attr_desc(uint16_t type);
// The descriptor of the binary kind: DATA and every type without a descriptor.
const ravu_p2p_stun_attr_desc* ravu_p2p_stun_binary_desc();

// Space an attribute of value length n takes on the wire.
constexpr size_t ravu_p2p_stun_attr_wire_size(size_t n)
{
    return 4 + ((n + 3) & ~static_cast<size_t>(3));
}

inline uint16_t ravu_p2p_stun_get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t ravu_p2p_stun_get32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void ravu_p2p_stun_put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void ravu_p2p_stun_put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
