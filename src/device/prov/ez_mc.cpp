// EZ multicast receiver.
#include "device/prov/ez_mc.h"

#include "base/crypto/aes.h"
#include "base/crypto/crc32.h"
#include "base/log/log.h"
#include "device/prov/ez_key.h"

#include <array>
#include <cstring>

namespace
{

// One field: SSID (0x40), password ciphertext (0x00) or token (0x20).
struct EmdRecvParse {
    // The type bits (a & 0x60) of the data frames that belong to this field.
    BYTE_T preamble = 0;
    BYTE_T cap = 0;      // the field's buffer
    INT_T len_crc32 = 0; // length + 4; 0 until index 0 arrived
    UINT_T crc32 = 0;
    // Bit i is set once index i was stored; compared against code_check_state.
    UINT64_T len_crc32_flag = 0;
    std::array<BYTE_T, 64> data{};
};

struct EzMc {
    BYTE_T active = 0;
    BYTE_T status = 0; // 0 header, 1 data, 2 complete
    // Bits 0..2, one per header field matched; 0x07 ends the header phase.
    BYTE_T hd_len_flag = 0;
    // Set by the first header frame; only then do frames count towards channel and access-point
    // statistics.
    BYTE_T hd_seen = 0;
    std::array<EmdRecvParse, 3> grp{};
    BYTE_T lock_chan = 0;
    BYTE_T locked = 0;
    std::array<UINT_T, 14> chan_pack_cnt{};
    std::array<std::array<BYTE_T, 6>, 4> bssid_ary{};
    BYTE_T bssid_in = 0;
    BYTE_T bssid_cnt = 0;
    LOCK_CHAN_CALLBACK lc_cb = nullptr;
    NW_CFG_FIN_CALLBACK ncf_cb = nullptr;
    BYTE_T send_ncf_cb = 0;
    WL_CFG_COM_IF_S wl_if{};
};

// One receiver state for the whole process; init and uninit reset it wholesale.
EzMc s_ez;

enum { GRP_SSID = 0, GRP_PSWD = 1, GRP_TOKEN = 2 };

// Locks at most once. The channel with the most counted frames wins over this frame's channel when
// it has any: 10 frames counted on channel 6 and a frame on channel 1 lock channel 6.
VOID_T lock_channel(const BYTE_T* src, const BYTE_T* bssid, BYTE_T chan)
{
    if (s_ez.locked) {
        return;
    }
    size_t best = 0;
    for (size_t i = 1; i < s_ez.chan_pack_cnt.size(); ++i) {
        if (s_ez.chan_pack_cnt[i] > s_ez.chan_pack_cnt[best]) {
            best = i;
        }
    }
    BYTE_T chosen = chan;
    if (best + 1 != chan && s_ez.chan_pack_cnt[best] > 0) {
        chosen = static_cast<BYTE_T>(best + 1);
    }
    PR_DEBUG("EZ Lock Chan %d %d", chan, chosen);
    s_ez.locked = 1;
    s_ez.lock_chan = chosen;
    s_ez.lc_cb(NW_CFG_TYPE_EZ, src, bssid, chosen);
}

// Four recorded frames in a row from one access point lock the channel even before the header is
// complete.
VOID_T record_bssid(const BYTE_T* src, const BYTE_T* bssid, BYTE_T chan)
{
    if (s_ez.locked || !s_ez.hd_seen) {
        return;
    }
    std::memcpy(s_ez.bssid_ary[s_ez.bssid_in].data(), bssid, 6);
    s_ez.bssid_in = static_cast<BYTE_T>((s_ez.bssid_in + 1) % 4);
    if (s_ez.bssid_cnt < 4) {
        ++s_ez.bssid_cnt;
    }
    if (s_ez.bssid_cnt < 4) {
        return;
    }
    for (const auto& b : s_ez.bssid_ary) {
        if (b != s_ez.bssid_ary[0]) {
            return;
        }
    }
    lock_channel(src, bssid, chan);
}

OPERATE_RET header_phase(BYTE_T a, BYTE_T b, BYTE_T c, const BYTE_T* src, const BYTE_T* bssid, BYTE_T chan)
{
    if (a >= 'x' && a <= 'z') {
        s_ez.hd_seen = 1;
        s_ez.chan_pack_cnt[chan - 1U]++;
        record_bssid(src, bssid, chan);
        // a & 3 gives field 0, 1 or 2 for 'x', 'y', 'z'; field s expects pattern character 2s in c
        // and 2s+1 in b, so 'x' wants c == 'Q' and b == 'Z'.
        const BYTE_T s = a & 3;
        const BYTE_T bit = static_cast<BYTE_T>(1U << s);
        if (!(s_ez.hd_len_flag & bit) && c == static_cast<BYTE_T>(kEzPattern[2U * s]) &&
            b == static_cast<BYTE_T>(kEzPattern[2U * s + 1])) {
            s_ez.hd_len_flag |= bit;
            PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", a, s_ez.hd_len_flag);
        }
        if (s_ez.hd_len_flag == 0x07) {
            PR_DEBUG("EZ Header Complete. Lock Chan:%d", chan);
            lock_channel(src, bssid, chan);
            s_ez.status = 1;
            return 0;
        }
        return NW_CFG_PROGRESS;
    }
    const BYTE_T type = a & 0x60;
    const BYTE_T index = a & 0x1F;
    // Data-like frames seen after a header frame but before the lock still count towards the
    // channel choice.
    if (s_ez.hd_seen && !s_ez.locked && type != 0x60 && index <= 30) {
        PR_DEBUG("EZ Pattern. Match");
        s_ez.chan_pack_cnt[chan - 1U]++;
        record_bssid(src, bssid, chan);
    }
    return NW_CFG_PROGRESS;
}

// Index bits 0 to (L + 5) / 2: the sender's L / 2 + L mod 2 + 3 datagrams.
UINT64_T code_check_state(INT_T len)
{
    // Length 5 gives top 5 and mask 0x3F: indices 0..2 carry length and CRC, 3..5 the three
    // two-byte data frames.
    const INT_T top = (len + 5) / 2;
    return (2ULL << top) - 1ULL;
}

BOOL_T group_complete(const EmdRecvParse& g)
{
    // Every expected index must be set and no other; len_crc32 != 0 shows index 0 arrived.
    return g.len_crc32 != 0 && g.len_crc32_flag == code_check_state(g.len_crc32 - 4);
}

VOID_T store_field(EmdRecvParse& g, BYTE_T index, BYTE_T b, BYTE_T c)
{
    if (index == 0) {
        if (b > g.cap) {
            return; // the length byte is bounded before it picks a mask
        }
        // The stored value is length + 4, so a zero-length field still reads as arrived.
        g.len_crc32 = b + 4;
    } else if (index == 1) {
        // Index 1 carries the CRC's low 16 bits (b high, c low), index 2 the high 16 bits.
        g.crc32 = (g.crc32 & 0xFFFF0000U) | (static_cast<UINT_T>(b) << 8) | c;
    } else if (index == 2) {
        g.crc32 = (g.crc32 & 0x0000FFFFU) | (static_cast<UINT_T>(b) << 24) | (static_cast<UINT_T>(c) << 16);
    } else {
        // Index 3 onward holds two bytes each, c first: index 3 fills data[0] = c and data[1] = b;
        // with cap 32, index 19 (offset 32) is refused and its bit stays clear.
        const size_t off = 2U * (index - 3U);
        if (off + 1 >= g.cap) {
            return; // beyond the field's buffer
        }
        g.data[off] = c;
        g.data[off + 1] = b;
    }
    g.len_crc32_flag |= 1ULL << index;
}

OPERATE_RET check_complete()
{
    // Nothing is decoded until all three fields are complete; each data frame repeats this check.
    for (const auto& g : s_ez.grp) {
        if (!group_complete(g)) {
            return -1;
        }
    }
    WL_CFG_COM_IF_S w{};
    const EmdRecvParse& ss = s_ez.grp[GRP_SSID];
    w.s_len = static_cast<BYTE_T>(ss.len_crc32 - 4);
    // Each field's CRC-32 covers exactly its declared length of bytes.
    if (hash_crc32i_total(ss.data.data(), w.s_len) != ss.crc32) {
        return -1;
    }
    std::memcpy(w.ssid, ss.data.data(), w.s_len);
    const EmdRecvParse& tk = s_ez.grp[GRP_TOKEN];
    w.t_len = static_cast<BYTE_T>(tk.len_crc32 - 4);
    if (hash_crc32i_total(tk.data.data(), w.t_len) != tk.crc32) {
        return -1;
    }
    std::memcpy(w.token, tk.data.data(), w.t_len);
    const EmdRecvParse& pw = s_ez.grp[GRP_PSWD];
    const UINT_T ct_len = static_cast<UINT_T>(pw.len_crc32 - 4);
    if (ct_len == 0) {
        PR_DEBUG("Password Len 0");
    } else {
        // The password is AES-128-CBC with a zero IV; the ciphertext length must be a multiple of
        // 16, and the CRC covers the plaintext up to its first NUL.
        std::array<BYTE_T, 65> plain{};
        std::array<BYTE_T, 16> iv{};
        const auto key = ez_key_get();
        if (ct_len % 16 != 0 ||
            aes128_cbc_decode_raw(pw.data.data(), ct_len, key.data(), iv.data(), plain.data()) != 0) {
            PR_ERR("EZ Passwd AES Fail");
            return -1;
        }
        const size_t p_len = strnlen(reinterpret_cast<const char*>(plain.data()), ct_len);
        if (hash_crc32i_total(plain.data(), static_cast<USHORT_T>(p_len)) != pw.crc32) {
            return -1;
        }
        std::memcpy(w.passwd, plain.data(), p_len);
        w.p_len = static_cast<BYTE_T>(p_len);
    }
    // The result is stored only after all checks pass; a failed check keeps the fields, so later
    // frames can overwrite them and the check runs again.
    s_ez.wl_if = w;
    s_ez.status = 2;
    return 0;
}

OPERATE_RET data_phase(BYTE_T a, BYTE_T b, BYTE_T c)
{
    const BYTE_T type = a & 0x60;
    const BYTE_T index = a & 0x1F;
    EmdRecvParse* g = nullptr;
    // The field is chosen by type bits; type 0x60 matches no field.
    for (auto& cand : s_ez.grp) {
        if (cand.preamble == type) {
            g = &cand;
        }
    }
    if (type == 0x60 || g == nullptr) {
        return -1;
    }
    store_field(*g, index, b, c);
    return check_complete();
}
} // namespace

