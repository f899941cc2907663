// Message lifetime, transaction ids, responses and attribute lookup.
#include "p2p/stun/stun_msg.h"

#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "platform/secure_random.h"

#include <cstdlib>
#include <cstring>

namespace
{

// True when all n bytes are 0. msg_init treats an all-zero id as no id.
bool all_zero(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// The last 8 bytes come from the platform generator. If it fails, the first 4 bytes are already
// written and RAVU_P2P_ENOMEM is returned.
int ravu_p2p_stun_create_tsx_id(uint8_t tsx_id[12])
{
    // Only the random part keeps an off-path host from forging answers.
    memcpy(tsx_id, "UVAR", 4);
    if (plat_random_bytes(tsx_id + 4, 8) != 0) {
        ravu_p2p_log_error("stun: no random bytes for a transaction id\n");
        return RAVU_P2P_ENOMEM;
    }
    return RAVU_P2P_SUCCESS;
}

// Allocates a zeroed record and initialises it. *msg is set only on success, so on any failure the
// caller's pointer is left unchanged.
int ravu_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id, ravu_p2p_stun_msg** msg)
{
    if (type == 0 || msg == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    auto* record = static_cast<ravu_p2p_stun_msg*>(ravu_p2p_pool_zmalloc(sizeof(ravu_p2p_stun_msg)));
    if (record == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    const int rc = ravu_p2p_stun_msg_init(record, type, magic, tsx_id);
    if (rc != RAVU_P2P_SUCCESS) {
        free(record);
        return rc;
    }
    *msg = record;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_msg_init(ravu_p2p_stun_msg* msg, uint16_t type, uint32_t magic, uint8_t* tsx_id)
{
    if (msg == nullptr || type == 0) {
        return RAVU_P2P_EINSTUNMSG;
    }
    msg->type = type;
    msg->magic = magic;
    msg->length = 0;
    msg->attr_count = 0;
    // A null or all-zero tsx_id asks for a fresh id, which is then copied back so the caller
    // learns it. The attr array is not cleared because an attr_count of 0 marks it as empty.
    if (tsx_id != nullptr && !all_zero(tsx_id, sizeof(msg->tsx_id))) {
        memcpy(msg->tsx_id, tsx_id, sizeof(msg->tsx_id));
        return RAVU_P2P_SUCCESS;
    }
    const int rc = ravu_p2p_stun_create_tsx_id(msg->tsx_id);
    if (rc == RAVU_P2P_SUCCESS && tsx_id != nullptr) {
        memcpy(tsx_id, msg->tsx_id, sizeof(msg->tsx_id));
    }
    return rc;
}

void ravu_p2p_stun_msg_reset(ravu_p2p_stun_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    // The memset afterwards leaves type 0, so the record must be initialised again before it is
    // reused.
    for (uint16_t i = 0; i < msg->attr_count && i < RAVU_P2P_STUN_MAX_ATTR; ++i) {
        ravu_p2p_stun_attr_destroy(msg->attr[i]);
    }
    memset(msg, 0, sizeof(*msg));
}

void ravu_p2p_stun_msg_destroy(ravu_p2p_stun_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    ravu_p2p_stun_msg_reset(msg);
    free(msg);
}

ravu_p2p_stun_msg* ravu_p2p_stun_msg_clone(const ravu_p2p_stun_msg* msg)
{
    if (msg == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<ravu_p2p_stun_msg*>(ravu_p2p_pool_zmalloc(sizeof(ravu_p2p_stun_msg)));
    if (copy == nullptr) {
        return nullptr;
    }
    copy->type = msg->type;
    copy->length = msg->length;
    copy->magic = msg->magic;
    memcpy(copy->tsx_id, msg->tsx_id, sizeof(copy->tsx_id));
    // Attributes whose clone fails are skipped, so the copy may hold fewer attributes than msg
    // while keeping msg's length field.
    for (uint16_t i = 0; i < msg->attr_count && i < RAVU_P2P_STUN_MAX_ATTR; ++i) {
        if (ravu_p2p_stun_attr_hdr* attr = ravu_p2p_stun_attr_clone(msg->attr[i]); attr != nullptr) {
            copy->attr[copy->attr_count++] = attr;
        }
    }
    return copy;
}

int ravu_p2p_stun_msg_create_response(const ravu_p2p_stun_msg* request, uint32_t err_code,
                                      const uv_buf_t* reason, ravu_p2p_stun_msg** response)
{
    if (response == nullptr || request == nullptr) {
        return RAVU_P2P_EINSTUNMSG;
    }
    if ((request->type & RAVU_P2P_STUN_CLASS_MASK) != RAVU_P2P_STUN_REQUEST_CLASS) {
        return RAVU_P2P_EINSTUNMSGTYPE;
    }
    // The class bits of a request type are 0, so ORing adds the response class. For example,
    // Binding request 0x0001 becomes 0x0101 on success and 0x0111 on error.
    const uint16_t type = static_cast<uint16_t>(
        request->type | (err_code == 0 ? RAVU_P2P_STUN_SUCCESS_CLASS : RAVU_P2P_STUN_ERROR_CLASS));
    // The id goes through a local copy because msg_create takes a writable buffer and may write a
    // new id into it.
    uint8_t id[12];
    memcpy(id, request->tsx_id, sizeof(id));
    ravu_p2p_stun_msg* msg = nullptr;
    int rc = ravu_p2p_stun_msg_create(type, request->magic, id, &msg);
    if (rc != RAVU_P2P_SUCCESS) {
        return rc;
    }
    // An all-zero id from an old-style peer is answered as it came.
    memcpy(msg->tsx_id, request->tsx_id, sizeof(msg->tsx_id));
    // If adding ERROR-CODE fails, the new message is destroyed and *response is left untouched.
    if (err_code != 0) {
        rc = ravu_p2p_stun_msg_add_errcode_attr(msg, err_code, reason);
        if (rc != RAVU_P2P_SUCCESS) {
            ravu_p2p_stun_msg_destroy(msg);
            return rc;
        }
    }
    *response = msg;
    return RAVU_P2P_SUCCESS;
}

ravu_p2p_stun_attr_hdr* ravu_p2p_stun_msg_find_attr(const ravu_p2p_stun_msg* msg, uint16_t type,
                                                    unsigned start_index)
{
    if (msg == nullptr) {
        return nullptr;
    }
    // Returns the first match at or after start_index, so passing a found index plus one continues
    // the search.
    for (unsigned i = start_index; i < msg->attr_count && i < RAVU_P2P_STUN_MAX_ATTR; ++i) {
        if (msg->attr[i]->type == type) {
            return msg->attr[i];
        }
    }
    return nullptr;
}

uint64_t ravu_p2p_stun_uint64_attr_value(const ravu_p2p_stun_uint64_attr* attr)
{
    // Null or a value length other than 8 gives 0, which cannot be told apart from a stored 0.
    return attr != nullptr && attr->hdr.length == 8 ? attr->value : 0;
}
