// AirKiss broadcast receiver. Both directions share one data buffer, so a
// transmission heard partly each way still completes.
#include "device/prov/ak_bc.h"

#include "base/crypto/crc8.h"
#include "base/log/log.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "device/prov/bc_len_decode.h"
#include "device/prov/bc_receiver.h"

#include <cstring>

namespace
{
constexpr std::array<BYTE_T, 4> kGuide = {0, 1, 2, 3};
// kMaxTotal caps the announced total length and sizes recv_buf; the other two limits cap the
// password and SSID lengths checked later.
constexpr INT_T kMaxTotal = 98;
constexpr INT_T kMaxPasswd = 64;
constexpr INT_T kMaxSsid = 32;

constexpr bc_len::ReceiverKind kAk = {NW_CFG_TYPE_AIRKISS, kGuide, TRUE, true};

// Partial state of one direction: the latest magic and prefix values seen and a data sequence in
// progress; from selects which direction a frame feeds.
struct AkDir {
    std::array<BYTE_T, 4> rv_mgk{};
    BYTE_T rm_cnt = 0;
    std::array<BYTE_T, 4> rv_pf{};
    BYTE_T rp_cnt = 0;
    bc_len::SeqWindow data;
};

struct AkBc {
    bc_len::Receiver rx;
    std::array<bc_len::DirGuide, 2> dirs{};
    std::array<AkDir, 2> ak_data{};
    // Shared by both directions: the magic's total length and SSID CRC, the prefix's password
    // length, and bitmasks of expected and received sequences, one bit per 4-byte index.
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

// Tells seq_push the byte count of a sequence, which is 4 or, for the last index, the remainder;
// total 10 makes need_seq 2, whose length is 2.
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
    // A full window slides left by one, so the four most recent values are the ones tested.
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
    // A low nibble of 8 in the first value is read as a high nibble of 0.
    const BYTE_T hi = (m[0] & 0x0F) == 8 ? 0 : (m[0] & 0x0F);
    const INT_T total = (hi << 4) | (m[1] & 0x0F);
    const BYTE_T s_crc = static_cast<BYTE_T>(((m[2] & 0x0F) << 4) | (m[3] & 0x0F));
    d.rm_cnt = 0;
    if (total > kMaxTotal) {
        return 1;
    }
    // The magic is taken only when two successive decodes, from either direction, agree on total
    // and SSID CRC; a mismatch stores the new pair and waits for its repeat.
    if (s_ak.mgk_cnt > 0 && s_ak.mgk_t_len == total && s_ak.mgk_s_crc == s_crc) {
        // The SSID CRC is carried but never compared: the data CRCs already guard it.
        const INT_T seqs = (total + 3) / 4;
        s_ak.mgk_flag = 1;
        // One bit per sequence: total 10 gives 3 sequences and mask 0b111.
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
    // The password length must match its CRC-8 and stay within kMaxPasswd; otherwise the window
    // starts over.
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
    // A sequence already stored is ignored, so a copy heard on the other direction never
    // overwrites it.
    if (s_ak.recv_da_flag & (1U << seq.index)) {
        return;
    }
    // Sequence index i lands at byte offset 4*i, with its length taken from seq_len.
    std::memcpy(&s_ak.recv_buf[4U * seq.index], seq.data.data(), seq.n);
    s_ak.recv_da_flag |= 1U << seq.index;
    PR_DEBUG("index:%d data:%02x %02x %02x %02x", seq.index, seq.data[0], seq.data[1], seq.data[2],
             seq.data[3]);
    PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x", seq.index, s_ak.recv_finish_flag,
             s_ak.recv_da_flag);
}

OPERATE_RET try_complete()
{
    // Completion needs the magic, the prefix and every expected sequence bit; until then each
    // value reports progress.
    if (!s_ak.mgk_flag || !s_ak.pr_flag || s_ak.recv_da_flag != s_ak.recv_finish_flag) {
        return NW_CFG_PROGRESS;
    }
    // The buffer holds the password, one random byte, then the SSID: total 20 with password 8
    // leaves an SSID of 11.
    const INT_T s_len = static_cast<INT_T>(s_ak.mgk_t_len) - s_ak.p_len - 1;
    if (s_len < 0 || s_len > kMaxSsid) {
        PR_ERR("ssid len error:%d, start over", s_len);
        restart_decoding();
        return -1;
    }
    WL_CFG_COM_IF_S& w = s_ak.rx.wl_if;
    w = WL_CFG_COM_IF_S{};
    std::memcpy(w.passwd, s_ak.recv_buf.data(), s_ak.p_len);
    w.p_len = s_ak.p_len;
    s_ak.random = s_ak.recv_buf[s_ak.p_len];
    std::memcpy(w.ssid, &s_ak.recv_buf[s_ak.p_len + 1U], static_cast<size_t>(s_len));
    w.s_len = static_cast<BYTE_T>(s_len);
    PR_NOTICE("Rev Data Success,ssid:%s pwd:%s random:%02x", log_esc(w.ssid).s, log_secret_text(w.passwd),
              s_ak.random);
    s_ak.rx.done = 1;
    return 0;
}

OPERATE_RET data_value(AkDir& d, INT_T v)
{
    // Values below 0x40 feed the magic until it is found, and 0x40 to 0x7F feed the prefix until
    // it is found. Values 0x80 and above feed the data sequences, and any others are ignored.
    if (v < 0 || v > 0x1FF) {
        return -1;
    }
    if (!s_ak.mgk_flag && v < 0x40) {
        const OPERATE_RET r = magic_step(d, static_cast<BYTE_T>(v));
        // 1 means the step took the value without a result, so control falls through to the
        // completion check.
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

} // namespace

OPERATE_RET ak_bc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb, const AP_IF_S* scan_ap,
                       UINT_T scan_ap_num)
{
    // The receiver is started in a fresh object that is copied in only on success, so a failed
    // start leaves the previous state as it was.
    AkBc fresh{};
    const OPERATE_RET rc = bc_len::receiver_start(fresh.rx, lc_cb, ncf_cb, scan_ap, scan_ap_num);
    if (rc == OPRT_OK) {
        s_ak = fresh;
    }
    return rc;
}

OPERATE_RET ak_bc_parse(const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from)
{
    INT_T value = 0;
    const OPERATE_RET r =
        bc_len::receiver_frame(s_ak.rx, kAk, s_ak.dirs, src, bssid, len, chan, from, &value);
    // from picks an entry of a two-entry array, so it must be 0 or 1 whenever a value comes
    // through.
    return r == 1 ? data_value(s_ak.ak_data[from], value) : r;
}

OPERATE_RET mimo_ak_bc_parse(SCHAR_T rssi, MIMO_TYPE_E type, BYTE_T mcs, USHORT_T len, BYTE_T chan)
{
    (void)mcs;
    INT_T value = 0;
    const OPERATE_RET r = bc_len::receiver_mimo(s_ak.rx, kAk, rssi, type, len, chan, &value);
    // MIMO values carry no direction and always feed the first direction's state.
    return r == 1 ? data_value(s_ak.ak_data[0], value) : r;
}

INT_T get_airkiss_random(VOID_T)
{
    // -1 until a started receiver has finished decoding.
    return s_ak.rx.active && s_ak.rx.done ? static_cast<INT_T>(s_ak.random) : -1;
}

VOID_T ak_bc_uninit(VOID_T)
{
    s_ak = AkBc{};
}