OPERATE_RET ez_mc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb)
{
    if (lc_cb == nullptr || ncf_cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    s_ez = EzMc{};
    s_ez.active = 1;
    s_ez.lc_cb = lc_cb;
    s_ez.ncf_cb = ncf_cb;
    // Caps match the result buffers less their terminator: SSID 32, password 64, token 16.
    s_ez.grp[GRP_SSID].preamble = 0x40;
    s_ez.grp[GRP_SSID].cap = 32;
    s_ez.grp[GRP_PSWD].preamble = 0x00;
    s_ez.grp[GRP_PSWD].cap = 64;
    s_ez.grp[GRP_TOKEN].preamble = 0x20;
    s_ez.grp[GRP_TOKEN].cap = 16;
    return OPRT_OK;
}

OPERATE_RET ez_mc_parse(const BYTE_T* dest, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan)
{
    (void)len;
    if (!s_ez.active || dest == nullptr || src == nullptr || bssid == nullptr || chan < 1 || chan > 14) {
        return OPRT_INVALID_PARM;
    }
    // The last three address bytes carry the data; the fourth keeps only its low seven bits.
    const BYTE_T a = dest[3] & 0x7F;
    const BYTE_T b = dest[4];
    const BYTE_T c = dest[5];
    switch (s_ez.status) {
    case 0:
        return header_phase(a, b, c, src, bssid, chan);
    case 1:
        return data_phase(a, b, c);
    default:
        // After completion the finish callback runs once; later frames answer 0.
        if (!s_ez.send_ncf_cb) {
            s_ez.send_ncf_cb = 1;
            s_ez.ncf_cb(NW_CFG_TYPE_EZ, &s_ez.wl_if);
        }
        return 0;
    }
}

VOID_T ez_mc_uninit(VOID_T)
{
    // Resetting clears active, so parse answers -2 until init runs again.
    s_ez = EzMc{};
}
