/*
 * Writes, clears and replays the single redo record at offset 0 of the journal file: a 36-byte
 * head, the used header bytes, the slot bytes, then a CRC-32 over everything before it.
 * journal_replay checks the record piece by piece and hands it to change_apply only when the store
 * file holds an accepted old header, a torn header, or the target header with different slot
 * bytes.
 */
#include "base/kv/kv_db_journal.h"

#include "base/fileio/file_io.h"
#include "base/kv/kv_db_internal.h"
#include "base/log/log.h"

#include <cstring>
#include <memory>
#include <vector>

namespace kvdb
{

namespace
{

constexpr UINT_T kJnlMagic = 0x4C4E4A4Bu; // "KJNL"
constexpr UINT_T kJnlHead = 36;
// ((65535 + 64) & ~3) + 4 = 65600, the largest slot a USHORT data_len can need, so a larger
// data_len marks the record malformed.
constexpr UINT_T kMaxSlot = slot_size(0xFFFFu);

struct JnlHead {
    UINT_T magic;
    UINT_T rec_len;
    HdId a;
    HdId b;
    UINT_T hd_len;
    UINT_T data_off;
    UINT_T data_len;
};
static_assert(sizeof(JnlHead) == kJnlHead, "record head layout");

bool same(const HdId& x, const HdId& y)
{
    return x.crc32 == y.crc32 && x.wr_count == y.wr_count;
}

bool hd_len_ok(UINT_T hd_len)
{
    // Fixed part plus whole descriptors only: 28 + 56 × 2 = 140 passes, 100 does not.
    return hd_len >= KV_DB_HD_FIXED && hd_len <= KV_DB_HD_SIZE && (hd_len - KV_DB_HD_FIXED) % 56 == 0;
}

// A header that claims to be this store's version-2 header.
bool v2_fixed(const DATA_HD_S& hd)
{
    return hd.magic == KV_DB_MAGIC && hd.version == KV_DB_VERSION && hd.data_hd_size == KV_DB_HD_SIZE &&
           hd.mag_rec_max == KV_MAG_REC_MAX;
}

bool v2_sound(const DATA_HD_S& hd, UINT_T have)
{
    return v2_fixed(hd) && hd.mag_rec_cnt <= KV_MAG_REC_MAX && have >= hd_used_len(hd.mag_rec_cnt) &&
           hd_crc(hd) == hd.crc32;
}

} // namespace

OPERATE_RET change_apply(FILE* db, const Change& c, UINT_T hd_bytes)
{
    if (c.data_len > 0) {
        // Slot bytes go first and the header last, with one fsync after both, so the header that
        // points at the data lands after it and a cut in between leaves a record for replay to
        // finish.
        if (fio_seek(db, static_cast<long>(c.data_off), SEEK_SET) != 0 ||
            fio_write(db, c.data, c.data_len) != c.data_len) {
            PR_ERR("write data fail, ret = %d, size = %u", -1, c.data_len);
            return -1;
        }
    }
    if (fio_seek(db, 0, SEEK_SET) != 0 || fio_write(db, c.hd, hd_bytes) != hd_bytes) {
        PR_ERR("write head fails %d len[%u]", -2, hd_bytes);
        return -1;
    }
    if (fio_fsync(db) != 0) {
        PR_ERR("fsync of the store fails");
        return -1;
    }
    return 0;
}

OPERATE_RET journal_write(FILE* jf, const Change& c)
{
    // A 140-byte header with 68 slot bytes gives 36 + 140 + 68 + 4 = 248.
    const UINT_T rec_len = kJnlHead + c.hd_len + c.data_len + 4;
    std::vector<BYTE_T> rec(rec_len);
    const JnlHead head{kJnlMagic, rec_len, c.accept_a, c.accept_b, c.hd_len, c.data_off, c.data_len};
    std::memcpy(rec.data(), &head, kJnlHead);
    std::memcpy(rec.data() + kJnlHead, c.hd, c.hd_len);
    if (c.data_len > 0) {
        std::memcpy(rec.data() + kJnlHead + c.hd_len, c.data, c.data_len);
    }
    const UINT_T crc = crc32_any(rec.data(), rec_len - 4);
    std::memcpy(rec.data() + rec_len - 4, &crc, 4);
    // One write from offset 0 replaces any earlier record; a cut part way leaves a CRC mismatch,
    // which replay ignores.
    if (fio_seek(jf, 0, SEEK_SET) != 0 || fio_write(jf, rec.data(), rec_len) != rec_len ||
        fio_fsync(jf) != 0) {
        PR_ERR("journal write fails len[%u]", rec_len);
        return -1;
    }
    return 0;
}

OPERATE_RET journal_clear(FILE* jf)
{
    const UINT_T zero = 0;
    // Zeroing the first four bytes is enough: replay then finds no magic and returns 0 without
    // reading further.
    if (fio_seek(jf, 0, SEEK_SET) != 0 || fio_write(jf, &zero, 4) != 4 || fio_fsync(jf) != 0) {
        PR_ERR("journal clear fails");
        return -1;
    }
    return 0;
}

OPERATE_RET journal_replay(FILE* jf, FILE* db)
{
    JnlHead head{};
    INT_T n = read_at(jf, 0, &head, kJnlHead);
    if (n < 0) {
        return -1;
    }
    if (n < static_cast<INT_T>(kJnlHead) || head.magic != kJnlMagic) {
        return 0;
    }
    // The lengths are checked against each other before rec_len bytes are allocated, so a damaged
    // head cannot ask for a huge buffer or make the slices below overlap.
    if (!hd_len_ok(head.hd_len) || head.data_len > kMaxSlot ||
        (head.data_len > 0 && head.data_off < KV_DB_HD_SIZE) ||
        head.rec_len != kJnlHead + head.hd_len + head.data_len + 4) {
        PR_ERR("journal record malformed, ignored");
        return 0;
    }
    std::vector<BYTE_T> rec(head.rec_len);
    n = read_at(jf, 0, rec.data(), head.rec_len);
    if (n < 0) {
        return -1;
    }
    UINT_T crc = 0;
    std::memcpy(&crc, rec.data() + head.rec_len - 4, 4);
    if (n != static_cast<INT_T>(head.rec_len) || crc32_any(rec.data(), head.rec_len - 4) != crc) {
        PR_NOTICE("journal record incomplete, store untouched");
        return 0;
    }
    auto target = std::make_unique<DATA_HD_S>();
    // Zero-filled so descriptors past hd_len read as zero; v2_sound requires hd_len to cover
    // mag_rec_cnt, so the CRC is taken over record bytes only.
    std::memset(target.get(), 0, sizeof(DATA_HD_S));
    std::memcpy(target.get(), rec.data() + kJnlHead, head.hd_len);
    if (!v2_sound(*target, head.hd_len)) {
        PR_ERR("journal header invalid, ignored");
        return 0;
    }
    const BYTE_T* data = rec.data() + kJnlHead + head.hd_len;

    // The whole header: the file may hold more descriptors than the record
    // covers, and only a complete read tells whether it is sound.
    auto cur = std::make_unique<DATA_HD_S>();
    std::memset(cur.get(), 0, sizeof(DATA_HD_S));
    n = read_at(db, 0, cur.get(), KV_DB_HD_SIZE);
    if (n < 0) {
        return -1;
    }
    if (n < static_cast<INT_T>(KV_DB_HD_FIXED) || !v2_fixed(*cur)) {
        PR_NOTICE("journal does not belong to this store file, ignored");
        return 0;
    }
    // Target already in place: replay only if the slot bytes differ or are short. Another sound
    // header: replay only over accept_a or accept_b. A header failing its CRC or count is torn and
    // is overwritten.
    if (v2_sound(*cur, static_cast<UINT_T>(n))) {
        const HdId id = hd_id(*cur);
        if (same(id, hd_id(*target))) {
            std::vector<BYTE_T> have(head.data_len);
            n = head.data_len > 0 ? read_at(db, static_cast<long>(head.data_off), have.data(), head.data_len)
                                  : 0;
            if (n < 0) {
                return -1;
            }
            if (n == static_cast<INT_T>(head.data_len) &&
                (head.data_len == 0 || std::memcmp(have.data(), data, head.data_len) == 0)) {
                return 0;
            }
        } else if (!same(id, head.a) && !same(id, head.b)) {
            PR_NOTICE("journal is stale, ignored");
            return 0;
        }
    }
    PR_NOTICE("finish interrupted change from journal wr_count:%u", target->wr_count);
    const Change c{target.get(), head.hd_len, head.a, head.b, head.data_off, data, head.data_len};
    return change_apply(db, c, head.hd_len);
}

} // namespace kvdb
