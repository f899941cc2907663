// AirKiss broadcast receiver. Both directions share one data buffer, so a
// transmission heard partly each way still completes.
#include "device/prov/ak_bc.h"

#include "base/crypto/crc8.h"
#include "base/log/log.h"
#include "base/util/json_mask.h"
#include "base/util/log_esc.h"
#include "device/prov/bc_len_decode.h"

#include <cstring>

namespace
{
constexpr std::array<BYTE_T, 4> kGuide = {0, 1, 2, 3};
constexpr INT_T kMaxTotal = 98;
constexpr INT_T kMaxPasswd = 64;
constexpr INT_T kMaxSsid = 32;

struct AkDir {
    BYTE_T status = 0; // 0 guide, 1 data
    bc_len::Guide guide;
    BYTE_T vrif_cnt = 0;
    std::array<INT_T, 2> bsc_val{};
    std::array<BYTE_T, 4> rv_mgk{};
    BYTE_T rm_cnt = 0;
    std::array<BYTE_T, 4> rv_pf{};
    BYTE_T rp_cnt = 0;
    bc_len::SeqWindow data;
};

struct AkBc {
    BYTE_T active = 0;
    BYTE_T status = 0; // 4 done
    BYTE_T lock_chan = 0;
    std::array<UINT_T, 14> chan_pack_cnt{};
    LOCK_CHAN_CALLBACK lc_cb = nullptr;
    NW_CFG_FIN_CALLBACK ncf_cb = nullptr;
    BYTE_T send_ncf_cb = 0;
    const AP_IF_S* scan_ap = nullptr;
    UINT_T scan_ap_num = 0;
    std::array<AkDir, 2> ak_data{};
    bc_len::MimoLock mimo;
    BYTE_T mgk_flag = 0;
    BYTE_T mgk_cnt = 0;
    BYTE_T mgk_t_len = 0;
    BYTE_T mgk_s_crc = 0;
    BYTE_T pr_flag = 0;
    BYTE_T p_len = 0;
    BYTE_T random = 0;
    BYTE_T need_seq = 0; // the highest data index
    UINT_T recv_finish_flag = 0;
    UINT_T recv_da_flag = 0;
    std::array<BYTE_T, kMaxTotal> recv_buf{};
    WL_CFG_COM_IF_S wl_if{};
};

AkBc s_ak;

// Forgets the magic, prefix and data: decoding starts over on the same base.
VOID_T restart_decoding()
{
    s_ak.mgk_flag = 0;
    s_ak.mgk_cnt = 0;
    s_ak.pr_flag = 0;
    s_ak.need_seq = 0;
    s_ak.recv_finish_flag = 0;
    s_ak.recv_da_flag = 0;
    s_ak.recv_buf.fill(0);
    for (auto& d : s_ak.ak_data) {
        d.rm_cnt = 0;
        d.rp_cnt = 0;
        d.data.clear();
    }
}

BYTE_T seq_len(BYTE_T index, const VOID_T*)
{
    if (!s_ak.mgk_flag || index > s_ak.need_seq) {
        return 0; // beyond the buffer the magic announced
    }
    const BYTE_T rem = static_cast<BYTE_T>(s_ak.mgk_t_len % 4);
    return (index == s_ak.need_seq && rem != 0) ? rem : 4;
}

// A window of four values whose high nibbles are first..first+3; the values out.
BOOL_T push4(std::array<BYTE_T, 4>& ring, BYTE_T& cnt, BYTE_T v, BYTE_T first)
{
    if (cnt == 4) {
        ring = {ring[1], ring[2], ring[3], 0};
        --cnt;
    }
    ring[cnt++] = v;
    if (cnt < 4) {
        return FALSE;
    }
    for (BYTE_T k = 0; k < 4; ++k) {
        if ((ring[k] >> 4) != first + k) {
            return FALSE;
        }
    }
    return TRUE;
}

OPERATE_RET magic_step(AkDir& d, BYTE_T v)
{
    if (!push4(d.rv_mgk, d.rm_cnt, v, 0)) {
        return 1;
    }
    const auto& m = d.rv_mgk;
    PR_DEBUG("mgk_parse Temp Buf :%02x %02x %02x %02x", m[0], m[1], m[2], m[3]);
    const BYTE_T hi = (m[0] & 0x0F) == 8 ? 0 : (m[0] & 0x0F);
    const INT_T total = (hi << 4) | (m[1] & 0x0F);
    const BYTE_T s_crc = static_cast<BYTE_T>(((m[2] & 0x0F) << 4) | (m[3] & 0x0F));
    d.rm_cnt = 0;
    if (total > kMaxTotal) {
        return 1;
    }
    if (s_ak.mgk_cnt > 0 && s_ak.mgk_t_len == total && s_ak.mgk_s_crc == s_crc) {
        // The SSID CRC is carried but never compared: the data CRCs already guard it.
        const INT_T seqs = (total + 3) / 4;
        s_ak.mgk_flag = 1;
        s_ak.recv_finish_flag = (1U << seqs) - 1U;
        s_ak.need_seq = static_cast<BYTE_T>(seqs > 0 ? seqs - 1 : 0);
        PR_DEBUG("Rev mgk Success,totalLen %02x, finish_flag:%x need_seq:%d", total, s_ak.recv_finish_flag,
                 s_ak.need_seq);
        return NW_CFG_PROGRESS;
    }
    s_ak.mgk_t_len = static_cast<BYTE_T>(total);
    s_ak.mgk_s_crc = s_crc;
    s_ak.mgk_cnt = 1;
    return 1;
}

OPERATE_RET prefix_step(AkDir& d, BYTE_T v)
{
    if (!push4(d.rv_pf, d.rp_cnt, v, 4)) {
        return 1;
    }
    const auto& p = d.rv_pf;
    const BYTE_T p_len = static_cast<BYTE_T>(((p[0] & 0x0F) << 4) | (p[1] & 0x0F));
    const BYTE_T p_crc = static_cast<BYTE_T>(((p[2] & 0x0F) << 4) | (p[3] & 0x0F));
    d.rp_cnt = 0;
    if (p_len > kMaxPasswd || get_crc_8(&p_len, 1) != p_crc) {
        return 1;
    }
    PR_DEBUG("mgk_prefix Temp Buf :%02x %02x %02x %02x", p[0], p[1], p[2], p[3]);
    s_ak.pr_flag = 1;
    s_ak.p_len = p_len;
    PR_DEBUG("Rev mgk_prefix Success,p_len %02x, finish_flag:%x", p_len, s_ak.recv_finish_flag);
    return NW_CFG_PROGRESS;
}

VOID_T data_step(AkDir& d, USHORT_T v)
{
    bc_len::Sequence seq{};
    if (!bc_len::seq_push(d.data, v, seq_len, nullptr, &seq)) {
        return;
    }
    if (!bc_len::seq_crc_ok(seq)) {
        return; // the window is already reset
    }
    if (s_ak.recv_da_flag & (1U << seq.index)) {
        return;
    }
    std::memcpy(&s_ak.recv_buf[4U * seq.index], seq.data.data(), seq.n);
    s_ak.recv_da_flag |= 1U << seq.index;
    PR_DEBUG("index:%d data:%02x %02x %02x %02x", seq.index, seq.data[0], seq.data[1], seq.data[2],
             seq.data[3]);
    PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x", seq.index, s_ak.recv_finish_flag,
             s_ak.recv_da_flag);
}

