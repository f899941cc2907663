// The shared shell of the sniffing receivers: start, the guide phase per
// direction, MIMO records and the one hand-over of the result.
#include "device/prov/bc_receiver.h"

#include "base/log/log.h"

namespace bc_len
{
namespace
{
// The context points into rx, so guide_settle's channel counts and lock channel land in the
// receiver itself.
GuideCtx guide_ctx(Receiver& rx, const ReceiverKind& k)
{
    return {&rx.chan_pack_cnt, &rx.lock_chan, rx.lc_cb, k.type, k.clear_counts_on_mismatch};
}

OPERATE_RET report_done(Receiver& rx, const ReceiverKind& k)
{
    // The finish callback runs at most once; every later call just answers 0.
    if (!rx.send_ncf_cb) {
        rx.send_ncf_cb = 1;
        rx.ncf_cb(k.type, &rx.wl_if);
    }
    return 0;
}
} // namespace

OPERATE_RET receiver_start(Receiver& rx, LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb,
                           const AP_IF_S* scan_ap, UINT_T scan_ap_num)
{
    if (lc_cb == nullptr || ncf_cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    rx.active = 1;
    rx.lc_cb = lc_cb;
    rx.ncf_cb = ncf_cb;
    rx.scan_ap = scan_ap;
    rx.scan_ap_num = scan_ap_num;
    return OPRT_OK;
}

OPERATE_RET receiver_frame(Receiver& rx, const ReceiverKind& k, std::array<DirGuide, 2>& dirs,
                           const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from,
                           INT_T* value)
{
    // The channel check keeps guide_settle's chan - 1 index in range, and from selects one of the
    // two directions.
    if (!rx.active || chan < 1 || chan > 14 || from > 1) {
        return OPRT_INVALID_PARM;
    }
    // A finished receiver decodes nothing further.
    if (rx.done) {
        return report_done(rx, k);
    }
    DirGuide& d = dirs[from];
    // Once a direction's two bases agreed, each of its frames becomes len minus the first base,
    // and no guide is looked for.
    if (d.status != 0) {
        *value = static_cast<INT_T>(len) - d.bsc_val[0];
        return 1;
    }
    const INT_T base = guide_push(d.guide, len, k.guide);
    if (base < 0) {
        return -1;
    }
    PR_DEBUG("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", from, base + 1 + k.guide[0],
             base + 1 + k.guide[1], base + 1 + k.guide[2], base + 1 + k.guide[3], d.vrif_cnt, base);
    BOOL_T equal = FALSE;
    const OPERATE_RET r =
        guide_settle(guide_ctx(rx, k), d.vrif_cnt, d.bsc_val, base, chan, src, bssid, &equal);
    // Only agreement switches the direction to data; a first or mismatched capture leaves it in
    // the guide phase.
    if (equal) {
        d.status = 1;
    } else if (k.drop_unsettled_guide && d.vrif_cnt == 0) {
        d.guide.clear();
    }
    return r;
}

OPERATE_RET receiver_mimo(Receiver& rx, const ReceiverKind& k, SCHAR_T rssi, MIMO_TYPE_E type, USHORT_T len,
                          BYTE_T chan, INT_T* value)
{
    // The type indexes the four per-type windows, so values above MIMO_TYPE_LDPC are refused.
    if (!rx.active || chan < 1 || chan > 14 || static_cast<UINT_T>(type) > MIMO_TYPE_LDPC) {
        return OPRT_INVALID_PARM;
    }
    if (rx.done) {
        return report_done(rx, k);
    }
    return mimo_step(guide_ctx(rx, k), rx.mimo, rssi, type, len, chan, k.guide, value);
}
} // namespace bc_len
