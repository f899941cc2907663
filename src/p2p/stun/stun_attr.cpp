// Attribute constructors, their add-to-message twins, clone and release.
#include "p2p/p2p_errno.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/pool/uv_buf.h"
#include "p2p/stun/stun_attr_desc.h"
#include "p2p/stun/stun_msg.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Zero-filled pool memory, so every field a constructor does not set starts as 0, null or an empty
// buffer.
template <class T> T* zalloc()
{
    return static_cast<T*>(ravu_p2p_pool_zmalloc(sizeof(T)));
}

// The cast relies on each attribute record starting with its header, which is the form the message
// table stores.
template <class T> ravu_p2p_stun_attr_hdr* hdr_of(T* attr)
{
    return reinterpret_cast<ravu_p2p_stun_attr_hdr*>(attr);
}

// Creates with make, then appends; the attribute is released when it cannot be added.
template <class T, class Make> int create_and_add(ravu_p2p_stun_msg* msg, Make make)
{
    // Both checks run before make, so no attribute is built only to be dropped. A failing make has
    // already released whatever it allocated, so rc is passed on as it is.
    if (msg == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    if (msg->attr_count >= RAVU_P2P_STUN_MAX_ATTR) {
        return RAVU_P2P_ETOOMANY;
    }
    T* attr = nullptr;
    const int rc = make(&attr);
    if (rc != RAVU_P2P_SUCCESS) {
        return rc;
    }
    return ravu_p2p_stun_msg_add_attr(msg, hdr_of(attr));
}

} // namespace

// Lookup goes by type through the descriptor tables. A type with no row is cloned as binary only
// when its marker holds the magic, which both the binary constructor and the binary decoder set;
// otherwise nothing is returned.
ravu_p2p_stun_attr_hdr* ravu_p2p_stun_attr_clone(const ravu_p2p_stun_attr_hdr* attr)
{
    if (attr == nullptr) {
        return nullptr;
    }
    const ravu_p2p_stun_attr_desc* desc = find_attr_desc(attr->type);
    if (desc == nullptr) {
        const auto* bin = reinterpret_cast<const ravu_p2p_stun_binary_attr*>(attr);
        if (bin->marker != RAVU_P2P_STUN_MAGIC) {
            return nullptr;
        }
        desc = ravu_p2p_stun_binary_desc();
    }
    return desc->clone_attr(attr);
}

// Null is ignored. A type with no row is always released as binary, and kinds without a free
// function (fixed-size records owning no buffer) are released with a single free.
void ravu_p2p_stun_attr_destroy(ravu_p2p_stun_attr_hdr* attr)
{
    if (attr == nullptr) {
        return;
    }
    const ravu_p2p_stun_attr_desc* desc = find_attr_desc(attr->type);
    if (desc == nullptr) {
        desc = ravu_p2p_stun_binary_desc();
    }
    if (desc->free_attr != nullptr) {
        desc->free_attr(attr);
    } else {
        free(attr);
    }
}

