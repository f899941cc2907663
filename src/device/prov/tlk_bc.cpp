// Broadcast-length receiver. Layout of the data: P, P password bytes, T, T
// token bytes, then the network name.
#include "device/prov/tlk_bc.h"

#include "base/crypto/crc8.h"
#include "base/log/log.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "device/prov/bc_len_decode.h"
#include "device/prov/bc_receiver.h"

#include <cstring>

namespace
{
constexpr std::array<BYTE_T, 4> kTlkGuide = {0, 2, 5, 9};
constexpr INT_T kTlkMaxPasswd = 64;
constexpr INT_T kMaxToken = 16;
constexpr INT_T kTlkMaxSsid = 32;

constexpr bc_len::ReceiverKind kTlk = {NW_CFG_TYPE_BC_LEN, kTlkGuide, FALSE, false};

// Per-direction collectors, indexed by the frame's `from`: sliding windows of the last 4 magic
// values and the last 6 CRC-field values, plus the sequence window for data values.
struct TlkDir {
    std::array<BYTE_T, 4> rv_mgk{};
    BYTE_T rm_cnt = 0;
    std::array<BYTE_T, 6> rv_crc{};
    BYTE_T rc_cnt = 0;
    bc_len::SeqWindow data;
};

struct TlkBc {
    bc_len::Receiver rx;
    std::array<bc_len::DirGuide, 2> dirs{};
    std::array<TlkDir, 2> tlk_data{};
    BYTE_T mgk_flag = 0;
    BYTE_T t_len = 0;
    BYTE_T need_seq = 0; // the number of data sequences
    // Has bit i set for each of the need_seq expected sequences, and reception is complete when
    // recv_da_flag equals it, e.g. need_seq 10 gives 0x3FF.
    UINT64_T recv_finish_flag = 0;
    UINT64_T recv_da_flag = 0;
    std::array<BYTE_T, 3> crc_da{};
    BYTE_T crc_cnt = 0;
    BYTE_T crc = 0;
    BYTE_T crc_state = 0; // 0 none, 1 one reading, 2 agreed
    // Reassembled data, with 4 bytes per sequence placed at offset 4 × index.
    std::array<BYTE_T, 256> buf{};
};

TlkBc s_tlk;

BYTE_T tlk_seq_len(BYTE_T index, const VOID_T*)
{
    // Until the magic gives the length, every index gets length 0; afterwards only indices below
    // need_seq get 4 data bytes.
    return (s_tlk.mgk_flag && index < s_tlk.need_seq) ? 4 : 0;
}

// True when the high nibbles run first, first+1 and so on; with first 1 the magic needs 0x1?,
// 0x2?, 0x3?, 0x4?.
BOOL_T nibbles_from(const BYTE_T* v, size_t n, BYTE_T first)
{
    for (size_t k = 0; k < n; ++k) {
        if ((v[k] >> 4) != first + k) {
            return FALSE;
        }
    }
    return TRUE;
}

template <size_t N> VOID_T push(std::array<BYTE_T, N>& ring, BYTE_T& cnt, BYTE_T v)
{
    // When the window is full the oldest value is dropped, so cnt never exceeds N and the newest
    // value sits at cnt-1.
    if (cnt == N) {
        for (size_t i = 1; i < N; ++i) {
            ring[i - 1] = ring[i];
        }
        --cnt;
    }
    ring[cnt++] = v;
}

// The length byte and its CRC-8, as the magic and the data-CRC field carry them.
BOOL_T length_checks(const BYTE_T* v, BYTE_T* total)
{
    *total = static_cast<BYTE_T>(((v[0] & 0x0F) << 4) | (v[1] & 0x0F));
    const BYTE_T crc = static_cast<BYTE_T>(((v[2] & 0x0F) << 4) | (v[3] & 0x0F));
    // The length is built from the low nibbles of v[0] and v[1], and its CRC-8 from v[2] and v[3];
    // if they disagree the reading is rejected.
    return get_crc_8(total, 1) == crc;
}

VOID_T clear_crc_readings()
{
    s_tlk.crc_cnt = 0;
    s_tlk.crc_state = 0;
    s_tlk.crc_da.fill(0);
}

VOID_T clear_data()
{
    s_tlk.recv_da_flag = 0;
    s_tlk.buf.fill(0);
}

// Returns 1 to pass the value on to the magic and data steps, or NW_CFG_PROGRESS when three
// readings disagreed and were cleared.
OPERATE_RET crc_step(TlkDir& d, BYTE_T v)
{
    push(d.rv_crc, d.rc_cnt, v);
    BYTE_T total = 0;
    // Needs six values with high nibbles 1..6 and a length that matches its CRC-8; the low nibbles
    // of the last two values then form the data CRC.
    if (d.rc_cnt < 6 || !nibbles_from(d.rv_crc.data(), 6, 1) || !length_checks(d.rv_crc.data(), &total)) {
        return 1;
    }
    const auto& c = d.rv_crc;
    PR_DEBUG("crc_da:%02x %02x %02x %02x %02x %02x", c[0], c[1], c[2], c[3], c[4], c[5]);
    d.rc_cnt = 0;
    const BYTE_T reading = static_cast<BYTE_T>(((c[4] & 0x0F) << 4) | (c[5] & 0x0F));
    s_tlk.crc_da[s_tlk.crc_cnt++] = reading;
    // The first reading is used at once (state 1), and an equal second one makes it agreed. If the
    // two differ, a third matching either one is taken; otherwise all readings are discarded.
    if (s_tlk.crc_cnt == 1) {
        s_tlk.crc = reading;
        s_tlk.crc_state = 1;
    } else if (s_tlk.crc_cnt == 2) {
        if (s_tlk.crc_da[0] == s_tlk.crc_da[1]) {
            s_tlk.crc_state = 2;
        }
    } else {
        const auto& r = s_tlk.crc_da;
        if (r[2] == r[0] || r[2] == r[1]) {
            s_tlk.crc = r[2];
            s_tlk.crc_state = 2;
            PR_DEBUG("tlk_bc->crc:%02x", s_tlk.crc);
        } else {
            PR_DEBUG("tlk_bc->crc error: %02x %02x %02x", r[0], r[1], r[2]);
            clear_crc_readings();
            return NW_CFG_PROGRESS;
        }
    }
    return 1;
}

// Reads a 4-value magic that gives the total data length. Returns NW_CFG_PROGRESS once it is
// accepted, else 1 so the value continues to the data step.
OPERATE_RET tlk_magic_step(TlkDir& d, BYTE_T v)
{
    push(d.rv_mgk, d.rm_cnt, v);
    if (d.rm_cnt < 4) {
        return 1;
    }
    const auto& m = d.rv_mgk;
    PR_DEBUG("mgk data:%04x %04x %04x %04x", m[0], m[1], m[2], m[3]);
    BYTE_T total = 0;
    // A window whose nibbles do not line up keeps sliding; one that lines up but fails the CRC is
    // dropped whole.
    if (!nibbles_from(m.data(), 4, 1)) {
        return 1;
    }
    d.rm_cnt = 0;
    if (!length_checks(m.data(), &total)) {
        return 1; // reading discarded; the value goes on to the data step
    }
    s_tlk.mgk_flag = 1;
    s_tlk.t_len = total;
    // Four data bytes per sequence, rounded up: total 37 gives need_seq 10 and a finish flag of
    // 0x3FF, and 64 or more sequences set all bits.
    s_tlk.need_seq = static_cast<BYTE_T>((total + 3) / 4);
    s_tlk.recv_finish_flag = s_tlk.need_seq >= 64 ? ~0ULL : (1ULL << s_tlk.need_seq) - 1ULL;
    PR_DEBUG("t_len check ok.Need Seq:%d Flag:%llx", s_tlk.need_seq,
             static_cast<unsigned long long>(s_tlk.recv_finish_flag));
    return NW_CFG_PROGRESS;
}

VOID_T tlk_data_step(TlkDir& d, BYTE_T from, USHORT_T v)
{
    bc_len::Sequence seq{};
    const auto w = d.data.v;
    // A sequence counts only when it is complete and its own CRC checks; a later copy of the same
    // index overwrites it.
    if (!bc_len::seq_push(d.data, v, tlk_seq_len, nullptr, &seq) || !bc_len::seq_crc_ok(seq)) {
        return;
    }
    std::memcpy(&s_tlk.buf[4U * seq.index], seq.data.data(), 4);
    s_tlk.recv_da_flag |= 1ULL << seq.index;
    PR_RAW_AT(LOG_LEVEL_DEBUG, "sort_rev_data: 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x", w[1], w[2], w[3],
              w[4], w[5], v);
    PR_DEBUG("from:%d index:%d crc ok. finish_flag:0x%llx recv_da_flag:0x%llx", from, seq.index,
             static_cast<unsigned long long>(s_tlk.recv_finish_flag),
             static_cast<unsigned long long>(s_tlk.recv_da_flag));
}

OPERATE_RET tlk_try_complete()
{
    if (!s_tlk.mgk_flag || s_tlk.recv_da_flag != s_tlk.recv_finish_flag) {
        return NW_CFG_PROGRESS;
    }
    PR_DEBUG("ALL Rev Finish");
    const auto& b = s_tlk.buf;
    const INT_T total = s_tlk.t_len;
    const INT_T p = b[0];
    // The token length byte follows the password, so it is read only when p is in range. The name
    // fills the rest of total, e.g. p 8, t 16 and total 37 give s 11.
    const INT_T t = p <= kTlkMaxPasswd ? b[1U + p] : 0;
    const INT_T s = total - p - t - 2;
    if (p > kTlkMaxPasswd || t > kMaxToken || s < 0 || s > kTlkMaxSsid) {
        PR_ERR("length over limit p:%d t:%d s:%d, start over", p, t, s);
        clear_data();
        return -1;
    }
    // With no data-CRC reading yet the data is accepted unchecked; otherwise the CRC-8 over total
    // bytes must match.
    if (s_tlk.crc_state != 0) {
        if (s_tlk.crc_state == 1) {
            PR_DEBUG("total_len: %02X ", total);
        }
        const BYTE_T crc = get_crc_8(b.data(), static_cast<USHORT_T>(total));
        if (crc != s_tlk.crc) {
            PR_ERR("data crc is failed %02X %02X", crc, s_tlk.crc);
            // Clears the collected sequences (and on a CRC failure the readings too) but keeps the
            // magic, so the same length serves the next round.
            clear_data();
            clear_crc_readings();
            return -1;
        }
        PR_DEBUG("data crc is success, crc_cnt:%d", s_tlk.crc_cnt);
    }
    WL_CFG_COM_IF_S& w = s_tlk.rx.wl_if;
    w = WL_CFG_COM_IF_S{};
    std::memcpy(w.passwd, &b[1], static_cast<size_t>(p));
    w.p_len = static_cast<BYTE_T>(p);
    std::memcpy(w.token, &b[2U + p], static_cast<size_t>(t));
    w.t_len = static_cast<BYTE_T>(t);
    std::memcpy(w.ssid, &b[2U + p + t], static_cast<size_t>(s));
    w.s_len = static_cast<BYTE_T>(s);
    PR_DEBUG("Parse Passwd Len:%d", p);
    PR_DEBUG("Parse Passwd :%s", log_secret_text(w.passwd));
    PR_DEBUG("Parse Token Len:%d", t);
    PR_DEBUG("Parse Token:%s", log_secret_text(w.token));
    PR_DEBUG("Parse SSID Len:%d", s);
    PR_DEBUG("Parse SSID:%s", log_esc(w.ssid).s);
    s_tlk.rx.done = 1;
    return 0;
}

OPERATE_RET tlk_data_value(TlkDir& d, BYTE_T from, INT_T v)
{
    if (v < 0 || v > 0x1FF) {
        return -1;
    }
    // Values 16..111 feed the CRC-field window until the CRC is agreed, and 16..79 also feed the
    // magic window until a magic is accepted; one value can feed several steps.
    if (s_tlk.crc_state < 2 && v >= 16 && v <= 111) {
        const OPERATE_RET r = crc_step(d, static_cast<BYTE_T>(v));
        if (r != 1) {
            return r;
        }
    }
    if (!s_tlk.mgk_flag && v >= 16 && v <= 79) {
        const OPERATE_RET r = tlk_magic_step(d, static_cast<BYTE_T>(v));
        if (r != 1) {
            return r;
        }
    }
    if (v >= 0x80) {
        tlk_data_step(d, from, static_cast<USHORT_T>(v));
    }
    // Only a value that passed through the earlier steps reaches this completeness check.
    return tlk_try_complete();
}

} // namespace

