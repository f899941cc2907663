// The command thread of a logged-in client: reads 20-byte heads and their
// bodies from channel 0, has each answered by the command table, and ends
// the session when the engine reports it gone or a reply broke the stream.
#include "base/log/log.h"
#include "rtc/transfer/phone/p2p_cmd.h"

#include <array>
#include <cstring>

namespace phone_cmd
{

namespace
{

constexpr UINT_T kBodyMax = P2P_CMD_BUF_LEN - P2P_CMD_HEAD_LEN; // 236

bool session_gone(INT_T rc)
{
    return rc == -1 || rc == -5 || rc == -11 || rc == -12 || rc == -13 || rc == -14;
}

// One command being read: its head, the body bytes the buffer keeps, and the
// rest of a longer body read and dropped so the stream stays in step.
struct CommandRead {
    std::array<BYTE_T, P2P_CMD_BUF_LEN> buf{};
    std::array<BYTE_T, 512> drop{};
    UINT_T have = 0;    // bytes of head and kept body
    UINT_T dropped = 0; // body bytes read past what the buffer keeps
    P2P_CMD_PARSE_T head{};

    UINT_T kept() const { return head.length < kBodyMax ? head.length : kBodyMax; }
    bool whole() const
    {
        return have >= P2P_CMD_HEAD_LEN && have - P2P_CMD_HEAD_LEN >= kept() &&
               dropped >= head.length - kept();
    }

    // Where the next read goes; want is how much it may take.
    BYTE_T* next(UINT_T& want)
    {
        if (have < P2P_CMD_HEAD_LEN) {
            want = P2P_CMD_HEAD_LEN - have;
            return buf.data() + have;
        }
        if (have - P2P_CMD_HEAD_LEN < kept()) {
            want = kept() - (have - P2P_CMD_HEAD_LEN);
            return buf.data() + have;
        }
        // Beyond the buffer: read and drop.
        const UINT_T rest = head.length - kept() - dropped;
        want = rest < drop.size() ? rest : static_cast<UINT_T>(drop.size());
        return drop.data();
    }

    // len bytes arrived at into; a head just completed is taken in.
    VOID_T took(INT_T slot, const BYTE_T* into, UINT_T len)
    {
        if (into == drop.data()) {
            dropped += len;
            return;
        }
        have += len;
        if (have == P2P_CMD_HEAD_LEN && len > 0) {
            std::memcpy(&head, buf.data(), sizeof head);
            if (head.mark != P2P_CMD_MARK) {
                PR_ERR("session[%d] read data error mark[0x%x]", slot, head.mark);
            }
            if (head.length > kBodyMax) {
                PR_WARN("session[%d] body of [%u] bytes, [%u] kept", slot, head.length, kBodyMax);
            }
        }
    }

    VOID_T clear()
    {
        buf.fill(0);
        have = 0;
        dropped = 0;
        head = {};
    }
};

enum class ReadStep {
    READ,  // read (or nothing left to read): the command may be whole
    RETRY, // nothing usable read this time
    GONE,  // the engine reports the session gone
};

// One read from channel 0 into the command, waiting until data comes or the
// session ends (its close wakes the read): no poll while the phone is quiet.
ReadStep read_some(INT_T slot, CommandRead& r)
{
    UINT_T want = 0;
    BYTE_T* into = r.next(want);
    if (want == 0) {
        return ReadStep::READ;
    }
    int len = static_cast<int>(want);
    const INT_T rc = transfer_engine_ops()->recv_data(slot_of(slot).session, 0, into, &len, -1);
    if (session_gone(rc)) {
        PR_NOTICE("session[%d] was close by client ret[%d]", slot, rc);
        return ReadStep::GONE;
    }
    if (rc != 0 && rc != -3) {
        PR_ERR("session[%d] ###### error ret = [%d]", slot, rc);
        return ReadStep::RETRY;
    }
    if (len < 0 || static_cast<UINT_T>(len) > want) {
        PR_ERR("session[%d] read data error", slot);
        return ReadStep::RETRY;
    }
    r.took(slot, into, static_cast<UINT_T>(len));
    return ReadStep::READ;
}

// The whole command answered and the reader cleared; false when the session must end.
Handled answer_command(INT_T slot, CommandRead& r)
{
    Handled keep_going = true;
    if (p2p_event_cb() == nullptr) {
        PR_ERR("event call back not init");
    } else {
        keep_going = handle_command(slot, r.head, r.buf.data() + P2P_CMD_HEAD_LEN, r.kept());
    }
    r.clear();
    return keep_going;
}

} // namespace

} // namespace phone_cmd

VOID_T p2p_sessions_proc(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.devSessionThreadSta = 1;
    phone_cmd::CommandRead r;
    UINT_T passes = 0;
    while (s.dev_session_stat == 1) {
        if (++passes % 100 == 0) {
            PR_DEBUG("session [%d] alive", slot);
        }
        const phone_cmd::ReadStep step = phone_cmd::read_some(slot, r);
        if (step == phone_cmd::ReadStep::GONE) {
            break;
        }
        if (step == phone_cmd::ReadStep::RETRY || !r.whole()) {
            continue;
        }
        if (!phone_cmd::answer_command(slot, r)) {
            PR_ERR("session[%d] reply broken, session ends", slot);
            break;
        }
    }
    phone_cmd::session_end(slot);
}
