/*
 * Computes the header CRC, builds the header of an empty store, and checks a header read from a
 * file before any of its fields is used.
 */
#include "base/kv/kv_db_format.h"

#include "base/crypto/crc32.h"
#include "base/log/log.h"

#include <cstring>

namespace kvdb
{

UINT_T crc32_any(const VOID_T* data, size_t len)
{
    return ~crc32_table_run(0xFFFFFFFFu, data, len);
}

UINT_T hd_crc(const DATA_HD_S& hd)
{
    // Starts at version, skipping crc32, and covers 24 + 56 × mag_rec_cnt bytes: 3 descriptors
    // give 192, and even 512 give 28696, within the USHORT length.
    const auto* from = reinterpret_cast<const BYTE_T*>(&hd) + offsetof(DATA_HD_FIXED_S, version);
    return hash_crc32i_total(from, static_cast<USHORT_T>(hd_crc_len(hd.mag_rec_cnt)));
}

VOID_T hd_make_new(DATA_HD_S& hd)
{
    std::memset(&hd, 0, sizeof(hd));
    hd.version = KV_DB_VERSION;
    hd.data_hd_size = KV_DB_HD_SIZE;
    hd.magic = KV_DB_MAGIC;
    hd.mag_rec_max = KV_MAG_REC_MAX;
}

BOOL_T hd_bounded(const DATA_HD_S& hd, UINT_T hd_size, UINT_T rec_limit, long file_size)
{
    if (hd.magic != KV_DB_MAGIC) {
        PR_ERR("magic check fail 0x%X 0x%X", hd.magic, KV_DB_MAGIC);
        return FALSE;
    }
    if (hd.data_hd_size != hd_size || hd.mag_rec_max != KV_MAG_REC_MAX) {
        PR_ERR("header fields invalid size:%u magic:0x%X max:%u", hd.data_hd_size, hd.magic, hd.mag_rec_max);
        return FALSE;
    }
    if (hd.mag_rec_cnt > rec_limit) {
        PR_ERR("max cnt invalid %u mag_rec_size:%u", hd.mag_rec_cnt, rec_limit);
        return FALSE;
    }
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        const KV_MAG_REC_S& r = hd.mag_rec[i];
        // Summed in 64 bits so a start near 4 GiB plus a large slot cannot wrap past the file-size
        // test; with mag_rec_cnt 0 no file-size test runs.
        const uint64_t end = uint64_t{r.start_pos} + r.first_alloc_size;
        if (std::memchr(r.key, '\0', sizeof(r.key)) == nullptr || r.data_len > r.first_alloc_size ||
            r.start_pos < hd.data_hd_size || file_size < 0 || end > static_cast<uint64_t>(file_size)) {
            PR_ERR("descriptor %u out of bounds start:%u size:%u len:%u file:%ld", i, r.start_pos,
                   r.first_alloc_size, r.data_len, file_size);
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace kvdb
