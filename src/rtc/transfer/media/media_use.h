// A use of a slot's media buffers (p2pBuffStat is the count of users). It is
// taken in the same hold of the slot mutex that checked status and cmd, and
// the session's end frees the buffers only once no use is held.
#pragma once

#include "rtc/transfer/transfer_internal.h"

class P2pSlotUse
{
public:
    P2pSlotUse() = default;
    ~P2pSlotUse() { release(); }
    P2pSlotUse(const P2pSlotUse&) = delete;
    P2pSlotUse& operator=(const P2pSlotUse&) = delete;
    // Call with the slot mutex held.
    void take(P2P_SESSION_S& s)
    {
        s.p2pBuffStat.fetch_add(1);
        s_ = &s;
    }
    void release()
    {
        if (s_ != nullptr) {
            s_->p2pBuffStat.fetch_sub(1);
            s_ = nullptr;
        }
    }

private:
    P2P_SESSION_S* s_ = nullptr;
};
