// The test kit's file seam: counting and fault arming under one lock, and
// the power-cut model told of every call.
#include "common/fileio/fio_fault.h"

#include "base/fileio/file_io_seam.h"
#include "common/fileio/fio_power_cut_model.h"

#include <cerrno>
#include <mutex>

namespace
{

// Every field is read and written only under `lock`; `seen` counts calls matching `mask` since the
// last arm, and `fired` stays set until the next fio_fault_set or fio_fault_clear.
struct FaultState {
    std::mutex lock;
    UINT_T mask = 0;
    UINT_T nth = 0;
    UINT_T seen = 0;
    FIO_FAULT_E kind = FIO_FAULT_FAIL;
    bool sticky = false;
    bool fired = false;
    int err = EIO;
    FIO_STATS_S stats{};
};

FaultState s_fault;

using Lock = std::lock_guard<std::mutex>;

// `op` carries one operation bit, and the index of that bit picks its counter: an op of 8 is
// counted in calls[3].
int op_index(UINT_T op)
{
    return __builtin_ctz(op);
}

// Counts the call and decides whether the armed fault hits it.
FIO_VERDICT_E check(UINT_T op)
{
    Lock guard(s_fault.lock);
    ++s_fault.stats.calls[op_index(op)];
    // Once a sticky fault has fired, every later call fails with the armed errno, whatever its
    // kind and even outside the mask.
    if (s_fault.fired && s_fault.sticky) {
        errno = s_fault.err;
        return FIO_FAIL;
    }
    // A one-shot fault that already fired lets everything through, and calls outside the mask
    // never advance `seen`.
    if (s_fault.fired || (s_fault.mask & op) == 0) {
        return FIO_GO;
    }
    if (++s_fault.seen != s_fault.nth) {
        return FIO_GO;
    }
    s_fault.fired = true;
    errno = s_fault.err;
    // Only a write can be cut short; a SHORT fault that lands on any other kind of call fails it
    // instead.
    return (s_fault.kind == FIO_FAULT_SHORT && op == FIO_OP_WRITE) ? FIO_SHORT : FIO_FAIL;
}

FIO_VERDICT_E before(FIO_CALL_S* call)
{
    const FIO_VERDICT_E v = check(call->op);
    // A call the fault fails never reaches the model's before, so no stash link is taken for it.
    if (v != FIO_FAIL && fio_pc::active()) {
        fio_pc::before(call);
    }
    return v;
}

void after(FIO_CALL_S* call)
{
    if (call->op == FIO_OP_WRITE) {
        Lock guard(s_fault.lock);
        // Adds the call's `len` as it reaches after.
        s_fault.stats.bytes_written += static_cast<UINT64_T>(call->len);
    }
    // A nonzero note means before already acted for this call (for example a stash link), so after
    // is told even when the model stopped in between, and it can drop that link.
    if (fio_pc::active() || call->note != 0) {
        fio_pc::after(call);
    }
}

constexpr FIO_SEAM_S kSeam{before, after};

} // namespace

VOID_T fio_fault_seam_install(VOID_T)
{
    fio_seam_set(&kSeam);
}

// Installs the seam first, then zeroes `seen` and `fired`, so `nth` counts from this call; an
// errno_value of 0 becomes EIO.
VOID_T fio_fault_set(UINT_T op_mask, UINT_T nth, FIO_FAULT_E kind, BOOL_T sticky, INT_T errno_value)
{
    fio_fault_seam_install();
    Lock guard(s_fault.lock);
    s_fault.mask = op_mask;
    s_fault.nth = nth;
    s_fault.seen = 0;
    s_fault.kind = kind;
    s_fault.sticky = sticky != FALSE;
    s_fault.fired = false;
    s_fault.err = errno_value != 0 ? errno_value : EIO;
}

// Leaves `kind`, `err` and the stats as they are; with a zero mask and `fired` false, check lets
// every call go.
VOID_T fio_fault_clear(VOID_T)
{
    Lock guard(s_fault.lock);
    s_fault.mask = 0;
    s_fault.nth = 0;
    s_fault.seen = 0;
    s_fault.sticky = false;
    s_fault.fired = false;
}

BOOL_T fio_fault_fired(VOID_T)
{
    Lock guard(s_fault.lock);
    return s_fault.fired ? TRUE : FALSE;
}

VOID_T fio_stats_reset(VOID_T)
{
    // Also installs the seam, so calls are counted from this point.
    fio_fault_seam_install();
    Lock guard(s_fault.lock);
    s_fault.stats = FIO_STATS_S{};
}

VOID_T fio_stats_get(FIO_STATS_S* stats)
{
    if (stats == nullptr) {
        return;
    }
    Lock guard(s_fault.lock);
    *stats = s_fault.stats;
}

UINT_T fio_stats_calls(UINT_T op_mask)
{
    Lock guard(s_fault.lock);
    UINT_T total = 0;
    // Mask bit i adds calls[i], the same mapping op_index uses.
    for (int i = 0; i < FIO_OP_KINDS; ++i) {
        if ((op_mask & (1u << i)) != 0) {
            total += s_fault.stats.calls[i];
        }
    }
    return total;
}