OPERATE_RET try_complete()
{
    if (!s_ak.mgk_flag || !s_ak.pr_flag || s_ak.recv_da_flag != s_ak.recv_finish_flag) {
        return NW_CFG_PROGRESS;
    }
    const INT_T s_len = static_cast<INT_T>(s_ak.mgk_t_len) - s_ak.p_len - 1;
    if (s_len < 0 || s_len > kMaxSsid) {
        PR_ERR("ssid len error:%d, start over", s_len);
        restart_decoding();
        return -1;
    }
    WL_CFG_COM_IF_S& w = s_ak.wl_if;
    w = WL_CFG_COM_IF_S{};
    std::memcpy(w.passwd, s_ak.recv_buf.data(), s_ak.p_len);
    w.p_len = s_ak.p_len;
    s_ak.random = s_ak.recv_buf[s_ak.p_len];
    std::memcpy(w.ssid, &s_ak.recv_buf[s_ak.p_len + 1U], static_cast<size_t>(s_len));
    w.s_len = static_cast<BYTE_T>(s_len);
    PR_NOTICE("Rev Data Success,ssid:%s pwd:%s random:%02x", log_esc(w.ssid).s, log_secret_text(w.passwd),
              s_ak.random);
    s_ak.status = 4;
    return 0;
}

