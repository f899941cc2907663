// The shared blocks of the two broadcast-length encodings.
#include "device/prov/bc_len_decode.h"

#include "base/crypto/crc8.h"
#include "base/log/log.h"

namespace bc_len
{
namespace
{
// Whether four lengths, oldest first, sit at a + offs[k] in some rotation; `a` out.
BOOL_T guide_match(const std::array<USHORT_T, 4>& s, const std::array<BYTE_T, 4>& offs, USHORT_T* a)
{
    // Rotation r takes s[r] as the first guide length and needs each following length, wrapping
    // around, to exceed it by offs[k]. With offs {0,1,2,3} and lengths {5,2,3,4}, r = 1 matches (3
    // = 2+1, 4 = 2+2, 5 = 2+3) and answers a = 2.
    for (size_t r = 0; r < 4; ++r) {
        // A first length of 0 is refused, so guide_push's a - 1 is never below 0 and -1 keeps
        // meaning no match.
        BOOL_T ok = s[r] >= 1;
        for (size_t k = 1; k < 4 && ok; ++k) {
            ok = s[(r + k) % 4] == s[r] + offs[k];
        }
        if (ok) {
            *a = s[r];
            return TRUE;
        }
    }
    return FALSE;
}
} // namespace

INT_T guide_push(Guide& g, USHORT_T len, const std::array<BYTE_T, 4>& offs)
{
    g.hd[g.in] = len;
    g.in = static_cast<BYTE_T>((g.in + 1) % 4);
    if (g.cnt < 4) {
        ++g.cnt;
    }
    if (g.cnt < 4) {
        return -1;
    }
    std::array<USHORT_T, 4> s{};
    for (size_t k = 0; k < 4; ++k) {
        s[k] = g.hd[(g.in + k) % 4];
    }
    USHORT_T a = 0;
    if (!guide_match(s, offs, &a)) {
        return -1;
    }
    // Clearing means the next guide needs four new lengths; otherwise the very next length could
    // complete a rotation with three of these.
    g.clear();
    return static_cast<INT_T>(a) - 1;
}

BOOL_T seq_push(SeqWindow& w, USHORT_T value, SEQ_LEN_FN seq_len, const VOID_T* ctx, Sequence* out)
{
    // Values outside 0x80..0x1FF are neither header (0x80..0xFF) nor data (0x100..0x1FF) and leave
    // the window untouched.
    if (value < 0x80 || value > 0x1FF) {
        return FALSE;
    }
    // A full window of six, two headers plus four data values, drops its oldest value.
    if (w.cnt == w.v.size()) {
        for (size_t i = 1; i < w.v.size(); ++i) {
            w.v[i - 1] = w.v[i];
        }
        --w.cnt;
    }
    w.v[w.cnt++] = value;
    size_t k = 0;
    // k counts trailing data values, which must directly follow two header values, CRC then index:
    // {0x85, 0x83, 0x141, 0x142} gives k = 2, index 3, CRC7 5.
    while (k < w.cnt && w.v[w.cnt - 1 - k] >= 0x100) {
        ++k;
    }
    if (k == 0 || w.cnt < k + 2 || w.v[w.cnt - k - 1] >= 0x100 || w.v[w.cnt - k - 2] >= 0x100) {
        return FALSE;
    }
    const BYTE_T index = static_cast<BYTE_T>(w.v[w.cnt - k - 1] & 0x7F);
    const BYTE_T n = seq_len(index, ctx);
    // An index the caller refuses, or more trailing data values than its sequence holds, drops the
    // whole window.
    if (n == 0 || k > n) {
        w.clear();
        return FALSE;
    }
    if (k < n) {
        return FALSE;
    }
    out->crc7 = static_cast<BYTE_T>(w.v[w.cnt - k - 2] & 0x7F);
    out->index = index;
    out->n = n;
    for (size_t i = 0; i < n; ++i) {
        out->data[i] = static_cast<BYTE_T>(w.v[w.cnt - k + i] & 0xFF);
    }
    w.clear();
    return TRUE;
}

BOOL_T seq_crc_ok(const Sequence& s)
{
    std::array<BYTE_T, 5> buf{};
    buf[0] = s.index;
    for (size_t i = 0; i < s.n; ++i) {
        buf[i + 1] = s.data[i];
    }
    // Only the low seven bits of the CRC-8 over index and data are carried, so only those are
    // compared.
    return (get_crc_8(buf.data(), static_cast<USHORT_T>(s.n + 1)) & 0x7F) == s.crc7;
}

INT_T mimo_guide_push(MimoHead& h, USHORT_T len, SCHAR_T rssi, BYTE_T chan, const std::array<BYTE_T, 4>& offs,
                      SCHAR_T* mean_rssi)
{
    h.len[h.in] = len;
    h.rssi[h.in] = rssi;
    h.chan[h.in] = chan;
    h.in = static_cast<BYTE_T>((h.in + 1) % 4);
    if (h.cnt < 4) {
        ++h.cnt;
    }
    if (h.cnt < 4) {
        return -1;
    }
    std::array<USHORT_T, 4> s{};
    INT_T sum = 0;
    for (size_t k = 0; k < 4; ++k) {
        const size_t i = (h.in + k) % 4;
        // All four records must be on the current record's channel; a mismatch keeps the window,
        // so later records can push the odd one out.
        if (h.chan[i] != chan) {
            return -1;
        }
        s[k] = h.len[i];
        sum += h.rssi[i];
    }
    USHORT_T a = 0;
    if (!guide_match(s, offs, &a)) {
        return -1;
    }
    *mean_rssi = static_cast<SCHAR_T>(sum / 4);
    h = MimoHead{};
    return static_cast<INT_T>(a) - 1;
}

OPERATE_RET guide_settle(const GuideCtx& ctx, BYTE_T& vrif_cnt, std::array<INT_T, 2>& bsc_val, INT_T base,
                         BYTE_T chan, const BYTE_T* src, const BYTE_T* bssid, BOOL_T* equal)
{
    *equal = FALSE;
    // A base of 128 or more is answered as progress without being counted or stored.
    if (base >= 128) {
        return NW_CFG_PROGRESS;
    }
    auto& counts = *ctx.chan_pack_cnt;
    // Indexed by chan - 1, so callers must keep chan within 1..14.
    counts[chan - 1U]++;
    bsc_val[vrif_cnt++] = base;
    if (vrif_cnt == 1) {
        size_t best = 0;
        for (size_t i = 1; i < counts.size(); ++i) {
            if (counts[i] > counts[best]) {
                best = i;
            }
        }
        PR_DEBUG("Capture Success. Curr best channel:%d ", static_cast<INT_T>(best + 1));
        PR_DEBUG("Lock channel:%d", chan);
        *ctx.lock_chan = chan;
        ctx.lc_cb(ctx.type, src, bssid, chan);
        return NW_CFG_PROGRESS;
    }
    // Reset before comparing, so after a mismatch the next capture is a new first capture and
    // calls the lock callback again.
    vrif_cnt = 0;
    if (bsc_val[0] != bsc_val[1]) {
        PR_DEBUG("Capture Not Equal i:%d %d-%d", 1, bsc_val[0], bsc_val[1]);
        if (ctx.clear_counts_on_mismatch) {
            counts.fill(0);
        }
        return NW_CFG_PROGRESS;
    }
    *equal = TRUE;
    return NW_CFG_PROGRESS;
}

OPERATE_RET mimo_step(const GuideCtx& ctx, MimoLock& m, SCHAR_T rssi, MIMO_TYPE_E type, USHORT_T len,
                      BYTE_T chan, const std::array<BYTE_T, 4>& offs, INT_T* value)
{
    // Until locked, each record type keeps its own four-record window, so types never mix in one
    // guide.
    if (!m.locked) {
        SCHAR_T mean = 0;
        const INT_T base = mimo_guide_push(m.head[type], len, rssi, chan, offs, &mean);
        if (base < 0) {
            return -1;
        }
        PR_DEBUG("Captrue hd %d %d %d %d BasicVal[%d]:%d", base + 1 + offs[0], base + 1 + offs[1],
                 base + 1 + offs[2], base + 1 + offs[3], m.vrif_cnt, base);
        BOOL_T equal = FALSE;
        const OPERATE_RET r = guide_settle(ctx, m.vrif_cnt, m.bsc_val, base, chan, nullptr, nullptr, &equal);
        if (equal) {
            m.locked = 1;
            m.bsc_type = type;
            m.bsc_rssi = mean;
            m.chan = chan;
            PR_DEBUG("[mimo lock] type:%d rssi:%d chan:%d", type, mean, chan);
        }
        return r;
    }
    // After the lock only records of the locked type and channel, with strength within 15 of the
    // locked mean, are decoded.
    if (type != m.bsc_type || chan != m.chan || !mimo_rssi_near(rssi, m.bsc_rssi)) {
        return -1;
    }
    *value = static_cast<INT_T>(len) - m.bsc_val[0];
    return 1;
}
} // namespace bc_len
