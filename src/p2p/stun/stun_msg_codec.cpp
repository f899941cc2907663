// The wire form of a whole message: the quick check of a received packet,
// decoding with error responses for bad requests, and encoding with
// MESSAGE-INTEGRITY and FINGERPRINT.
#include "p2p/digest/crc32.h"
#include "p2p/digest/hmac_sha1.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_attr_desc.h"
#include "p2p/stun/stun_msg.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace
{

// True only for the request class, so error responses are built solely for requests; indications
// and responses with bad attributes are rejected without any answer.
bool is_request(const ravu_p2p_stun_msg* msg)
{
    return (msg->type & RAVU_P2P_STUN_CLASS_MASK) == RAVU_P2P_STUN_REQUEST_CLASS;
}

// Builds the error response for a bad request when the caller asked for one.
void answer_error(const ravu_p2p_stun_msg* request, ravu_p2p_stun_msg** error_response, uint32_t code,
                  const char* reason)
{
    // Does nothing unless the caller passed a place for the response and the message is a request.
    // A null reason builds the response without reason text.
    if (error_response == nullptr || !is_request(request)) {
        return;
    }
    uv_buf_t text = uv_buf_init(const_cast<char*>(reason), reason != nullptr ? strlen(reason) : 0);
    ravu_p2p_stun_msg_create_response(request, code, reason != nullptr ? &text : nullptr, error_response);
}

// Decodes the attributes of msg from body (len bytes after the header).
int decode_attrs(const uint8_t* body, size_t len, ravu_p2p_stun_msg* msg, ravu_p2p_stun_msg** error_response)
{
    // Walks type-length-value records: a 4-byte header, then a value padded to a multiple of 4.
    // The loop stops when fewer than 4 bytes remain, and any bytes still left then fail the whole
    // message.
    size_t pos = 0;
    while (len - pos >= 4) {
        const uint8_t* wire = body + pos;
        const uint16_t type = ravu_p2p_stun_get16(wire);
        const uint16_t n = ravu_p2p_stun_get16(wire + 2);
        // Rounds the value length up to a multiple of 4. A length of 5 gives 8, so the record
        // takes 12 bytes on the wire; a length of 8 stays 8.
        const size_t padded = ((static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3));
        // Compared with the bytes left after this header, written as a subtraction so the sum
        // cannot wrap. A value that runs past the body ends decoding with a 400 answer.
        if (padded > len - pos - 4) {
            std::array<char, 80> reason{};
            snprintf(reason.data(), reason.size(), "Attribute %s has invalid length",
                     stun_get_attr_name(type));
            ravu_p2p_log_error("Error decoding message: %.*s\n", static_cast<int>(strlen(reason.data())),
                               reason.data());
            answer_error(msg, error_response, RAVU_P2P_STUN_SC_BAD_REQUEST, reason.data());
            return RAVU_P2P_ESTUNINATTRLEN;
        }
        const ravu_p2p_stun_attr_desc* desc = find_attr_desc(type);
        // Types below 0x8000 must be understood. Unknown types from 0x8000 up are kept as raw
        // binary attributes further down.
        if (desc == nullptr && type < 0x8000) {
            // Comprehension-required and unknown: the peer must be told which.
            answer_error(msg, error_response, RAVU_P2P_STUN_SC_UNKNOWN_ATTRIBUTE, nullptr);
            if (error_response != nullptr && *error_response != nullptr) {
                // The response names only this one type, the first unknown one met, even if more
                // follow.
                ravu_p2p_stun_msg_add_unknown_attr(*error_response, 1, &type);
            }
            // Returns the 420 status code itself rather than an error number, so callers can tell
            // this case apart.
            return RAVU_P2P_STUN_SC_UNKNOWN_ATTRIBUTE;
        }
        // Checked before decoding, so the attr array never takes more than
        // RAVU_P2P_STUN_MAX_RX_ATTR entries; the peer gets a 500 answer.
        if (msg->attr_count >= RAVU_P2P_STUN_MAX_RX_ATTR) {
            answer_error(msg, error_response, RAVU_P2P_STUN_SC_SERVER_ERROR, nullptr);
            return RAVU_P2P_ESTUNTOOMANYATTR;
        }
        ravu_p2p_stun_attr_hdr* attr = nullptr;
        if (desc != nullptr) {
            // The descriptor's decoder reads the whole record from wire, header included, and
            // hands back a new attribute in attr.
            const int rc = desc->decode_attr(wire, msg, &attr);
            if (rc != RAVU_P2P_SUCCESS) {
                std::array<char, 96> err{};
                ravu_p2p_strerror(static_cast<uint32_t>(rc), err.data(), err.size());
                ravu_p2p_log_error("Error parsing RAVU_P2P_STUN attribute %s: %s\n", desc->name, err.data());
                std::array<char, 80> reason{};
                // The reason phrase is cut to its buffer on purpose.
                if (snprintf(reason.data(), reason.size(), "%s in %s", err.data(), desc->name) < 0) {
                    reason[0] = '\0';
                }
                answer_error(msg, error_response, RAVU_P2P_STUN_SC_BAD_REQUEST, reason.data());
                return rc;
            }
        } else if (ravu_p2p_stun_binary_desc()->decode_attr(wire, msg, &attr) != RAVU_P2P_SUCCESS) {
            ravu_p2p_log_error("Error parsing unknown RAVU_P2P_STUN attribute type %d\n", type);
            answer_error(msg, error_response, RAVU_P2P_STUN_SC_SERVER_ERROR, nullptr);
            return RAVU_P2P_ENOMEM;
        }
        // Only a fully decoded attribute is stored. On an earlier return, msg keeps the attributes
        // stored so far, and the caller destroys it.
        msg->attr[msg->attr_count++] = attr;
        pos += 4 + padded;
    }
    // pos always advances in multiples of 4, so 1 to 3 spare bytes are left only when len itself
    // is not a multiple of 4.
    if (pos != len) {
        ravu_p2p_log_error("Error decoding RAVU_P2P_STUN message: unparsed trailing %d bytes\n",
                           static_cast<int>(len - pos));
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    return RAVU_P2P_SUCCESS;
}

// Encodes one attribute through its descriptor and reports the bytes used in written. A type with
// no descriptor is encoded as raw binary only if its record carries the magic marker; otherwise
// the result is EINVALIDOP.
int encode_one(ravu_p2p_stun_msg* msg, const ravu_p2p_stun_attr_hdr* attr, uint8_t* buf, size_t left,
               size_t* written)
{
    const ravu_p2p_stun_attr_desc* desc = find_attr_desc(attr->type);
    if (desc == nullptr) {
        if (reinterpret_cast<const ravu_p2p_stun_binary_attr*>(attr)->marker != RAVU_P2P_STUN_MAGIC) {
            return RAVU_P2P_EINVALIDOP;
        }
        desc = ravu_p2p_stun_binary_desc();
    }
    return desc->encode_attr(attr, buf, left, msg, written);
}

} // namespace

// Screens a received packet before full decoding: header size, first byte, declared body length
// and, when present, FINGERPRINT. Other attributes are not examined.
int ravu_p2p_stun_msg_check(const uv_buf_t* packet, uint32_t options)
{
    if (packet == nullptr || packet->base == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(packet->base);
    if (packet->len < RAVU_P2P_STUN_HEADER_LEN) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    // Only 0 or 1 passes as the first byte, so every type above 0x01FF is refused.
    if (p[0] > 1) {
        return RAVU_P2P_EINSTUNMSGTYPE;
    }
    const size_t len = ravu_p2p_stun_get16(p + 2);
    // A stream may carry more bytes after this message, but a datagram (RAVU_P2P_STUN_IS_DATAGRAM)
    // must hold exactly one. Either way, the body length must be a multiple of 4.
    if (packet->len < len + RAVU_P2P_STUN_HEADER_LEN ||
        ((options & RAVU_P2P_STUN_IS_DATAGRAM) != 0 && packet->len != len + RAVU_P2P_STUN_HEADER_LEN) ||
        (len & 3) != 0) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    // FINGERPRINT is checked only when the magic cookie is present, the check is not turned off,
    // and the body has at least 8 bytes for a last record. p + len + 12 is the type of that final
    // 8-byte record: with len 8 after the 20-byte header, the record starts at 20, its length sits
    // at 22 and its value at 24.
    if (ravu_p2p_stun_get32(p + 4) == RAVU_P2P_STUN_MAGIC &&
        (options & RAVU_P2P_STUN_NO_FINGERPRINT_CHECK) == 0 && len >= 8 &&
        ravu_p2p_stun_get16(p + len + 12) == RAVU_P2P_STUN_ATTR_FINGERPRINT) {
        if (ravu_p2p_stun_get16(p + len + 14) != 4) {
            return RAVU_P2P_ESTUNINATTRLEN;
        }
        // The CRC covers everything before the FINGERPRINT record, header included (len + 12
        // bytes, 20 in the example), XORed with the fixed constant, which matches what encode
        // writes.
        const uint32_t crc = ravu_p2p_crc32_calc(p, len + 12) ^ RAVU_P2P_STUN_XOR_FINGERPRINT;
        if (crc != ravu_p2p_stun_get32(p + len + 16)) {
            ravu_p2p_log_error("fingerprint err\n");
            return RAVU_P2P_ESTUNFINGERPRINT;
        }
    }
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_msg_decode(const uv_buf_t* packet, uint32_t options, ravu_p2p_stun_msg** msg,
                             size_t* parsed_len, ravu_p2p_stun_msg** error_response)
{
    if (packet == nullptr || packet->base == nullptr || msg == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    *msg = nullptr;
    if (parsed_len != nullptr) {
        *parsed_len = 0;
    }
    if (error_response != nullptr) {
        *error_response = nullptr;
    }
    // The screen is optional; ravu_p2p_stun_session_on_rx_pkt passes 0 and skips it.
    if ((options & RAVU_P2P_STUN_CHECK_PACKET) != 0) {
        const int rc = ravu_p2p_stun_msg_check(packet, options);
        if (rc != RAVU_P2P_SUCCESS) {
            return rc;
        }
    }
    // Whatever the header claims, nothing past the received bytes is read.
    if (packet->len < RAVU_P2P_STUN_HEADER_LEN) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(packet->base);
    const size_t len = ravu_p2p_stun_get16(p + 2);
    // Bounds the body by the bytes received, so decoding stays inside them even when the screen
    // was skipped.
    if (len > packet->len - RAVU_P2P_STUN_HEADER_LEN) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    ravu_p2p_stun_msg* record = nullptr;
    uint8_t id[12];
    memcpy(id, p + 8, sizeof(id));
    const uint16_t type = ravu_p2p_stun_get16(p);
    if (type == 0) {
        return RAVU_P2P_EINSTUNMSGTYPE;
    }
    // The record takes its type, magic and id from the header; later failures must destroy it.
    int rc = ravu_p2p_stun_msg_create(type, ravu_p2p_stun_get32(p + 4), id, &record);
    if (rc != RAVU_P2P_SUCCESS) {
        return rc;
    }
    memcpy(record->tsx_id, p + 8, sizeof(record->tsx_id)); // also an all-zero id, as it came
    record->length = static_cast<uint16_t>(len);
    // On failure the record is freed here. An error response placed in *error_response stays with
    // the caller, who must send and destroy it.
    rc = decode_attrs(p + RAVU_P2P_STUN_HEADER_LEN, len, record, error_response);
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_stun_msg_destroy(record);
        return rc;
    }
    *msg = record;
    if (parsed_len != nullptr) {
        *parsed_len = RAVU_P2P_STUN_HEADER_LEN + len;
    }
    return RAVU_P2P_SUCCESS;
}

// Writes the header and the ordinary attributes, then adds MESSAGE-INTEGRITY and FINGERPRINT last,
// patching the header length before each is computed. On success buffer->len shrinks to the bytes
// written, so a reused buffer needs its size set again.
int ravu_p2p_stun_msg_encode(ravu_p2p_stun_msg* msg, uv_buf_t* buffer, uint32_t options, const uv_buf_t* key)
{
    if (msg == nullptr || buffer == nullptr || buffer->base == nullptr || buffer->len == 0 || options != 0) {
        return RAVU_P2P_EINVAL;
    }
    if (buffer->len < RAVU_P2P_STUN_HEADER_LEN) {
        return RAVU_P2P_ETOOSMALL;
    }
    auto* start = reinterpret_cast<uint8_t*>(buffer->base);
    const size_t size = buffer->len;
    ravu_p2p_stun_put16(start, msg->type);
    // Length is written as 0 for now. It is set after the attributes and changed again before each
    // trailing checksum.
    ravu_p2p_stun_put16(start + 2, 0);
    ravu_p2p_stun_put32(start + 4, msg->magic);
    memcpy(start + 8, msg->tsx_id, sizeof(msg->tsx_id));
    size_t pos = RAVU_P2P_STUN_HEADER_LEN;

    // At most RAVU_P2P_STUN_MAX_ATTR attributes are looked at; any beyond the cap are not sent.
    const unsigned count =
        msg->attr_count < RAVU_P2P_STUN_MAX_ATTR ? msg->attr_count : RAVU_P2P_STUN_MAX_ATTR;
    unsigned i = 0;
    for (; i < count; ++i) {
        const ravu_p2p_stun_attr_hdr* attr = msg->attr[i];
        // Ordinary attributes are encoded up to the first MESSAGE-INTEGRITY or FINGERPRINT. The
        // index i where the loop stops decides the placement checks below.
        if (attr->type == RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY ||
            attr->type == RAVU_P2P_STUN_ATTR_FINGERPRINT) {
            break;
        }
        size_t written = 0;
        const int rc = encode_one(msg, attr, start + pos, size - pos, &written);
        if (rc != RAVU_P2P_SUCCESS) {
            return rc;
        }
        pos += written;
    }

    // Room for MESSAGE-INTEGRITY and FINGERPRINT in the 16-bit length field.
    if (pos - RAVU_P2P_STUN_HEADER_LEN > 0xFFFF - 32) {
        return RAVU_P2P_EINSTUNMSGLEN;
    }
    ravu_p2p_stun_msgint_attr* msgint = nullptr;
    ravu_p2p_stun_uint_attr* fingerprint = nullptr;
    // A FINGERPRINT met before any MESSAGE-INTEGRITY must be the last attribute, or the encode
    // fails with ESTUNFINGERPOS.
    if (i < count && msg->attr[i]->type == RAVU_P2P_STUN_ATTR_FINGERPRINT) {
        if (i + 1 != count) {
            return RAVU_P2P_ESTUNFINGERPOS;
        }
        fingerprint = reinterpret_cast<ravu_p2p_stun_uint_attr*>(msg->attr[i]);
    } else if (i < count) {
        msgint = reinterpret_cast<ravu_p2p_stun_msgint_attr*>(msg->attr[i]);
        // Anything but FINGERPRINT after MESSAGE-INTEGRITY is not sent.
        for (unsigned j = i + 1; j < count; ++j) {
            // A second MESSAGE-INTEGRITY fails the encode, and a FINGERPRINT anywhere but last
            // does too.
            if (msg->attr[j]->type == RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
                return RAVU_P2P_ESTUNMSGINTPOS;
            }
            if (msg->attr[j]->type == RAVU_P2P_STUN_ATTR_FINGERPRINT) {
                if (j + 1 != count) {
                    return RAVU_P2P_ESTUNFINGERPOS;
                }
                fingerprint = reinterpret_cast<ravu_p2p_stun_uint_attr*>(msg->attr[j]);
            }
        }
    }

    if (msgint != nullptr) {
        // The length covers MESSAGE-INTEGRITY but not a following FINGERPRINT.
        ravu_p2p_stun_put16(start + 2, static_cast<uint16_t>(pos - RAVU_P2P_STUN_HEADER_LEN + 24));
        if (key == nullptr || key->base == nullptr || key->len == 0) {
            return RAVU_P2P_ENOKEY;
        }
        // HMAC over every byte before the MESSAGE-INTEGRITY record, taken while the header length
        // already counts it. With 40 bytes of attributes, pos is 60, the length field reads 64 and
        // 60 bytes are signed. The result is stored in msgint->hmac, so msg keeps it.
        ravu_p2p_hmac_sha1(start, pos, key->base, static_cast<uint16_t>(key->len), msgint->hmac);
        size_t written = 0;
        // Any failure to write the record, whatever its cause, is reported as ETOOSMALL.
        if (size - pos < 24 || encode_one(msg, &msgint->hdr, start + pos, size - pos, &written) != 0) {
            return RAVU_P2P_ETOOSMALL;
        }
        pos += written;
    } else {
        ravu_p2p_stun_put16(start + 2, static_cast<uint16_t>(pos - RAVU_P2P_STUN_HEADER_LEN));
    }

    if (fingerprint != nullptr) {
        // Continuing the example: pos is 84 after MESSAGE-INTEGRITY, the length field becomes 72,
        // and the CRC covers 84 bytes, giving a 92-byte message. The value is also kept in msg.
        ravu_p2p_stun_put16(start + 2, static_cast<uint16_t>(pos - RAVU_P2P_STUN_HEADER_LEN + 8));
        fingerprint->value = ravu_p2p_crc32_calc(start, pos) ^ RAVU_P2P_STUN_XOR_FINGERPRINT;
        size_t written = 0;
        if (size - pos < 8 || encode_one(msg, &fingerprint->hdr, start + pos, size - pos, &written) != 0) {
            return RAVU_P2P_ETOOSMALL;
        }
        pos += written;
    }
    // Records the final body length, 72 in the example, in the message itself.
    msg->length = static_cast<uint16_t>(pos - RAVU_P2P_STUN_HEADER_LEN);
    buffer->len = pos;
    return RAVU_P2P_SUCCESS;
}
