// On-disk layout of the key-value database (little-endian, as the host), shared
// by the store and its migrations.
#pragma once

#include "base/kv/kv_db.h"
#include "base/types.h"

#include <cstddef>
#include <type_traits>

#define KV_DB_MAGIC 0x55AA55AAu
#define KV_DB_VERSION 2u
#define KV_MAG_REC_MAX 512u
#define KV_DB_HD_SIZE 28700u
#define KV_DB_HD_SIZE_V0 2048u
#define KV_DB_HD_FIXED 28u

typedef struct {
    UINT_T valid; // 1 live, 0 free
    CHAR_T key[KV_DB_MAX_KEY_LEN + 1];
    BYTE_T pad0[3];
    UINT_T first_alloc_size;
    UINT_T start_pos;
    USHORT_T data_len;
    BYTE_T pad1[2];
    UINT_T crc32;
} KV_MAG_REC_S;

// The first 28 bytes of the header, which every change saves and may put back.
typedef struct {
    UINT_T crc32;
    UINT_T version;
    UINT_T wr_count;
    UINT_T data_hd_size;
    UINT_T magic;
    UINT_T mag_rec_max;
    UINT_T mag_rec_cnt;
} DATA_HD_FIXED_S;

// The whole header: the fixed part, then the descriptors.
struct DATA_HD_S : DATA_HD_FIXED_S {
    KV_MAG_REC_S mag_rec[KV_MAG_REC_MAX];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the store is little-endian");
static_assert(sizeof(KV_MAG_REC_S) == 56 && offsetof(KV_MAG_REC_S, first_alloc_size) == 40 &&
                  offsetof(KV_MAG_REC_S, data_len) == 48 && offsetof(KV_MAG_REC_S, crc32) == 52,
              "descriptor layout");
static_assert(sizeof(DATA_HD_FIXED_S) == KV_DB_HD_FIXED, "fixed header part");
// One non-virtual base, so offsetof is exact; the compilers only warn that
// the type is not standard-layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(DATA_HD_S) == KV_DB_HD_SIZE && offsetof(DATA_HD_S, mag_rec) == KV_DB_HD_FIXED,
              "header layout");
#pragma GCC diagnostic pop
static_assert(std::is_trivially_copyable_v<DATA_HD_S>, "the header is read and written as bytes");

namespace kvdb
{

// Slot reserved for a ciphertext of len bytes.
constexpr UINT_T slot_size(UINT_T len)
{
    return ((len + 64u) & ~3u) + 4u;
}

// Bytes of the header the CRC covers, from `version` on.
inline UINT_T hd_crc_len(UINT_T cnt)
{
    return 24u + 56u * (cnt > KV_MAG_REC_MAX ? KV_MAG_REC_MAX : cnt);
}
// Bytes a header write must carry: the fixed part and the used descriptors.
inline UINT_T hd_used_len(UINT_T cnt)
{
    return 4u + hd_crc_len(cnt);
}

UINT_T hd_crc(const DATA_HD_S& hd);
// CRC-32 of any length.
UINT_T crc32_any(const VOID_T* data, size_t len);
// Header of a new store: no descriptors.
VOID_T hd_make_new(DATA_HD_S& hd);
// Field bounds a header read from a file must meet before any use: the given
// header size, magic, 512 descriptors at most and in use, NUL-terminated keys,
// data_len within the slot and every slot inside the data area of a file of
// file_size bytes. Logs the first fault; TRUE when all hold.
BOOL_T hd_bounded(const DATA_HD_S& hd, UINT_T hd_size, UINT_T rec_limit, long file_size);

} // namespace kvdb