// Ownership passes to the message on every call with a non-null attribute. On a full table the
// attribute is destroyed here, so the caller must not touch it after the call whatever the result.
int ravu_p2p_stun_msg_add_attr(ravu_p2p_stun_msg* msg, ravu_p2p_stun_attr_hdr* attr)
{
    if (msg == nullptr || attr == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    if (msg->attr_count >= RAVU_P2P_STUN_MAX_ATTR) {
        ravu_p2p_stun_attr_destroy(attr);
        return RAVU_P2P_ETOOMANY;
    }
    msg->attr[msg->attr_count++] = attr;
    return RAVU_P2P_SUCCESS;
}

// In this copying variant the caller keeps its attribute. The table is checked before cloning to
// avoid a needless copy, and a failed clone, whether from memory or from an unrecognised type, is
// reported as RAVU_P2P_ENOMEM.
int ravu_p2p_stun_msg_add_attr2(ravu_p2p_stun_msg* msg, const ravu_p2p_stun_attr_hdr* attr)
{
    if (msg == nullptr || attr == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    if (msg->attr_count >= RAVU_P2P_STUN_MAX_ATTR) {
        return RAVU_P2P_ETOOMANY;
    }
    ravu_p2p_stun_attr_hdr* copy = ravu_p2p_stun_attr_clone(attr);
    if (copy == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    return ravu_p2p_stun_msg_add_attr(msg, copy);
}

int ravu_p2p_stun_sockaddr_attr_create(uint16_t type, int xor_ed, const ravu_p2p_sockaddr* address,
                                       ravu_p2p_stun_sockaddr_attr** out)
{
    if (out == nullptr || address == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_sockaddr_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = type;
    // Value length on the wire is 4 bytes of reserved, family and port, plus 4 address bytes for
    // IPv4 (8) or 16 for any other family (20). The address is stored without the XOR; xor_ed only
    // tells the encoder to apply it.
    attr->hdr.length = address->family == AF_INET ? 8 : 20;
    attr->xor_ed = xor_ed != 0 ? 1 : 0;
    sockaddr_cp(&attr->sockaddr, address);
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_string_attr_create(uint16_t type, const uv_buf_t* value, ravu_p2p_stun_string_attr** out)
{
    if (out == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_string_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = type;
    // A null, empty or baseless value leaves a length-0 attribute with no buffer.
    if (value != nullptr && value->len != 0 && value->base != nullptr) {
        // The limit keeps the value, padded to a multiple of 4, inside 16 bits: 65532 is the
        // largest length that pads to at most 0xFFFF, while 65533 would pad to 65536. Too long
        // gives RAVU_P2P_EINVAL; a failed copy gives RAVU_P2P_ENOMEM.
        if (value->len > 0xFFFF - 3 || uv_buf_clone(&attr->value, value->base, value->len) != 0) {
            free(attr);
            return value->len > 0xFFFF - 3 ? RAVU_P2P_EINVAL : RAVU_P2P_ENOMEM;
        }
        attr->hdr.length = static_cast<uint16_t>(value->len);
    }
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_uint_attr_create(uint16_t type, uint32_t value, ravu_p2p_stun_uint_attr** out)
{
    if (out == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_uint_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = type;
    attr->hdr.length = 4;
    attr->value = value;
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_uint64_attr_create(uint16_t type, const uint64_t* value, ravu_p2p_stun_uint64_attr** out)
{
    if (out == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_uint64_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = type;
    attr->hdr.length = 8;
    // A null value gives 0.
    attr->value = value != nullptr ? *value : 0;
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_msgint_attr_create(ravu_p2p_stun_msgint_attr** out)
{
    if (out == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_msgint_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY;
    // The 20-byte HMAC is left zero by the zeroed allocation.
    attr->hdr.length = 20;
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_errcode_attr_create(uint32_t code, const uv_buf_t* reason, ravu_p2p_stun_errcode_attr** out)
{
    if (out == nullptr || code == 0) {
        return RAVU_P2P_EINVAL;
    }
    std::array<char, 32> unknown{};
    uv_buf_t text = uv_buf_init(nullptr, 0);
    // Reason text is chosen in order: the caller's reason when its base is set (even with length
    // 0), then the standard text for the code, then "Unknown error N" formatted into the local
    // array, which the clone below copies before the function returns.
    if (reason != nullptr && reason->base != nullptr) {
        text = *reason;
    } else if (const char* known = stun_get_err_reason(code); known != nullptr) {
        text = uv_buf_init(const_cast<char*>(known), static_cast<unsigned>(strlen(known)));
    } else {
        const int n = snprintf(unknown.data(), unknown.size(), "Unknown error %d", static_cast<int>(code));
        text = uv_buf_init(unknown.data(), static_cast<unsigned>(n));
    }
    // The value is the reason plus 4 bytes (two reserved, class, number). 0xFFFF - 7 is the
    // longest reason whose value still pads to at most 0xFFFF: 65528 + 4 = 65532.
    if (text.len > 0xFFFF - 7) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_errcode_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = RAVU_P2P_STUN_ATTR_ERROR_CODE;
    attr->hdr.length = static_cast<uint16_t>(text.len + 4);
    attr->code = code;
    if (uv_buf_clone(&attr->reason, text.base, text.len) != 0) {
        free(attr);
        return RAVU_P2P_ENOMEM;
    }
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_unknown_attr_create(uint16_t count, const uint16_t* types, ravu_p2p_stun_unknown_attr** out)
{
    // count must stay strictly below RAVU_P2P_STUN_MAX_UNKNOWN, and types may be null only when
    // count is 0.
    if (out == nullptr || count >= RAVU_P2P_STUN_MAX_UNKNOWN || (count != 0 && types == nullptr)) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_unknown_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = RAVU_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES;
    // Two bytes per type, so 3 types give length 6; padding is added only when the attribute is
    // encoded.
    attr->hdr.length = static_cast<uint16_t>(count * 2);
    attr->count = count;
    for (uint16_t i = 0; i < count; ++i) {
        attr->types[i] = types[i];
    }
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_binary_attr_create(uint16_t type, const uint8_t* data, uint16_t len,
                                     ravu_p2p_stun_binary_attr** out)
{
    // Type 0 is refused, and data may be null only when len is 0.
    if (out == nullptr || type == 0 || (len != 0 && data == nullptr)) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_binary_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    attr->hdr.type = type;
    attr->hdr.length = len;
    // The magic marker is what lets clone and destroy recognise a binary record whose type has no
    // descriptor row.
    attr->marker = RAVU_P2P_STUN_MAGIC;
    attr->data_len = len;
    if (len != 0) {
        attr->data = static_cast<uint8_t*>(ravu_p2p_pool_malloc(len));
        if (attr->data == nullptr) {
            free(attr);
            return RAVU_P2P_ENOMEM;
        }
        memcpy(attr->data, data, len);
    }
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_empty_attr_create(uint16_t type, ravu_p2p_stun_empty_attr** out)
{
    if (out == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* attr = zalloc<ravu_p2p_stun_empty_attr>();
    if (attr == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    // Length stays 0 from the zeroed allocation.
    attr->hdr.type = type;
    *out = attr;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_msg_add_sockaddr_attr(ravu_p2p_stun_msg* msg, uint16_t type, int xor_ed,
                                        const ravu_p2p_sockaddr* address)
{
    // Each add_* helper builds through its constructor and hands the result to
    // ravu_p2p_stun_msg_add_attr, so the message owns it on success.
    return create_and_add<ravu_p2p_stun_sockaddr_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_sockaddr_attr_create(type, xor_ed, address, out); });
}

int ravu_p2p_stun_msg_add_string_attr(ravu_p2p_stun_msg* msg, uint16_t type, const uv_buf_t* value)
{
    return create_and_add<ravu_p2p_stun_string_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_string_attr_create(type, value, out); });
}

int ravu_p2p_stun_msg_add_uint_attr(ravu_p2p_stun_msg* msg, uint16_t type, uint32_t value)
{
    return create_and_add<ravu_p2p_stun_uint_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_uint_attr_create(type, value, out); });
}

int ravu_p2p_stun_msg_add_uint64_attr(ravu_p2p_stun_msg* msg, uint16_t type, const uint64_t* value)
{
    return create_and_add<ravu_p2p_stun_uint64_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_uint64_attr_create(type, value, out); });
}

int ravu_p2p_stun_msg_add_msgint_attr(ravu_p2p_stun_msg* msg)
{
    return create_and_add<ravu_p2p_stun_msgint_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_msgint_attr_create(out); });
}

int ravu_p2p_stun_msg_add_errcode_attr(ravu_p2p_stun_msg* msg, uint32_t code, const uv_buf_t* reason)
{
    // A null reason takes the standard or generated text.
    return create_and_add<ravu_p2p_stun_errcode_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_errcode_attr_create(code, reason, out); });
}

int ravu_p2p_stun_msg_add_unknown_attr(ravu_p2p_stun_msg* msg, uint16_t count, const uint16_t* types)
{
    return create_and_add<ravu_p2p_stun_unknown_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_unknown_attr_create(count, types, out); });
}

int ravu_p2p_stun_msg_add_binary_attr(ravu_p2p_stun_msg* msg, uint16_t type, const uint8_t* data,
                                      uint16_t len)
{
    return create_and_add<ravu_p2p_stun_binary_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_binary_attr_create(type, data, len, out); });
}

int ravu_p2p_stun_msg_add_empty_attr(ravu_p2p_stun_msg* msg, uint16_t type)
{
    return create_and_add<ravu_p2p_stun_empty_attr>(
        msg, [&](auto** out) { return ravu_p2p_stun_empty_attr_create(type, out); });
}