OPERATE_RET tlk_bc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb, const AP_IF_S* scan_ap,
                        UINT_T scan_ap_num)
{
    // Built in a local, so a failed start leaves the current state untouched.
    TlkBc fresh{};
    const OPERATE_RET rc = bc_len::receiver_start(fresh.rx, lc_cb, ncf_cb, scan_ap, scan_ap_num);
    if (rc == OPRT_OK) {
        s_tlk = fresh;
    }
    return rc;
}

OPERATE_RET tlk_bc_parse(const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from)
{
    INT_T value = 0;
    const OPERATE_RET r =
        bc_len::receiver_frame(s_tlk.rx, kTlk, s_tlk.dirs, src, bssid, len, chan, from, &value);
    // receiver_frame returns 1 when it extracted a length value for this direction; any other
    // result is passed through.
    return r == 1 ? tlk_data_value(s_tlk.tlk_data[from], from, value) : r;
}

OPERATE_RET mimo_tlk_bc_parse(SCHAR_T rssi, MIMO_TYPE_E type, BYTE_T mcs, USHORT_T len, BYTE_T chan)
{
    (void)mcs;
    INT_T value = 0;
    const OPERATE_RET r = bc_len::receiver_mimo(s_tlk.rx, kTlk, rssi, type, len, chan, &value);
    // MIMO frames carry no direction, so they all use direction 0's collectors.
    return r == 1 ? tlk_data_value(s_tlk.tlk_data[0], 0, value) : r;
}

VOID_T tlk_bc_uninit(VOID_T)
{
    s_tlk = TlkBc{};
}
