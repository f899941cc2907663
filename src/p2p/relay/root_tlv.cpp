/*
 * Builds and parses root-TLV frames. Each frame is a 4-byte big-endian header of type and body
 * length, followed by attributes, each with a 4-byte type and length header and a value padded to
 * a multiple of 4. A record collects attributes as pointers to their values, which are not copied,
 * so the values, or the decoded buffer, must outlive the record. The signed encoding appends a
 * signature attribute holding an HMAC of every byte before the digest, and the signed decode
 * refuses frames whose signature is missing or does not match; the kcp variants carry no
 * signature.
 */
#include "p2p/relay/root_tlv.h"

#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace
{

// Gives the bytes needed to reach a multiple of 4: length 5 gives 3, and length 8 gives 0.
uint16_t pad_of(uint32_t length)
{
    return static_cast<uint16_t>((4 - length % 4) % 4);
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each attribute counts its header, value and padding, so a 5-byte value counts 4 + 5 + 3 = 12.
uint32_t attrs_size(const root_tlv_t* tlv)
{
    uint32_t total = 0;
    for (int i = 0; i < tlv->attr_count; ++i) {
        total += 4u + tlv->attrs[i].length + tlv->attrs[i].padding;
    }
    return total;
}

// Header type and attributes; the two length bytes are left for the caller.
void fill_root_tlv(const root_tlv_t* tlv, uint8_t* buffer, uint32_t* position)
{
    put16(buffer + *position, tlv->type);
    *position += ROOT_TLV_HEADER_SIZE;
    for (int i = 0; i < tlv->attr_count; ++i) {
        const root_tlv_attr_t& a = tlv->attrs[i];
        uint8_t* p = buffer + *position;
        put16(p, a.type);
        put16(p + 2, a.length);
        // U16 and U32 values are read from host memory and written big-endian; any other kind is
        // copied as raw bytes.
        if (a.kind == ROOT_TLV_VALUE_U16) {
            uint16_t v = 0;
            memcpy(&v, a.value, sizeof(v));
            put16(p + 4, v);
        } else if (a.kind == ROOT_TLV_VALUE_U32) {
            uint32_t v = 0;
            memcpy(&v, a.value, sizeof(v));
            put16(p + 4, static_cast<uint16_t>(v >> 16));
            put16(p + 6, static_cast<uint16_t>(v));
        } else if (a.length > 0) {
            memcpy(p + 4, a.value, a.length);
        }
        *position += 4u + a.length + a.padding;
    }
}

// Appends the attributes of buffer[4, size) to the record, stopping before a
// signature attribute (its offset goes to sig_at, else size). Refuses an
// attribute reaching past size or one more than the table holds.
int walk_attrs(root_tlv_t* tlv, const uint8_t* buffer, uint32_t size, bool stop_at_sig, uint32_t* sig_at)
{
    uint32_t off = ROOT_TLV_HEADER_SIZE;
    *sig_at = size;
    while (off < size) {
        if (size - off < 4) {
            ravu_p2p_log_error("root TLV attribute header past the frame\n");
            return -1;
        }
        const uint16_t type = get16(buffer + off);
        const uint16_t length = get16(buffer + off + 2);
        // The signature attribute is not stored, so a signed decode leaves only the signed
        // attributes in the table.
        if (stop_at_sig && type == ROOT_TLV_ATTR_SIGNATURE) {
            *sig_at = off;
            return 0;
        }
        const uint32_t whole = 4u + length + pad_of(length);
        // The last attribute may arrive without its padding.
        if (4u + length > size - off) {
            ravu_p2p_log_error("root TLV attribute %u of %u bytes past the frame\n", type, length);
            return -1;
        }
        if (tlv->attr_count >= ROOT_TLV_MAX_ATTRS) {
            ravu_p2p_log_error("root TLV with more than %d attributes\n", ROOT_TLV_MAX_ATTRS);
            return -1;
        }
        root_tlv_attr_t& a = tlv->attrs[tlv->attr_count++];
        a.type = type;
        a.length = length;
        a.value = buffer + off + 4;
        // Decoded values keep kind 0, so they stay raw bytes in network order.
        a.kind = 0;
        a.padding = pad_of(length);
        // A last attribute whose padding would run past the frame ends the walk. For example, with
        // size 13 and an attribute at offset 4 of length 5, the check 9 <= 9 passes, then its 12
        // whole bytes exceed 9, so off becomes 13.
        off = whole > size - off ? size : off + whole;
    }
    return 0;
}

// ORs the XOR of every byte pair, so the time taken does not depend on where the first difference
// lies.
int constant_time_differs(const uint8_t* a, const uint8_t* b, size_t n)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff != 0;
}

} // namespace

