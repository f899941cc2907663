// The building blocks both broadcast-length encodings share: the guide that
// fixes the base length, the six-value window that frames one data sequence,
// and the grouping of MIMO records by type.
#pragma once

#include "base/types.h"
#include "device/prov/nw_cfg_types.h"

#include <array>

namespace bc_len
{
// The last four frame lengths of one direction.
struct Guide {
    std::array<USHORT_T, 4> hd{};
    BYTE_T in = 0;
    BYTE_T cnt = 0;
    void clear() { *this = Guide{}; }
};

// Pushes a length; once four are held and, in some rotation, they lie at
// base + 1 + offs[k], answers the base (and clears the window), else -1.
INT_T guide_push(Guide& g, USHORT_T len, const std::array<BYTE_T, 4>& offs);

// One data sequence: 0x80 | CRC7, 0x80 | index, then up to four 0x100 | byte.
struct Sequence {
    BYTE_T crc7;
    BYTE_T index;
    std::array<BYTE_T, 4> data;
    BYTE_T n;
};

struct SeqWindow {
    std::array<USHORT_T, 6> v{};
    BYTE_T cnt = 0;
    void clear() { cnt = 0; }
};

// The number of data bytes the sequence of an index carries; 0 refuses the index.
typedef BYTE_T (*SEQ_LEN_FN)(BYTE_T index, const VOID_T* ctx);

// Pushes a value of 0x80..0x1FF. Answers TRUE with `out` filled once the
// window ends in a whole sequence whose length `seq_len` accepts (the window
// is then cleared); a sequence whose index it refuses is dropped.
BOOL_T seq_push(SeqWindow& w, USHORT_T value, SEQ_LEN_FN seq_len, const VOID_T* ctx, Sequence* out);

// Whether the CRC7 of a sequence matches: CRC-8 of {index, bytes} & 0x7F.
BOOL_T seq_crc_ok(const Sequence& s);

// MIMO records of one type, the last four.
struct MimoHead {
    std::array<USHORT_T, 4> len{};
    std::array<SCHAR_T, 4> rssi{};
    std::array<BYTE_T, 4> chan{};
    BYTE_T in = 0;
    BYTE_T cnt = 0;
};

// Pushes a record; once four on one channel form the guide, answers the
// base with their mean strength, else -1.
INT_T mimo_guide_push(MimoHead& h, USHORT_T len, SCHAR_T rssi, BYTE_T chan, const std::array<BYTE_T, 4>& offs,
                      SCHAR_T* mean_rssi);

// What a receiver lends the shared guide handling: its per-channel counts,
// its lock callback and type.
struct GuideCtx {
    std::array<UINT_T, 14>* chan_pack_cnt;
    BYTE_T* lock_chan;
    LOCK_CHAN_CALLBACK lc_cb;
    INT_T type;
    BOOL_T clear_counts_on_mismatch;
};

// A base found by a guide: the first capture locks the channel (lock callback
// with src and bssid, either may be NULL), the second compares. NW_CFG_PROGRESS
// always; `equal` set when two captures agreed (the data phase starts).
OPERATE_RET guide_settle(const GuideCtx& ctx, BYTE_T& vrif_cnt, std::array<INT_T, 2>& bsc_val, INT_T base,
                         BYTE_T chan, const BYTE_T* src, const BYTE_T* bssid, BOOL_T* equal);

// The MIMO variant's state: guide per record type until two bases agree, then
// one type, strength and channel.
struct MimoLock {
    std::array<MimoHead, 4> head{};
    BYTE_T vrif_cnt = 0;
    std::array<INT_T, 2> bsc_val{};
    BYTE_T locked = 0;
    MIMO_TYPE_E bsc_type = MIMO_TYPE_NORMAL;
    SCHAR_T bsc_rssi = 0;
    BYTE_T chan = 0;
};

// One MIMO record: 1 with `value` set when it is to be decoded as a frame
// value, else the code to answer.
OPERATE_RET mimo_step(const GuideCtx& ctx, MimoLock& m, SCHAR_T rssi, MIMO_TYPE_E type, USHORT_T len,
                      BYTE_T chan, const std::array<BYTE_T, 4>& offs, INT_T* value);

// Whether a signal strength lies within 15 of the locked mean.
inline BOOL_T mimo_rssi_near(SCHAR_T rssi, SCHAR_T mean)
{
    const INT_T d = static_cast<INT_T>(rssi) - static_cast<INT_T>(mean);
    return d >= -15 && d <= 15;
}
} // namespace bc_len
