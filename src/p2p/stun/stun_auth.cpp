/*
 * Checks received STUN requests and responses against a shared key, and decides which messages
 * should carry credentials. Both authenticate functions find the first MESSAGE-INTEGRITY with
 * find_index and pass its index to check_integrity. That function recomputes HMAC-SHA1 over the
 * raw packet bytes up to that attribute and compares the result with the decoded value. The packet
 * must be the bytes the message was decoded from, because offsets are rebuilt from the decoded
 * attribute lengths.
 */
#include "p2p/stun/stun_auth.h"

#include "p2p/digest/hmac_sha1.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_attr_desc.h"

#include <cstring>

namespace
{

// HMAC over the message up to MESSAGE-INTEGRITY (index mi), compared with its value.
int check_integrity(const uv_buf_t* packet, const ravu_p2p_stun_msg* msg, unsigned mi, const uint8_t* key,
                    uint32_t key_len)
{
    // Offset of MESSAGE-INTEGRITY within the body, rebuilt from the decoded value lengths, so
    // msg->attr must be in wire order. For example, a 9-byte USERNAME before it takes 4 + 12 = 16
    // bytes.
    size_t before = 0;
    for (unsigned i = 0; i < mi; ++i) {
        before += ravu_p2p_stun_attr_wire_size(msg->attr[i]->length);
    }
    // The header length is not trusted; the bytes to hash must all lie within the packet.
    if (packet->len < RAVU_P2P_STUN_HEADER_LEN + before) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(packet->base);
    uint8_t header[RAVU_P2P_STUN_HEADER_LEN];
    memcpy(header, p, sizeof(header));
    // 24 is the wire size of MESSAGE-INTEGRITY (a 4-byte header plus a 20-byte HMAC), so the
    // length field ends the message at that attribute: with 16 bytes before it, the field becomes
    // 40. When MESSAGE-INTEGRITY is last, the received length is hashed unchanged.
    if (mi + 1u < msg->attr_count) {
        // Attributes after MESSAGE-INTEGRITY (FINGERPRINT) are not covered.
        ravu_p2p_stun_put16(header + 2, static_cast<uint16_t>(before + 24));
    }
    ravu_p2p_hmac_sha1_context ctx;
    ravu_p2p_hmac_sha1_init(&ctx, key, static_cast<uint16_t>(key_len));
    ravu_p2p_hmac_sha1_update(&ctx, header, sizeof(header));
    ravu_p2p_hmac_sha1_update(&ctx, p + RAVU_P2P_STUN_HEADER_LEN, before);
    uint8_t mac[20];
    ravu_p2p_hmac_sha1_final(&ctx, mac);
    const auto* stored = reinterpret_cast<const ravu_p2p_stun_msgint_attr*>(msg->attr[mi])->hmac;
    // Differences are ORed over all 20 bytes with no early exit, so the time taken does not depend
    // on where the first mismatch lies.
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof(mac); ++i) {
        diff |= static_cast<uint8_t>(mac[i] ^ stored[i]);
    }
    return diff == 0 ? 0 : RAVU_P2P_STUN_SC_UNAUTHORIZED;
}

int find_index(const ravu_p2p_stun_msg* msg, uint16_t type)
{
    for (unsigned i = 0; i < msg->attr_count && i < RAVU_P2P_STUN_MAX_ATTR; ++i) {
        if (msg->attr[i]->type == type) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

int ravu_p2p_stun_auth_valid_for_msg(const ravu_p2p_stun_msg* msg)
{
    if (msg == nullptr) {
        return 0;
    }
    // Only error responses go on to the ERROR-CODE lookup below; indications never carry
    // credentials.
    switch (msg->type & RAVU_P2P_STUN_CLASS_MASK) {
    case RAVU_P2P_STUN_REQUEST_CLASS:
    case RAVU_P2P_STUN_SUCCESS_CLASS:
        return 1;
    case RAVU_P2P_STUN_INDICATION_CLASS:
        return 0;
    default:
        break;
    }
    const auto* err = reinterpret_cast<const ravu_p2p_stun_errcode_attr*>(
        ravu_p2p_stun_msg_find_attr(msg, RAVU_P2P_STUN_ATTR_ERROR_CODE, 0));
    if (err == nullptr) {
        ravu_p2p_log_debug("STUN error code attribute not present in error response\n");
        return 1;
    }
    switch (err->code) {
    case 400:
    case 401:
    case 420:
    case 438:
        return 0;
    default:
        return 1;
    }
}

int ravu_p2p_stun_authenticate_request(const uv_buf_t* packet, const ravu_p2p_stun_msg* request,
                                       const char* username, const uint8_t* key, uint32_t key_len)
{
    if (packet == nullptr || packet->base == nullptr || request == nullptr || username == nullptr ||
        (key == nullptr && key_len != 0)) {
        return RAVU_P2P_EINVAL;
    }
    const int mi = find_index(request, RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY);
    // A missing MESSAGE-INTEGRITY gives 400, while a present but wrong one gives 401 from
    // check_integrity.
    if (request->attr_count == 0 || mi < 0) {
        ravu_p2p_log_error("no msg integrity\n");
        return RAVU_P2P_STUN_SC_BAD_REQUEST;
    }
    const auto* user = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
        ravu_p2p_stun_msg_find_attr(request, RAVU_P2P_STUN_ATTR_USERNAME, 0));
    if (user == nullptr) {
        ravu_p2p_log_error("no username\n");
        return RAVU_P2P_STUN_SC_BAD_REQUEST;
    }
    const size_t want = strlen(username);
    // Length and bytes must both match. An empty expected name matches only an empty USERNAME, and
    // memcmp is skipped in that case.
    if (user->value.len != want || (want != 0 && memcmp(user->value.base, username, want) != 0)) {
        return RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    return check_integrity(packet, request, static_cast<unsigned>(mi), key, key_len);
}

int ravu_p2p_stun_authenticate_response(const uv_buf_t* packet, const ravu_p2p_stun_msg* response,
                                        const uint8_t* key, uint32_t key_len)
{
    if (packet == nullptr || packet->base == nullptr || response == nullptr ||
        (key == nullptr && key_len != 0)) {
        return RAVU_P2P_EINVAL;
    }
    const int mi = find_index(response, RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY);
    if (mi < 0) {
        return RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    // A body shorter than 24 bytes cannot hold a MESSAGE-INTEGRITY attribute.
    if (response->length < 24) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    return check_integrity(packet, response, static_cast<unsigned>(mi), key, key_len);
}
