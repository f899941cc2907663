// Replies on channel 0 and the application's events: the request head sent
// back with type 1 and the body's length, then the body.
#include "base/log/log.h"
#include "rtc/transfer/phone/p2p_cmd.h"
#include "rtc/transfer/transfer_internal.h"

#include <cstring>
#include <vector>

namespace phone_cmd
{

namespace
{

// Body of a common reply: the channel and a result as two 4-byte words, sent as their in-memory
// bytes, so the body is 8 bytes long.
struct ComResp {
    UINT_T channel;
    UINT_T result;
};

} // namespace

// Returns -1 when no application callback is set, otherwise whatever the callback returns.
INT_T raise(TRANSFER_EVENT_E event, VOID_T* args)
{
    TRANSFER_EVENT_CB cb = p2p_event_cb();
    return cb != nullptr ? cb(event, args) : -1;
}

// Returns the index-th 4-byte word of the body, copied byte by byte so an unaligned body is fine,
// and 0 when the body is too short: with len 6, index 1 needs 8 bytes and gives 0.
UINT_T word(const BYTE_T* body, UINT_T len, UINT_T index)
{
    UINT_T v = 0;
    if ((index + 1) * 4 <= len) {
        std::memcpy(&v, body + index * 4, 4);
    }
    return v;
}

// False only for a short send, a non-negative count below head plus body; a failed send (negative)
// still counts as handled. With len 8: rc 28 gives true, rc 20 false, rc -1 true.
Handled reply(INT_T slot, const P2P_CMD_PARSE_T& head, const VOID_T* body, UINT_T len)
{
    const INT_T rc = p2p_session_pack_resp(slot, &head, body, len);
    return !(rc >= 0 && static_cast<UINT_T>(rc) != P2P_CMD_HEAD_LEN + len);
}

Handled com_reply(INT_T slot, const P2P_CMD_PARSE_T& head, UINT_T channel, UINT_T result)
{
    const ComResp r{channel, result};
    return reply(slot, head, &r, sizeof r);
}

Handled acknowledge(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len, Control& c)
{
    // Both words come from the body, and either is 0 when the body is too short to hold it.
    c = {word(body, len, 0), word(body, len, 1)};
    return com_reply(slot, head, c.channel, RESULT_RECV);
}

} // namespace phone_cmd

// Head and body go out in one block, so a single send carries the whole reply; failed or short
// sends are only logged, and the send result is returned unchanged.
INT_T p2p_session_pack_resp(INT_T slot, const P2P_CMD_PARSE_T* head, const VOID_T* body, UINT_T len)
{
    if (head == nullptr || (body == nullptr && len != 0)) {
        PR_ERR("param error");
        return -2;
    }
    std::vector<BYTE_T> block(P2P_CMD_HEAD_LEN + len);
    P2P_CMD_PARSE_T out = *head;
    // The caller's head is copied, not changed: only the copy is marked as a reply and given the
    // body's length.
    out.type = 1;
    out.length = len;
    std::memcpy(block.data(), &out, sizeof out);
    if (len != 0) {
        std::memcpy(block.data() + P2P_CMD_HEAD_LEN, body, len);
    }
    const INT_T rc = transfer_engine_ops()->send_data(slot_of(slot).session, 0, block.data(),
                                                      static_cast<int>(block.size()), -1);
    if (rc < 0) {
        PR_ERR("p2p Write failed ret = %d", rc);
    } else if (static_cast<size_t>(rc) != block.size()) {
        PR_ERR("session[%d] reply cut at [%d] of [%u]", slot, rc, static_cast<UINT_T>(block.size()));
    }
    return rc;
}
