/*
 * Turns an in-memory image of a version-0 or version-1 database into version 2. A version-0 image
 * is first rebuilt with the full header size, and every descriptor's start is shifted back by the
 * growth. Then each value marked valid is checked against its CRC and encrypted with AES-128 ECB
 * under the given key. It is stored in its own slot when it fits, and otherwise moved to a free or
 * appended slot. Slots marked invalid and slots vacated are overwritten with 'X'. On success the
 * final header is copied over the image's first bytes.
 */
#include "base/kv/kv_db_migrate.h"

#include "base/crypto/aes.h"
#include "base/log/log.h"

#include <algorithm>
#include <cstring>

namespace kvdb
{

namespace
{

constexpr BYTE_T kErase = 0x58; // 'X'

// Version 0: a 2048-byte header (or a full one) with plain values behind it.
OPERATE_RET v0_to_v1(std::vector<BYTE_T>& img, DATA_HD_S& hd)
{
    DATA_HD_FIXED_S old{};
    std::memcpy(&old, img.data(), KV_DB_HD_FIXED);
    PR_DEBUG("curr db is V0 %u %u. Upgrade to V1", old.version, old.data_hd_size);
    const UINT_T old_size = old.data_hd_size;
    if ((old_size != KV_DB_HD_SIZE_V0 && old_size != KV_DB_HD_SIZE) || img.size() < old_size) {
        PR_ERR("V0 header size invalid %u file %zu", old_size, img.size());
        return -8;
    }
    hd_make_new(hd);
    // Bytes from offset 24 up to the old header size overwrite the fresh header; magic,
    // mag_rec_max, wr_count and version are set from old further down.
    std::memcpy(reinterpret_cast<BYTE_T*>(&hd) + 24, img.data() + 24, old_size - 24);
    const UINT_T rec_limit = (old_size - KV_DB_HD_FIXED) / 56;
    if (hd.mag_rec_cnt > rec_limit) {
        PR_ERR("max cnt invalid %u mag_rec_size:%u", hd.mag_rec_cnt, rec_limit);
        return -8;
    }
    // Each start must lie past the old header and must not overflow when shifted: with an old
    // header of 2048 bytes, a value at 2048 moves to KV_DB_HD_SIZE.
    const UINT_T shift = KV_DB_HD_SIZE - old_size;
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        KV_MAG_REC_S& r = hd.mag_rec[i];
        if (r.start_pos < old_size || r.start_pos > 0xFFFFFFFFu - shift) {
            PR_ERR("mag_rec:%u start_pos invalid %u", i, r.start_pos);
            return -8;
        }
        r.start_pos += shift;
    }
    // The image becomes a zeroed full-size header followed by the old data; migrate_image later
    // writes the final header over the zeros.
    std::vector<BYTE_T> out(KV_DB_HD_SIZE);
    out.insert(out.end(), img.begin() + old_size, img.end());
    img.swap(out);
    hd.magic = old.magic;
    hd.mag_rec_max = old.mag_rec_max;
    hd.wr_count = old.wr_count;
    hd.version = 1;
    if (!hd_bounded(hd, KV_DB_HD_SIZE, rec_limit, static_cast<long>(img.size()))) {
        return -8;
    }
    ++hd.wr_count;
    hd.crc32 = hd_crc(hd);
    return 0;
}

void erase_slot(std::vector<BYTE_T>& img, const KV_MAG_REC_S& r)
{
    std::fill_n(img.begin() + r.start_pos, r.first_alloc_size, kErase);
}

// Puts ciphertext c for descriptor i into a slot: its own when it fits, else
// the first free one that fits, else a new one behind the last.
OPERATE_RET restore_value(std::vector<BYTE_T>& img, DATA_HD_S& hd, UINT_T i, const BYTE_T* c, UINT_T len)
{
    UINT_T s = i;
    if (len > hd.mag_rec[i].first_alloc_size) {
        s = hd.mag_rec_cnt;
        for (UINT_T j = 0; j < hd.mag_rec_cnt; ++j) {
            if (hd.mag_rec[j].valid != 1 && hd.mag_rec[j].first_alloc_size >= len) {
                s = j;
                break;
            }
        }
        // No fitting slot: -9 once KV_MAG_REC_MAX descriptors are in use; otherwise a new slot
        // starts where the last one's allocation ends, or right after the header for the first.
        if (s == hd.mag_rec_cnt) {
            if (hd.mag_rec_cnt >= KV_MAG_REC_MAX) {
                return -9;
            }
            KV_MAG_REC_S& n = hd.mag_rec[s];
            std::memset(&n, 0, sizeof(n));
            n.first_alloc_size = slot_size(len);
            n.start_pos =
                s == 0 ? KV_DB_HD_SIZE : hd.mag_rec[s - 1].start_pos + hd.mag_rec[s - 1].first_alloc_size;
            const size_t end = size_t{n.start_pos} + n.first_alloc_size;
            img.resize(std::max(img.size(), end), 0);
            std::fill_n(img.begin() + n.start_pos, n.first_alloc_size, 0);
            ++hd.mag_rec_cnt;
        }
        // The key travels with the value, and the old slot is marked invalid; slot i itself can't
        // be picked by the search because it is still valid.
        KV_MAG_REC_S& to = hd.mag_rec[s];
        std::memcpy(to.key, hd.mag_rec[i].key, sizeof(to.key));
        hd.mag_rec[i].valid = 0;
        // The plain value must not stay behind in the freed slot.
        erase_slot(img, hd.mag_rec[i]);
    }
    KV_MAG_REC_S& r = hd.mag_rec[s];
    std::memcpy(img.data() + r.start_pos, c, len);
    r.valid = 1;
    // data_len is 16 bits, which is why v1_to_v2 rejects ciphertexts over 0xFFFF before calling
    // here.
    r.data_len = static_cast<USHORT_T>(len);
    r.crc32 = crc32_any(c, len);
    ++hd.wr_count;
    return 0;
}

OPERATE_RET v1_to_v2(std::vector<BYTE_T>& img, DATA_HD_S& hd, const BYTE_T* key)
{
    PR_DEBUG("curr db is V1 %u %u. Upgrade to V2", hd.version, hd.data_hd_size);
    if (!hd_bounded(hd, KV_DB_HD_SIZE, KV_MAG_REC_MAX, static_cast<long>(img.size())) ||
        hd_crc(hd) != hd.crc32) {
        PR_ERR("__check_hd_valid error");
        return -10;
    }
    hd.version = KV_DB_VERSION;
    const UINT_T cnt = hd.mag_rec_cnt;
    // Live indices are collected first because restore_value may append descriptors that already
    // hold ciphertext and must not be encrypted again.
    std::vector<UINT_T> live;
    for (UINT_T i = 0; i < cnt; ++i) {
        const KV_MAG_REC_S& r = hd.mag_rec[i];
        if (r.valid == 0) {
            PR_DEBUG("Erase Invalid Area: %u %s", i, r.key);
            erase_slot(img, r);
        } else if (r.valid == 1) {
            live.push_back(i);
        } else {
            PR_DEBUG("Upgrade key:%u check is invaild", i);
        }
    }
    for (UINT_T i : live) {
        // This is a copy because restore_value rewrites hd.mag_rec[i]; plain is taken anew each
        // round because an earlier restore_value may have grown img and moved its data.
        const KV_MAG_REC_S r = hd.mag_rec[i];
        PR_DEBUG("Upgrade key:%u %s", i, r.key);
        const BYTE_T* plain = img.data() + r.start_pos;
        // An empty value or a CRC mismatch stops the migration with -9.
        if (r.data_len == 0 || crc32_any(plain, r.data_len) != r.crc32) {
            PR_ERR("read kv %s fail!!", r.key);
            return -9;
        }
        BYTE_T* c = nullptr;
        UINT_T len = 0;
        if (aes128_ecb_encode(plain, r.data_len, &c, &len, key) != OPRT_OK) {
            PR_ERR("write kv %s fail!!", r.key);
            return -9;
        }
        const OPERATE_RET rc = len > 0xFFFFu ? -9 : restore_value(img, hd, i, c, len);
        // The ciphertext buffer is freed whether or not it was stored.
        aes_free_data(c);
        if (rc != 0) {
            PR_ERR("write kv %s fail!!", r.key);
            return rc;
        }
    }
    if (cnt == 0) {
        PR_DEBUG("curr element cnt is 0. write header.");
    }
    ++hd.wr_count;
    hd.crc32 = hd_crc(hd);
    return 0;
}

} // namespace

OPERATE_RET migrate_image(std::vector<BYTE_T>& img, DATA_HD_S& hd, const BYTE_T* key)
{
    if (img.size() < KV_DB_HD_FIXED) {
        return -8;
    }
    DATA_HD_FIXED_S fixed{};
    std::memcpy(&fixed, img.data(), KV_DB_HD_FIXED);
    if (fixed.version == 0) {
        const OPERATE_RET rc = v0_to_v1(img, hd);
        if (rc != 0) {
            return rc;
        }
    } else {
        // A nonzero version must carry the full header size, and the image must hold that much;
        // otherwise -10.
        if (fixed.data_hd_size != KV_DB_HD_SIZE || img.size() < KV_DB_HD_SIZE) {
            PR_ERR("V1 header size invalid %u", fixed.data_hd_size);
            return -10;
        }
        std::memcpy(&hd, img.data(), KV_DB_HD_SIZE);
    }
    const OPERATE_RET rc = v1_to_v2(img, hd, key);
    if (rc == 0) {
        // The header goes into img only on success.
        std::memcpy(img.data(), &hd, KV_DB_HD_SIZE);
    }
    return rc;
}

} // namespace kvdb
