// Wire codec of each attribute kind and the descriptor tables.
#include "p2p/p2p_errno.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/pool/uv_buf.h"
#include "p2p/stun/stun_attr_desc.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace
{

using kind = ravu_p2p_stun_attr_kind;

// Byte that encode_string writes into string padding. It is process-wide, changed only through
// stun_set_padding_char, and shared by every message encoded afterwards; the other encoders pad
// with zero.
int padding_char = 0;

// Returns a zero-filled record. With a wire pointer, the type and length are taken from the first
// 4 bytes, read big-endian; clones pass null and set the header themselves.
template <class T> T* alloc_attr(const uint8_t* wire)
{
    auto* attr = static_cast<T*>(ravu_p2p_pool_zmalloc(sizeof(T)));
    if (attr != nullptr && wire != nullptr) {
        attr->hdr.type = ravu_p2p_stun_get16(wire);
        attr->hdr.length = ravu_p2p_stun_get16(wire + 2);
    }
    return attr;
}

template <class T> ravu_p2p_stun_attr_hdr* as_hdr(T* attr)
{
    return reinterpret_cast<ravu_p2p_stun_attr_hdr*>(attr);
}

template <class T> const T* as(const ravu_p2p_stun_attr_hdr* attr)
{
    return reinterpret_cast<const T*>(attr);
}

// Attribute header: type then length, each big-endian.
void write_hdr(uint8_t* buf, uint16_t type, uint16_t length)
{
    ravu_p2p_stun_put16(buf, type);
    ravu_p2p_stun_put16(buf + 2, length);
}

// Plain copy of a record that owns no buffer.
template <class T> ravu_p2p_stun_attr_hdr* clone_plain(const ravu_p2p_stun_attr_hdr* attr)
{
    // A byte copy is a full clone only for records whose fields hold no pointers to owned memory.
    // The memcpy fills the whole record, so no zeroing is needed.
    auto* copy = static_cast<T*>(ravu_p2p_pool_malloc(sizeof(T)));
    if (copy != nullptr) {
        memcpy(copy, attr, sizeof(T));
    }
    return as_hdr(copy);
}

// --- address ---------------------------------------------------------------

void xor_address(ravu_p2p_sockaddr* a, const uint8_t tsx_id[12])
{
    // The fixed cookie is used whatever the message's magic.
    uint8_t cookie[4];
    // XOR is its own inverse, so this one routine turns a wire address into the real one on decode
    // and back on encode. Port and address stay in network order, so the port is XORed with the
    // top 16 bits of the magic in network order and the address bytes with the magic's big-endian
    // bytes. IPv6 also XORs bytes 4 to 15 with the 12-byte transaction ID.
    ravu_p2p_stun_put32(cookie, RAVU_P2P_STUN_MAGIC);
    if (a->family == AF_INET) {
        a->addr.ipv4.sin_port ^= htons(RAVU_P2P_STUN_MAGIC >> 16);
        auto* bytes = reinterpret_cast<uint8_t*>(&a->addr.ipv4.sin_addr);
        for (int i = 0; i < 4; ++i) {
            bytes[i] ^= cookie[i];
        }
    } else {
        a->addr.ipv6.sin6_port ^= htons(RAVU_P2P_STUN_MAGIC >> 16);
        auto* bytes = reinterpret_cast<uint8_t*>(&a->addr.ipv6.sin6_addr);
        for (int i = 0; i < 4; ++i) {
            bytes[i] ^= cookie[i];
        }
        for (int i = 0; i < 12; ++i) {
            bytes[4 + i] ^= tsx_id[i];
        }
    }
}

int decode_address(const uint8_t* wire, const ravu_p2p_stun_msg* msg, bool xored,
                   ravu_p2p_stun_attr_hdr** out)
{
    // Wire layout: 4-byte header, a reserved byte, the family byte (1 IPv4, 2 IPv6), a 2-byte
    // port, then the address. The whole attribute must already lie inside the received data,
    // because its length is not checked against it here.
    const uint16_t len = ravu_p2p_stun_get16(wire + 2);
    if (len != 8 && len != 20) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    const uint8_t family = wire[5];
    if (family != 1 && family != 2) {
        return RAVU_P2P_EINVAF;
    }
    // The length must match the family: 1 needs 8 and 2 needs 20, so family 1 with length 20 is
    // refused as a bad length.
    if ((family == 1) != (len == 8)) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_sockaddr_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    ravu_p2p_sockaddr& a = attr->sockaddr;
    if (family == 1) {
        a.family = AF_INET;
        a.addr.ipv4.sin_family = AF_INET;
        // Port and address bytes are copied raw because the socket address keeps them in network
        // order, as on the wire.
        memcpy(&a.addr.ipv4.sin_port, wire + 6, 2);
        memcpy(&a.addr.ipv4.sin_addr, wire + 8, 4);
    } else {
        a.family = AF_INET6;
        a.addr.ipv6.sin6_family = AF_INET6;
        memcpy(&a.addr.ipv6.sin6_port, wire + 6, 2);
        memcpy(&a.addr.ipv6.sin6_addr, wire + 8, 16);
    }
    // The XOR is undone with this message's transaction ID, and xor_ed is kept so a re-encode
    // applies it again.
    if (xored) {
        xor_address(&a, msg->tsx_id);
        attr->xor_ed = 1;
    }
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int decode_plain_address(const uint8_t* wire, const ravu_p2p_stun_msg* msg, ravu_p2p_stun_attr_hdr** out)
{
    return decode_address(wire, msg, false, out);
}

int decode_xor_address(const uint8_t* wire, const ravu_p2p_stun_msg* msg, ravu_p2p_stun_attr_hdr** out)
{
    return decode_address(wire, msg, true, out);
}

int encode_address(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg* msg,
                   size_t* written)
{
    const auto* attr = as<ravu_p2p_stun_sockaddr_attr>(hdr);
    // The XOR is applied to a local copy, so the stored address stays real and the attribute can
    // be encoded any number of times.
    ravu_p2p_sockaddr a = attr->sockaddr;
    const bool v4 = a.family == AF_INET;
    if (!v4 && a.family != AF_INET6) {
        return RAVU_P2P_EINVAF;
    }
    // 12 bytes for IPv4 (4 header, reserved, family, 2 port, 4 address) and 24 for IPv6; the
    // header length is these minus 4, so 8 or 20.
    const size_t need = v4 ? 12 : 24;
    if (left < need) {
        return RAVU_P2P_ETOOSMALL;
    }
    if (attr->xor_ed != 0) {
        xor_address(&a, msg->tsx_id);
    }
    write_hdr(buf, hdr->type, static_cast<uint16_t>(need - 4));
    buf[4] = 0;
    buf[5] = v4 ? 1 : 2;
    if (v4) {
        memcpy(buf + 6, &a.addr.ipv4.sin_port, 2);
        memcpy(buf + 8, &a.addr.ipv4.sin_addr, 4);
    } else {
        memcpy(buf + 6, &a.addr.ipv6.sin6_port, 2);
        memcpy(buf + 8, &a.addr.ipv6.sin6_addr, 16);
    }
    *written = need;
    return RAVU_P2P_SUCCESS;
}

// --- integers, empty, message integrity -------------------------------------

int check_len(const uint8_t* wire, uint16_t want)
{
    // Fixed-size kinds accept only their exact wire length; a wrong length gives
    // RAVU_P2P_ESTUNINATTRLEN before anything is allocated.
    return ravu_p2p_stun_get16(wire + 2) == want ? RAVU_P2P_SUCCESS : RAVU_P2P_ESTUNINATTRLEN;
}

int decode_uint(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    if (check_len(wire, 4) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_uint_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    // The value is read big-endian right after the header.
    attr->value = ravu_p2p_stun_get32(wire + 4);
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_uint(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                size_t* written)
{
    if (left < 8) {
        return RAVU_P2P_ETOOSMALL;
    }
    write_hdr(buf, hdr->type, 4);
    ravu_p2p_stun_put32(buf + 4, as<ravu_p2p_stun_uint_attr>(hdr)->value);
    *written = 8;
    return RAVU_P2P_SUCCESS;
}

int decode_uint64(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    if (check_len(wire, 8) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_uint64_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    // The high 32 bits come first on the wire.
    attr->value =
        (static_cast<uint64_t>(ravu_p2p_stun_get32(wire + 4)) << 32) | ravu_p2p_stun_get32(wire + 8);
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_uint64(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                  size_t* written)
{
    if (left < 12) {
        return RAVU_P2P_ETOOSMALL;
    }
    const uint64_t v = as<ravu_p2p_stun_uint64_attr>(hdr)->value;
    write_hdr(buf, hdr->type, 8);
    ravu_p2p_stun_put32(buf + 4, static_cast<uint32_t>(v >> 32));
    ravu_p2p_stun_put32(buf + 8, static_cast<uint32_t>(v));
    *written = 12;
    return RAVU_P2P_SUCCESS;
}

int decode_empty(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    if (check_len(wire, 0) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_empty_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_empty(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                 size_t* written)
{
    if (left < 4) {
        return RAVU_P2P_ETOOSMALL;
    }
    write_hdr(buf, hdr->type, 0);
    *written = 4;
    return RAVU_P2P_SUCCESS;
}

int decode_msgint(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    if (check_len(wire, 20) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_msgint_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    // The 20 HMAC bytes are kept as received, without any check here.
    memcpy(attr->hmac, wire + 4, 20);
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_msgint(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                  size_t* written)
{
    if (left < 24) {
        return RAVU_P2P_ETOOSMALL;
    }
    write_hdr(buf, hdr->type, 20);
    memcpy(buf + 4, as<ravu_p2p_stun_msgint_attr>(hdr)->hmac, 20);
    *written = 24;
    return RAVU_P2P_SUCCESS;
}

// --- string ----------------------------------------------------------------

int decode_string(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    // Any length is accepted, 0 included, and exactly the header's length of bytes is copied into
    // an owned buffer.
    auto* attr = alloc_attr<ravu_p2p_stun_string_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    if (uv_buf_clone(&attr->value, wire + 4, attr->hdr.length) != 0) {
        free(attr);
        return RAVU_P2P_ENOMEM;
    }
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_string(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg* msg,
                  size_t* written)
{
    const auto* attr = as<ravu_p2p_stun_string_attr>(hdr);
    const size_t len = attr->value.len;
    // need is the full padded size written and advanced over. A value above 0xFFFF - 3 would not
    // fit its padded length into 16 bits; both that and a short buffer give RAVU_P2P_ETOOSMALL.
    const size_t need = ravu_p2p_stun_attr_wire_size(len);
    if (len > 0xFFFF - 3 || left < need) {
        return RAVU_P2P_ETOOSMALL;
    }
    // Old-style messages and SOFTWARE carry the padded length.
    const bool padded_len = msg->magic != RAVU_P2P_STUN_MAGIC || hdr->type == RAVU_P2P_STUN_ATTR_SOFTWARE;
    // Other messages carry the real length, so the padding bytes after the value are not counted
    // in the header.
    write_hdr(buf, hdr->type, static_cast<uint16_t>(padded_len ? need - 4 : len));
    if (len != 0) {
        memcpy(buf + 4, attr->value.base, len);
    }
    memset(buf + 4 + len, padding_char, need - 4 - len);
    *written = need;
    return RAVU_P2P_SUCCESS;
}

ravu_p2p_stun_attr_hdr* clone_string(const ravu_p2p_stun_attr_hdr* hdr)
{
    // Deep copy: the header is copied and the value gets its own buffer, so freeing either record
    // leaves the other intact.
    const auto* attr = as<ravu_p2p_stun_string_attr>(hdr);
    auto* copy = alloc_attr<ravu_p2p_stun_string_attr>(nullptr);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->hdr = attr->hdr;
    if (uv_buf_clone(&copy->value, attr->value.base, attr->value.len) != 0) {
        free(copy);
        return nullptr;
    }
    return as_hdr(copy);
}

void free_string(ravu_p2p_stun_attr_hdr* hdr)
{
    auto* attr = reinterpret_cast<ravu_p2p_stun_string_attr*>(hdr);
    // The value buffer is released before the record that holds it.
    uv_buf_release(attr->value.base, attr->value.len);
    free(attr);
}

// --- error code ------------------------------------------------------------

int decode_errcode(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    const uint16_t len = ravu_p2p_stun_get16(wire + 2);
    if (len < 4) {
        return RAVU_P2P_ESTUNINATTRLEN;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_errcode_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    // The code is class times 100 plus number, so class byte 4 and number byte 20 give 420. The
    // reason is the len - 4 bytes after them, without padding.
    attr->code = wire[6] * 100u + wire[7];
    if (uv_buf_clone(&attr->reason, wire + 8, len - 4u) != 0) {
        free(attr);
        return RAVU_P2P_ENOMEM;
    }
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_errcode(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                   size_t* written)
{
    const auto* attr = as<ravu_p2p_stun_errcode_attr>(hdr);
    const size_t reason_len = attr->reason.len;
    // The padded size is what the position advances by, so that is what must fit.
    const size_t need = ravu_p2p_stun_attr_wire_size(reason_len + 4);
    if (reason_len > 0xFFFF - 7 || left < need) {
        return RAVU_P2P_ETOOSMALL;
    }
    // The header length counts the reason plus the 4 code bytes but not the padding, which here is
    // always zero.
    write_hdr(buf, hdr->type, static_cast<uint16_t>(reason_len + 4));
    buf[4] = 0;
    buf[5] = 0;
    // The code is split back: 420 gives class 4 and number 20.
    buf[6] = static_cast<uint8_t>(attr->code / 100);
    buf[7] = static_cast<uint8_t>(attr->code % 100);
    if (reason_len != 0) {
        memcpy(buf + 8, attr->reason.base, reason_len);
    }
    memset(buf + 8 + reason_len, 0, need - 8 - reason_len);
    *written = need;
    return RAVU_P2P_SUCCESS;
}

ravu_p2p_stun_attr_hdr* clone_errcode(const ravu_p2p_stun_attr_hdr* hdr)
{
    // Deep copy as for strings; the reason gets its own buffer.
    const auto* attr = as<ravu_p2p_stun_errcode_attr>(hdr);
    auto* copy = alloc_attr<ravu_p2p_stun_errcode_attr>(nullptr);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->hdr = attr->hdr;
    copy->code = attr->code;
    if (uv_buf_clone(&copy->reason, attr->reason.base, attr->reason.len) != 0) {
        free(copy);
        return nullptr;
    }
    return as_hdr(copy);
}

void free_errcode(ravu_p2p_stun_attr_hdr* hdr)
{
    auto* attr = reinterpret_cast<ravu_p2p_stun_errcode_attr*>(hdr);
    uv_buf_release(attr->reason.base, attr->reason.len);
    free(attr);
}

// --- unknown-attributes ------------------------------------------------------

int decode_unknown(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    // An odd length drops its last byte, so length 7 gives 3 types. More than
    // RAVU_P2P_STUN_MAX_UNKNOWN is refused, while exactly that many is accepted here.
    const uint16_t count = ravu_p2p_stun_get16(wire + 2) / 2;
    if (count > RAVU_P2P_STUN_MAX_UNKNOWN) {
        return RAVU_P2P_ETOOMANY;
    }
    auto* attr = alloc_attr<ravu_p2p_stun_unknown_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->count = count;
    for (uint16_t i = 0; i < count; ++i) {
        attr->types[i] = ravu_p2p_stun_get16(wire + 4 + 2 * i);
    }
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_unknown(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                   size_t* written)
{
    const auto* attr = as<ravu_p2p_stun_unknown_attr>(hdr);
    // The count is capped at RAVU_P2P_STUN_MAX_UNKNOWN, so at most that many types are written.
    // For 3 types the value is 6 bytes and the rest of need is zero padding.
    const size_t count = attr->count > RAVU_P2P_STUN_MAX_UNKNOWN ? RAVU_P2P_STUN_MAX_UNKNOWN : attr->count;
    const size_t need = ravu_p2p_stun_attr_wire_size(count * 2);
    if (left < need) {
        return RAVU_P2P_ETOOSMALL;
    }
    write_hdr(buf, hdr->type, static_cast<uint16_t>(count * 2));
    for (size_t i = 0; i < count; ++i) {
        ravu_p2p_stun_put16(buf + 4 + 2 * i, attr->types[i]);
    }
    memset(buf + 4 + count * 2, 0, need - 4 - count * 2);
    *written = need;
    return RAVU_P2P_SUCCESS;
}

// --- binary ----------------------------------------------------------------

int decode_binary(const uint8_t* wire, const ravu_p2p_stun_msg*, ravu_p2p_stun_attr_hdr** out)
{
    auto* attr = alloc_attr<ravu_p2p_stun_binary_attr>(wire);
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->marker = RAVU_P2P_STUN_MAGIC; // a received value may be sent on as it came
    // The data is copied, so the record does not point into the received buffer.
    attr->data_len = attr->hdr.length;
    if (attr->data_len != 0) {
        attr->data = static_cast<uint8_t*>(ravu_p2p_pool_malloc(attr->data_len));
        if (attr->data == nullptr) {
            free(attr);
            return RAVU_P2P_ENOMEM;
        }
        memcpy(attr->data, wire + 4, attr->data_len);
    }
    *out = as_hdr(attr);
    return RAVU_P2P_SUCCESS;
}

int encode_binary(const ravu_p2p_stun_attr_hdr* hdr, uint8_t* buf, size_t left, const ravu_p2p_stun_msg*,
                  size_t* written)
{
    const auto* attr = as<ravu_p2p_stun_binary_attr>(hdr);
    const size_t need = ravu_p2p_stun_attr_wire_size(attr->data_len);
    if (left < need) {
        return RAVU_P2P_ETOOSMALL;
    }
    // The header length is data_len without padding; need also covers the zero padding written
    // after the data.
    write_hdr(buf, hdr->type, attr->data_len);
    if (attr->data_len != 0) {
        memcpy(buf + 4, attr->data, attr->data_len);
    }
    memset(buf + 4 + attr->data_len, 0, need - 4 - attr->data_len);
    *written = need;
    return RAVU_P2P_SUCCESS;
}

ravu_p2p_stun_attr_hdr* clone_binary(const ravu_p2p_stun_attr_hdr* hdr)
{
    const auto* attr = as<ravu_p2p_stun_binary_attr>(hdr);
    auto* copy = alloc_attr<ravu_p2p_stun_binary_attr>(nullptr);
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = *attr;
    // Cleared so that with data_len 0 the copy does not share the source's pointer; otherwise it
    // gets its own buffer below.
    copy->data = nullptr;
    if (attr->data_len != 0) {
        copy->data = static_cast<uint8_t*>(ravu_p2p_pool_malloc(attr->data_len));
        if (copy->data == nullptr) {
            free(copy);
            return nullptr;
        }
        memcpy(copy->data, attr->data, attr->data_len);
    }
    return as_hdr(copy);
}

void free_binary(ravu_p2p_stun_attr_hdr* hdr)
{
    auto* attr = reinterpret_cast<ravu_p2p_stun_binary_attr*>(hdr);
    // The data buffer is freed before the record that points to it.
    free(attr->data);
    free(attr);
}

// --- tables ----------------------------------------------------------------

struct KnownAttr {
    uint16_t type;
    const char* name;
    kind k;
    // xored chooses the XOR decoder for address kinds and is ignored for the others.
    bool xored;
};

// Each row gives type, display name, kind and XOR flag; desc_for turns a row into its codec
// descriptor, and build_table places it by type.
constexpr KnownAttr known_attrs[] = {
    {RAVU_P2P_STUN_ATTR_MAPPED_ADDR, "MAPPED-ADDRESS", kind::address, false},
    {RAVU_P2P_STUN_ATTR_RESPONSE_ADDR, "RESPONSE-ADDRESS", kind::address, false},
    {RAVU_P2P_STUN_ATTR_CHANGE_REQUEST, "CHANGE-REQUEST", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_SOURCE_ADDR, "SOURCE-ADDRESS", kind::address, false},
    {RAVU_P2P_STUN_ATTR_CHANGED_ADDR, "CHANGED-ADDRESS", kind::address, false},
    {RAVU_P2P_STUN_ATTR_USERNAME, "USERNAME", kind::string, false},
    {RAVU_P2P_STUN_ATTR_PASSWORD, "PASSWORD", kind::string, false},
    {RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY, "MESSAGE-INTEGRITY", kind::msgint, false},
    {RAVU_P2P_STUN_ATTR_ERROR_CODE, "ERROR-CODE", kind::errcode, false},
    {RAVU_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, "UNKNOWN-ATTRIBUTES", kind::unknown, false},
    {RAVU_P2P_STUN_ATTR_REFLECTED_FROM, "REFLECTED-FROM", kind::address, false},
    {RAVU_P2P_STUN_ATTR_CHANNEL_NUMBER, "CHANNEL-NUMBER", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_LIFETIME, "LIFETIME", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_MAGIC_COOKIE, "MAGIC-COOKIE", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_BANDWIDTH, "BANDWIDTH", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, "XOR-PEER-ADDRESS", kind::address, true},
    {RAVU_P2P_STUN_ATTR_DATA, "DATA", kind::binary, false},
    {RAVU_P2P_STUN_ATTR_REALM, "REALM", kind::string, false},
    {RAVU_P2P_STUN_ATTR_NONCE, "NONCE", kind::string, false},
    {RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR, "XOR-RELAYED-ADDRESS", kind::address, true},
    {RAVU_P2P_STUN_ATTR_REQ_ADDR_TYPE, "REQUESTED-ADDRESS-FAMILY", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_EVEN_PORT, "EVEN-PORT", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_REQ_TRANSPORT, "REQUESTED-TRANSPORT", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_DONT_FRAGMENT, "DONT-FRAGMENT", kind::empty, false},
    {RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, "XOR-MAPPED-ADDRESS", kind::address, true},
    {RAVU_P2P_STUN_ATTR_TIMER_VAL, "TIMER-VAL", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_RESERVATION_TOKEN, "RESERVATION-TOKEN", kind::uint64, false},
    {RAVU_P2P_STUN_ATTR_XOR_REFLECTED_FROM, "XOR-REFLECTED-FROM", kind::address, true},
    {RAVU_P2P_STUN_ATTR_PRIORITY, "PRIORITY", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_USE_CANDIDATE, "USE-CANDIDATE", kind::empty, false},
    {RAVU_P2P_STUN_ATTR_ICMP, "ICMP", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_SOFTWARE, "SOFTWARE", kind::string, false},
    {RAVU_P2P_STUN_ATTR_ALTERNATE_SERVER, "ALTERNATE-SERVER", kind::address, false},
    {RAVU_P2P_STUN_ATTR_REFRESH_INTERVAL, "REFRESH-INTERVAL", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_FINGERPRINT, "FINGERPRINT", kind::uint32, false},
    {RAVU_P2P_STUN_ATTR_ICE_CONTROLLED, "ICE-CONTROLLED", kind::uint64, false},
    {RAVU_P2P_STUN_ATTR_ICE_CONTROLLING, "ICE-CONTROLLING", kind::uint64, false},
};
// Adding or removing a row must update this count, which guards the table against an accidental
// edit.
static_assert(sizeof(known_attrs) / sizeof(known_attrs[0]) == 37, "37 known attribute types");

constexpr ravu_p2p_stun_attr_desc desc_for(const KnownAttr& a)
{
    // Fixed-size kinds clone by byte copy and have no free function, so destroy releases them with
    // one free. String, binary and error-code kinds own a buffer and get their own clone and free.
    // kind::none gives an all-null row.
    switch (a.k) {
    case kind::address:
        return {a.name,
                a.k,
                a.xored ? decode_xor_address : decode_plain_address,
                encode_address,
                clone_plain<ravu_p2p_stun_sockaddr_attr>,
                nullptr};
    case kind::uint32:
        return {a.name, a.k, decode_uint, encode_uint, clone_plain<ravu_p2p_stun_uint_attr>, nullptr};
    case kind::uint64:
        return {a.name, a.k, decode_uint64, encode_uint64, clone_plain<ravu_p2p_stun_uint64_attr>, nullptr};
    case kind::string:
        return {a.name, a.k, decode_string, encode_string, clone_string, free_string};
    case kind::binary:
        return {a.name, a.k, decode_binary, encode_binary, clone_binary, free_binary};
    case kind::empty:
        return {a.name, a.k, decode_empty, encode_empty, clone_plain<ravu_p2p_stun_empty_attr>, nullptr};
    case kind::msgint:
        return {a.name, a.k, decode_msgint, encode_msgint, clone_plain<ravu_p2p_stun_msgint_attr>, nullptr};
    case kind::errcode:
        return {a.name, a.k, decode_errcode, encode_errcode, clone_errcode, free_errcode};
    case kind::unknown:
        return {a.name, a.k, decode_unknown, encode_unknown, clone_plain<ravu_p2p_stun_unknown_attr>,
                nullptr};
    case kind::none:
        break;
    }
    return {};
}

template <size_t N> constexpr std::array<ravu_p2p_stun_attr_desc, N> build_table(uint16_t first)
{
    // Rows start value-initialised with a null decoder, and only listed types inside [first, first
    // + N) are filled. With first 0 and N 50 the table covers types 0 to 49, and a listed type
    // outside the range is left out of that table.
    std::array<ravu_p2p_stun_attr_desc, N> table{};
    for (const KnownAttr& a : known_attrs) {
        if (a.type >= first && a.type < first + N) {
            table[a.type - first] = desc_for(a);
        }
    }
    return table;
}

// Both tables are built at compile time; a type inside either range without a listed row keeps a
// null decoder.
constexpr auto mandatory_attr_desc = build_table<50>(0x0000);
constexpr auto extended_attr_desc = build_table<10>(RAVU_P2P_STUN_ATTR_START_EXTENDED_ATTR);

// Compile-time checks that the end-of-mandatory marker has no decoder and that USE-CANDIDATE was
// placed as the empty kind.
static_assert(mandatory_attr_desc[RAVU_P2P_STUN_ATTR_END_MANDATORY_ATTR].decode_attr == nullptr,
              "the end-of-mandatory row has no decoder");
static_assert(mandatory_attr_desc[RAVU_P2P_STUN_ATTR_USE_CANDIDATE].decode_attr == decode_empty,
              "USE-CANDIDATE is the empty kind");

// Shared descriptor for types with no row, used when such records are cloned or destroyed.
constexpr ravu_p2p_stun_attr_desc binary_desc = {"DATA",        kind::binary, decode_binary,
                                                 encode_binary, clone_binary, free_binary};

} // namespace

const ravu_p2p_stun_attr_desc* find_attr_desc(uint16_t type)
{
    const ravu_p2p_stun_attr_desc* desc = nullptr;
    // Types up to ICMP index the 50-row mandatory table directly, so RAVU_P2P_STUN_ATTR_ICMP must
    // stay below 50. The extended range is half-open, and any other type has no descriptor.
    if (type <= RAVU_P2P_STUN_ATTR_ICMP) {
        desc = &mandatory_attr_desc[type];
    } else if (type >= RAVU_P2P_STUN_ATTR_START_EXTENDED_ATTR &&
               type < RAVU_P2P_STUN_ATTR_END_EXTENDED_ATTR) {
        desc = &extended_attr_desc[type - RAVU_P2P_STUN_ATTR_START_EXTENDED_ATTR];
    }
    // A row without a decoder counts as absent, so callers see unlisted types the same as types
    // outside both ranges.
    return desc != nullptr && desc->decode_attr != nullptr ? desc : nullptr;
}

const ravu_p2p_stun_attr_desc* ravu_p2p_stun_binary_desc()
{
    return &binary_desc;
}

int stun_set_padding_char(int character)
{
    const int previous = padding_char;
    // Only the low byte is kept, so 0x141 becomes 0x41. The previous value is returned so a caller
    // can restore it, and the setting applies to every later string encode.
    padding_char = character & 0xFF;
    return previous;
}