// The record is zero-allocated, so attr_count and length start at 0. md_ctx, md_info and key are
// kept as pointers, not copied.
root_tlv_t* root_tlv_create(uint16_t type, mbedtls_md_context_t* md_ctx, const mbedtls_md_info_t* md_info,
                            const uint8_t* key, uint32_t key_len)
{
    auto* tlv = static_cast<root_tlv_t*>(ravu_p2p_pool_zmalloc(sizeof(root_tlv_t)));
    if (tlv == nullptr) {
        ravu_p2p_log_error("zmalloc root_tlv_t failed\n");
        return nullptr;
    }
    tlv->type = type;
    tlv->md_ctx = md_ctx;
    tlv->md_info = md_info;
    tlv->key = key;
    tlv->key_len = key_len;
    return tlv;
}

void root_tlv_destroy(root_tlv_t* tlv)
{
    free(tlv);
}

// Stores the value pointer, not the bytes. Returns -1 for a null record or a full table.
int root_tlv_add_attr(root_tlv_t* tlv, uint16_t type, uint16_t length, const void* value, uint32_t kind)
{
    if (tlv == nullptr || tlv->attr_count >= ROOT_TLV_MAX_ATTRS) {
        return -1;
    }
    root_tlv_attr_t& a = tlv->attrs[tlv->attr_count++];
    a.type = type;
    a.length = length;
    a.value = value;
    a.kind = kind;
    a.padding = pad_of(length);
    return 0;
}

// md_ctx must have been set up for HMAC with mbedtls_md_setup. digest receives mbedtls_md_get_size
// bytes.
int calculate_sig(root_tlv_t* tlv, const uint8_t* data, uint32_t size, uint8_t* digest)
{
    int ret = mbedtls_md_hmac_starts(tlv->md_ctx, tlv->key, tlv->key_len);
    if (ret != 0) {
        ravu_p2p_log_error("sign hmac start failed: %d\n", ret);
        return -1;
    }
    ret = mbedtls_md_hmac_update(tlv->md_ctx, data, size);
    if (ret != 0) {
        ravu_p2p_log_error("sign hmac update failed: %d\n", ret);
        return -1;
    }
    ret = mbedtls_md_hmac_finish(tlv->md_ctx, digest);
    if (ret != 0) {
        ravu_p2p_log_error("sign hmac finish failed: %d\n", ret);
        return -1;
    }
    return 0;
}

int root_tlv_encode(root_tlv_t* tlv, uint8_t* buffer, uint32_t capacity, uint32_t* position)
{
    if (tlv == nullptr || buffer == nullptr || position == nullptr || tlv->md_info == nullptr) {
        return -1;
    }
    const uint32_t digest_size = mbedtls_md_get_size(tlv->md_info);
    // For one 5-byte attribute and a 32-byte digest, the body is 12 + 4 + 32 + 0 = 48, so 52 bytes
    // of frame must fit in capacity after *position.
    const uint32_t body = attrs_size(tlv) + 4u + digest_size + pad_of(digest_size);
    if (body > 0xFFFF || *position + ROOT_TLV_HEADER_SIZE + body > capacity) {
        ravu_p2p_log_error("root TLV of %u bytes does not fit\n", body);
        return -1;
    }
    // The body is added to the record's current length, which is 0 after root_tlv_create.
    tlv->length = static_cast<uint16_t>(tlv->length + body);
    fill_root_tlv(tlv, buffer, position);
    put16(buffer + *position, ROOT_TLV_ATTR_SIGNATURE);
    put16(buffer + *position + 2, static_cast<uint16_t>(digest_size));
    *position += 4;
    // The header length is written before signing, so the HMAC covers the final header, every
    // attribute and the signature attribute's own 4-byte header. The digest then goes in place
    // right after.
    put16(buffer + 2, tlv->length);
    if (calculate_sig(tlv, buffer, *position, buffer + *position) != 0) {
        ravu_p2p_log_error("calculate sig failed\n");
        return -1;
    }
    *position += digest_size + pad_of(digest_size);
    return 0;
}