OPERATE_RET data_value(AkDir& d, INT_T v)
{
    if (v < 0 || v > 0x1FF) {
        return -1;
    }
    if (!s_ak.mgk_flag && v < 0x40) {
        const OPERATE_RET r = magic_step(d, static_cast<BYTE_T>(v));
        if (r != 1) {
            return r;
        }
    } else if (!s_ak.pr_flag && v >= 0x40 && v < 0x80) {
        const OPERATE_RET r = prefix_step(d, static_cast<BYTE_T>(v));
        if (r != 1) {
            return r;
        }
    } else if (v >= 0x80) {
        data_step(d, static_cast<USHORT_T>(v));
    }
    return try_complete();
}

OPERATE_RET report_done()
{
    if (!s_ak.send_ncf_cb) {
        s_ak.send_ncf_cb = 1;
        s_ak.ncf_cb(NW_CFG_TYPE_AIRKISS, &s_ak.wl_if);
    }
    return 0;
}

// A guide base found; both decoders (directions and MIMO) settle the same way.
bc_len::GuideCtx guide_ctx()
{
    return {&s_ak.chan_pack_cnt, &s_ak.lock_chan, s_ak.lc_cb, NW_CFG_TYPE_AIRKISS, TRUE};
}
} // namespace

OPERATE_RET ak_bc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb, const AP_IF_S* scan_ap,
                       UINT_T scan_ap_num)
{
    if (lc_cb == nullptr || ncf_cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    s_ak = AkBc{};
    s_ak.active = 1;
    s_ak.lc_cb = lc_cb;
    s_ak.ncf_cb = ncf_cb;
    s_ak.scan_ap = scan_ap;
    s_ak.scan_ap_num = scan_ap_num;
    return OPRT_OK;
}

OPERATE_RET ak_bc_parse(const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from)
{
    if (!s_ak.active || chan < 1 || chan > 14 || from > 1) {
        return OPRT_INVALID_PARM;
    }
    if (s_ak.status == 4) {
        return report_done();
    }
    AkDir& d = s_ak.ak_data[from];
    if (d.status == 0) {
        const INT_T base = bc_len::guide_push(d.guide, len, kGuide);
        if (base < 0) {
            return -1;
        }
        PR_DEBUG("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", from, base + 1, base + 2, base + 3,
                 base + 4, d.vrif_cnt, base);
        BOOL_T equal = FALSE;
        const OPERATE_RET r =
            bc_len::guide_settle(guide_ctx(), d.vrif_cnt, d.bsc_val, base, chan, src, bssid, &equal);
        if (equal) {
            d.status = 1;
        } else if (d.vrif_cnt == 0) {
            d.guide.clear();
        }
        return r;
    }
    return data_value(d, static_cast<INT_T>(len) - d.bsc_val[0]);
}

OPERATE_RET mimo_ak_bc_parse(SCHAR_T rssi, MIMO_TYPE_E type, BYTE_T mcs, USHORT_T len, BYTE_T chan)
{
    (void)mcs;
    if (!s_ak.active || chan < 1 || chan > 14 || static_cast<UINT_T>(type) > MIMO_TYPE_LDPC) {
        return OPRT_INVALID_PARM;
    }
    if (s_ak.status == 4) {
        return report_done();
    }
    INT_T value = 0;
    const OPERATE_RET r = bc_len::mimo_step(guide_ctx(), s_ak.mimo, rssi, type, len, chan, kGuide, &value);
    return r == 1 ? data_value(s_ak.ak_data[0], value) : r;
}

INT_T get_airkiss_random(VOID_T)
{
    return s_ak.active && s_ak.status == 4 ? static_cast<INT_T>(s_ak.random) : -1;
}

VOID_T ak_bc_uninit(VOID_T)
{
    s_ak = AkBc{};
}