int root_tlv_encode_kcp(root_tlv_t* tlv, uint8_t* buffer, uint32_t capacity, uint32_t* position)
{
    if (tlv == nullptr || buffer == nullptr || position == nullptr) {
        return -1;
    }
    const uint32_t body = attrs_size(tlv);
    if (body > 0xFFFF || *position + ROOT_TLV_HEADER_SIZE + body > capacity) {
        ravu_p2p_log_error("root TLV of %u bytes does not fit\n", body);
        return -1;
    }
    tlv->length = static_cast<uint16_t>(tlv->length + body);
    fill_root_tlv(tlv, buffer, position);
    put16(buffer + 2, tlv->length);
    return 0;
}

// Writes a header-only frame with length 0. No capacity is checked, so 4 bytes must be free at
// *position.
int root_tlv_encode_tl(uint16_t type, uint8_t* buffer, uint32_t* position)
{
    put16(buffer + *position, type);
    put16(buffer + *position + 2, 0);
    *position += ROOT_TLV_HEADER_SIZE;
    return 0;
}

// The size is unused, so the caller must make sure 4 bytes are readable.
int root_tlv_decode_tl(const uint8_t* buffer, uint32_t, uint16_t* type, uint16_t* length)
{
    *type = get16(buffer);
    *length = get16(buffer + 2);
    return 0;
}

int root_tlv_decode(root_tlv_t* tlv, const uint8_t* buffer, uint32_t size)
{
    if (tlv == nullptr || buffer == nullptr || size < ROOT_TLV_HEADER_SIZE) {
        ravu_p2p_log_error("not enough for root TL (4 bytes)\n");
        return -1;
    }
    root_tlv_decode_tl(buffer, size, &tlv->type, &tlv->length);
    // A bare 4-byte header has no attributes and is accepted without a signature check.
    if (size == ROOT_TLV_HEADER_SIZE) {
        return 0;
    }
    uint32_t sig_at = size;
    if (walk_attrs(tlv, buffer, size, true, &sig_at) != 0) {
        return -1;
    }
    // An unsigned frame would let anyone speak for the server.
    if (sig_at == size) {
        ravu_p2p_log_error("root TLV without signature\n");
        return -1;
    }
    const uint32_t digest_size = tlv->md_info != nullptr ? mbedtls_md_get_size(tlv->md_info) : 0;
    const uint16_t sig_len = get16(buffer + sig_at + 2);
    // The signature length must equal the digest size, and the digest must lie inside the frame.
    // The HMAC is taken over everything up to the signature value, which is sig_at + 4 bytes.
    if (digest_size == 0 || sig_len != digest_size || size - sig_at - 4 < digest_size) {
        ravu_p2p_log_error("root TLV signature of %u bytes refused\n", sig_len);
        ravu_p2p_log_error("verify sig failed\n");
        return -1;
    }
    std::array<uint8_t, MBEDTLS_MD_MAX_SIZE> digest{};
    if (calculate_sig(tlv, buffer, sig_at + 4, digest.data()) != 0) {
        ravu_p2p_log_error("calculate sig failed\n");
        ravu_p2p_log_error("verify sig failed\n");
        return -1;
    }
    if (constant_time_differs(digest.data(), buffer + sig_at + 4, digest_size) != 0) {
        ravu_p2p_log_error("sig not match\n");
        ravu_p2p_log_error("verify sig failed\n");
        return -1;
    }
    return 0;
}

// Parses without any signature check; a signature attribute, if present, is stored like any other.
int root_tlv_decode_kcp(root_tlv_t* tlv, const uint8_t* buffer, uint32_t size)
{
    if (tlv == nullptr || buffer == nullptr || size < ROOT_TLV_HEADER_SIZE) {
        ravu_p2p_log_error("not enough for root TL (4 bytes)\n");
        return -1;
    }
    root_tlv_decode_tl(buffer, size, &tlv->type, &tlv->length);
    uint32_t unused = 0;
    return walk_attrs(tlv, buffer, size, false, &unused);
}
