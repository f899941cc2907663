// The key-value database's operations and API; opening and loading, the key
// file and the backup are in the files beside it (kv_db_internal.h).
#include "base/kv/kv_db.h"

#include "base/crypto/aes.h"
#include "base/fileio/file_io.h"
#include "base/kv/kv_db_internal.h"
#include "base/kv/kv_db_journal.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sync_prims.h"
#include "base/timer/sys_timer.h"
#include "base/util/file_atomic.h"
#include "platform/device_path.h"
#include "platform/settings.h"

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

using kvdb::backup;
using kvdb::backup_timer_cb;
using kvdb::Change;
using kvdb::close_file;
using kvdb::HdId;
using kvdb::make_names;
using kvdb::open_files;
using kvdb::parse_hex_key;
using kvdb::read_at;
using kvdb::reload;
using kvdb::remove_if_present;
using kvdb::s_udb;
using kvdb::seal_hd;
using kvdb::to_hex;

namespace kvdb
{

// The process's single store: the header in memory, the open files, the names, the key, the lock
// and the timer state. It is shared by every operation here and by the files beside this one.
UDB_S s_udb;

void close_file(FILE*& f)
{
    fio_close(f);
    f = nullptr;
}

// A missing file counts as removed: when fio_remove fails with ENOENT this returns true, so a
// factory reset of a store that never had a backup file still succeeds.
bool remove_if_present(const std::string& path)
{
    if (fio_remove(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    PR_ERR("remove %s fail %d", path.c_str(), errno);
    return false;
}

// Returns -1 when the seek fails, otherwise fio_read's count, which may be short at end of file;
// callers compare it with len.
INT_T read_at(FILE* f, long off, VOID_T* buf, UINT_T len)
{
    if (fio_seek(f, off, SEEK_SET) != 0) {
        return -1;
    }
    return fio_read(f, buf, len);
}

// Each header change bumps wr_count before the CRC is computed, so the CRC covers the new count.
// Call this after the last field change and before commit.
void seal_hd()
{
    ++s_udb.hd.wr_count;
    s_udb.hd.crc32 = kvdb::hd_crc(s_udb.hd);
}

namespace
{

// Through the file I/O, so a test's seam sees every step.
constexpr FILE_ATOMIC_OPS_S kAtomicOps{
    [](const char* p, INT_T* err) { return fio_open(p, "wb+", err); },
    [](FILE* f, const void* buf, size_t n) -> size_t { return fio_write(f, buf, static_cast<UINT_T>(n)); },
    fio_fsync,
    fio_close,
    fio_rename,
    fio_fsync_dir,
    nullptr, // a temporary file left behind is removed at the next open
};

// Turns the atomic-replace result into success or failure and logs the failed step. Rename and
// directory-sync failures, and any unlisted value, share the generic line.
bool replaced(FILE_ATOMIC_E r, const std::string& path)
{
    switch (r) {
    case FILE_ATOMIC_OK:
        return true;
    case FILE_ATOMIC_OPEN_FAILED:
        PR_ERR("file open failed [%s.tmp]", path.c_str());
        return false;
    case FILE_ATOMIC_WRITE_FAILED:
        PR_ERR("write data fail [%s.tmp]", path.c_str());
        return false;
    case FILE_ATOMIC_RENAME_FAILED:
    case FILE_ATOMIC_DIR_SYNC_FAILED:
        break;
    }
    PR_ERR("replace %s fails", path.c_str());
    return false;
}

} // namespace

// Replaces the whole file through file_write_atomic with the I/O table above, passing the store
// directory; true only on FILE_ATOMIC_OK.
bool write_file_atomic(const std::string& path, const BYTE_T* data, UINT_T len)
{
    return replaced(file_write_atomic(&kAtomicOps, path.c_str(), s_udb.dir_nm.c_str(), data, len, nullptr),
                    path);
}

// The same as write_file_atomic, except that the contents come from fill, called with ctx, instead
// of from one buffer.
bool fill_file_atomic(const std::string& path, FILE_ATOMIC_FILL_CB fill, void* ctx)
{
    return replaced(file_fill_atomic(&kAtomicOps, path.c_str(), s_udb.dir_nm.c_str(), fill, ctx, nullptr),
                    path);
}

} // namespace kvdb

namespace
{

constexpr size_t kDirMax = 128 - 14;
// strnlen stops here, so even an unterminated key is scanned for at most 1000 bytes.
constexpr UINT_T kKeyLimit = 1000;

// Accepts keys of up to KV_DB_MAX_KEY_LEN (32) bytes; a 33-byte key gives strnlen 33 and is
// refused.
bool key_ok(const CHAR_T* key)
{
    return strnlen(key, kKeyLimit) <= KV_DB_MAX_KEY_LEN;
}

// Returns the index of the valid slot whose key equals key exactly, case included, or -1.
// Comparing KV_DB_MAX_KEY_LEN+1 bytes takes in the terminator, so "ab" does not match "abc".
// Invalid slots are skipped even when their key matches.
INT_T find_exact(const CHAR_T* key)
{
    const DATA_HD_S& hd = s_udb.hd;
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (hd.mag_rec[i].valid != 0 && std::strncmp(hd.mag_rec[i].key, key, KV_DB_MAX_KEY_LEN + 1) == 0) {
            return static_cast<INT_T>(i);
        }
    }
    return -1;
}

// Compares only the first plen bytes, ignoring case; an empty prefix matches every valid slot.
bool prefix_match(const KV_MAG_REC_S& r, const CHAR_T* prefix, size_t plen)
{
    return r.valid != 0 && strncasecmp(r.key, prefix, plen) == 0;
}

// Returns the (skip+1)-th valid match in slot order. For example, with matches at slots 2 and 5,
// skip 1 returns 5 and skip 2 returns -1.
INT_T find_prefix(const CHAR_T* prefix, UINT_T skip)
{
    const DATA_HD_S& hd = s_udb.hd;
    const size_t plen = std::strlen(prefix);
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (prefix_match(hd.mag_rec[i], prefix, plen)) {
            if (skip == 0) {
                return static_cast<INT_T>(i);
            }
            --skip;
        }
    }
    return -1;
}

// Writes the sealed in-memory header (and a slot) through the journal.
OPERATE_RET commit(UINT_T rec_cnt, HdId a, HdId b, UINT_T data_off, const BYTE_T* data, UINT_T len)
{
    // The change (the header up to the used descriptors, the two ids and any data at data_off)
    // goes to the journal first. The database file is touched only after the journal write
    // succeeds, and a failed journal write returns -1 with nothing applied.
    const Change c{&s_udb.hd, kvdb::hd_used_len(rec_cnt), a, b, data_off, data, len};
    if (kvdb::journal_write(s_udb.jnl_file, c) != 0) {
        return -1;
    }
    return kvdb::change_apply(s_udb.db_file, c, KV_DB_HD_SIZE);
}

// Puts the file back to the in-memory header (already restored by the caller)
// after a change that failed part way.
void undo(UINT_T rec_cnt, HdId before, HdId attempted, UINT_T data_off, const BYTE_T* data, UINT_T len)
{
    // Rewrites the restored header, and any old data, through the same journal path. If that also
    // fails, reload() rebuilds the state from storage.
    if (commit(rec_cnt, before, attempted, data_off, data, len) != 0) {
        reload();
    }
}

// Logs the paths, the header fields and one line per descriptor in use.
void show_status()
{
    const DATA_HD_S& hd = s_udb.hd;
    PR_DEBUG("file path:%s", s_udb.db_file_nm.c_str());
    PR_DEBUG("bak file path:%s", s_udb.bak_db_file_nm.c_str());
    PR_DEBUG("crc32:%u", hd.crc32);
    PR_DEBUG("version:%u", hd.version);
    PR_DEBUG("wr_count:%u", hd.wr_count);
    PR_DEBUG("data_hd_size:%u", hd.data_hd_size);
    PR_DEBUG("magic:0x%X", hd.magic);
    PR_DEBUG("mag_rec_max:%u", hd.mag_rec_max);
    PR_DEBUG("mag_rec_cnt:%u", hd.mag_rec_cnt);
    PR_DEBUG("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
    // Invalid slots are listed too, because a delete only clears valid and leaves the slot in
    // place.
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        const KV_MAG_REC_S& r = hd.mag_rec[i];
        PR_DEBUG("%u\t\t %u\t\t %s\t\t %u\t\t 0x%X\t\t %u\t\t %u", i, r.valid, r.key, r.first_alloc_size,
                 r.start_pos, r.data_len, r.crc32);
    }
}

// Runs op under the store lock when the store is open; else logs and returns closed_rc.
template <typename Op> OPERATE_RET with_store(OPERATE_RET closed_rc, Op op)
{
    // The first check refuses quickly without the lock. The second one, under the lock, catches a
    // deinit or factory that closed the store while this call was waiting.
    if (!s_udb.inited.load()) {
        PR_ERR("not inited");
        return closed_rc;
    }
    MutexGuard guard(s_udb.lock);
    if (!s_udb.inited.load()) {
        PR_ERR("not inited");
        return closed_rc;
    }
    return op();
}

OPERATE_RET read_record(INT_T idx, BYTE_T** value, UINT_T* p_len)
{
    const KV_MAG_REC_S& r = s_udb.hd.mag_rec[idx];
    // One byte more than the ciphertext leaves room for the trailing terminator.
    auto* buf = static_cast<BYTE_T*>(Malloc(r.data_len + 1u));
    if (buf == nullptr) {
        return KV_READ_NO_MEMORY;
    }
    const INT_T n = read_at(s_udb.db_file, static_cast<long>(r.start_pos), buf, r.data_len);
    if (n != r.data_len) {
        PR_ERR("read data fails %d %u", n, r.data_len);
        Free(buf);
        return KV_READ_SHORT;
    }
    // The CRC is taken over the ciphertext, as fill_slot stores it, before anything is decrypted.
    const UINT_T crc = kvdb::crc32_any(buf, r.data_len);
    if (crc != r.crc32) {
        PR_ERR("data crc32 check fails %u %u", crc, r.crc32);
        Free(buf);
        return KV_READ_DAMAGED;
    }
    OPERATE_RET rc = aes128_ecb_decode_raw(buf, r.data_len, buf, s_udb.encrypt_key.data());
    const INT_T plain = rc == OPRT_OK ? aes_get_actual_length(buf, r.data_len) : -1;
    if (plain < 0) {
        PR_ERR("aes128_ecb_decode fail. %d", rc);
        Free(buf);
        // An AES error code passes through unchanged; a value that decrypts but whose real length
        // cannot be found becomes KV_READ_DAMAGED.
        return rc != OPRT_OK ? rc : KV_READ_DAMAGED;
    }
    // There are two terminators: one after the padded buffer and one right after the plaintext.
    // For example, 16 ciphertext bytes holding 5 plain bytes get zeros at indexes 16 and 5.
    buf[r.data_len] = 0;
    buf[plain] = 0;
    PR_DEBUG("key:%s find value.Len:%d", r.key, plain);
    *value = buf;
    *p_len = static_cast<UINT_T>(plain);
    return 0;
}

// Clears `valid` on every marked descriptor and writes the header; undone on failure.
OPERATE_RET delete_marked(const std::bitset<KV_MAG_REC_MAX>& marked, BOOL_T fuzzy)
{
    DATA_HD_S& hd = s_udb.hd;
    // The fixed part and the id are saved before any change, for the rollback below.
    const DATA_HD_FIXED_S fixed = hd;
    const HdId before = kvdb::hd_id(hd);
    backup();
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (marked[i]) {
            if (fuzzy != FALSE) {
                PR_DEBUG("Delete key:%u %s", i, hd.mag_rec[i].key);
            } else {
                PR_DEBUG("Delete key:%s %u success", hd.mag_rec[i].key, i);
            }
            // The slot is only marked invalid; its position and first_alloc_size stay, so a later
            // write of a fitting size can reuse it.
            hd.mag_rec[i].valid = 0;
        }
    }
    seal_hd();
    // Only the header is written here, so there is no data and the same id is passed twice.
    if (commit(hd.mag_rec_cnt, before, before, 0, nullptr, 0) == 0) {
        PR_DEBUG("Delete success");
        return 0;
    }
    PR_ERR("write header fails");
    PR_ERR("Delete FAIL");
    // attempted is taken before restoring, so undo can identify the header that failed.
    const HdId attempted = kvdb::hd_id(hd);
    // Puts back the saved fixed part and sets valid again on exactly the marked slots, then
    // rewrites the file to match memory.
    static_cast<DATA_HD_FIXED_S&>(hd) = fixed;
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (marked[i]) {
            hd.mag_rec[i].valid = 1;
        }
    }
    undo(hd.mag_rec_cnt, before, attempted, 0, nullptr, 0);
    return KV_DELETE_FAILED;
}

OPERATE_RET delete_op(const CHAR_T* key, BOOL_T fuzzy)
{
    PR_DEBUG("delete key:%s isFuzzy:%d", key, fuzzy);
    const DATA_HD_S& hd = s_udb.hd;
    std::bitset<KV_MAG_REC_MAX> marked;
    if (fuzzy == FALSE) {
        const INT_T idx = find_exact(key);
        if (idx >= 0) {
            PR_DEBUG("delete key find %d", idx);
            marked.set(static_cast<size_t>(idx));
        }
    } else {
        const size_t plen = std::strlen(key);
        PR_DEBUG("cnt:%u delete bit arr len:%u", hd.mag_rec_cnt, (hd.mag_rec_cnt + 31) / 32);
        for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
            if (prefix_match(hd.mag_rec[i], key, plen)) {
                PR_DEBUG("fuzzy del find %u %s", i, hd.mag_rec[i].key);
                marked.set(i);
            }
        }
    }
    // When nothing matched, it returns 0 without a write, so deleting an absent key succeeds.
    if (marked.none()) {
        PR_DEBUG("key:%s not find", key);
        return 0;
    }
    return delete_marked(marked, fuzzy);
}

using Cipher = std::unique_ptr<BYTE_T, OPERATE_RET (*)(BYTE_T*)>;

// The value encrypted under the store's key, or null with *rc set when it
// cannot be stored (the ciphertext's length must fit its 16-bit field).
Cipher encrypt_value(const BYTE_T* value, UINT_T len, UINT_T* clen, OPERATE_RET* rc)
{
    BYTE_T* c = nullptr;
    *rc = aes128_ecb_encode(value, len, &c, clen, s_udb.encrypt_key.data());
    if (*rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode fail:%d", *rc);
        return Cipher(nullptr, aes_free_data);
    }
    Cipher cipher(c, aes_free_data);
    // fill_slot stores data_len as USHORT_T, so a longer ciphertext is refused; the Cipher built
    // above frees the buffer on this return.
    if (*clen > 0xFFFFu) {
        PR_ERR("value too long: ciphertext %u bytes", *clen);
        *rc = KV_WRITE_BAD_ARG;
        return Cipher(nullptr, aes_free_data);
    }
    return cipher;
}

// The slot a ciphertext of clen bytes can reuse: the key's own slot e when it
// is large enough, else the first invalid slot that is; -1 when none is.
INT_T reusable_slot(INT_T e, UINT_T clen)
{
    const DATA_HD_S& hd = s_udb.hd;
    // A slot is reused only when clen fits its first_alloc_size, the capacity fixed when it was
    // appended. For example, a slot of 48 takes a new 32-byte ciphertext but not a 64-byte one.
    if (e >= 0 && clen <= hd.mag_rec[e].first_alloc_size) {
        PR_DEBUG("%d key same AND size old %u >= new %u", e, hd.mag_rec[e].first_alloc_size, clen);
        return e;
    }
    if (e >= 0) {
        PR_DEBUG("%d key same BUT size old %u < new %u need find new hd", e, hd.mag_rec[e].first_alloc_size,
                 clen);
    }
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        // Takes the first fit in slot order, not the best fit. The key's own slot e is still valid
        // here, so it is never picked by this loop.
        if (hd.mag_rec[i].valid != 1 && hd.mag_rec[i].first_alloc_size >= clen) {
            PR_DEBUG("%u valid is false AND size old %u >= new %u", i, hd.mag_rec[i].first_alloc_size, clen);
            return static_cast<INT_T>(i);
        }
    }
    return -1;
}

// What a failed write puts back: the header's fixed part and the slot as they
// were, the key's old slot, and the old ciphertext of a value overwritten in place.
struct WriteUndo {
    DATA_HD_FIXED_S fixed;
    HdId before;
    // The descriptor of slot s as it was; for a fresh slot, the unused entry past the last one.
    KV_MAG_REC_S saved;
    INT_T e;
    INT_T s;
    // Filled only for an overwrite in place (s == e), because that write destroys the old
    // ciphertext.
    std::vector<BYTE_T> old_data;
};

// A fresh slot after the last one, sized for clen bytes; returns its index.
INT_T append_slot(UINT_T clen)
{
    DATA_HD_S& hd = s_udb.hd;
    const INT_T s = static_cast<INT_T>(hd.mag_rec_cnt);
    KV_MAG_REC_S& slot = hd.mag_rec[s];
    // Slots are laid out back to back: the first starts at data_hd_size, and each later one at the
    // previous start plus its capacity. For example, a previous slot at 1024 of size 64 gives
    // 1088.
    slot.first_alloc_size = kvdb::slot_size(clen);
    slot.start_pos =
        s == 0 ? hd.data_hd_size : hd.mag_rec[s - 1].start_pos + hd.mag_rec[s - 1].first_alloc_size;
    ++hd.mag_rec_cnt;
    PR_DEBUG("new space %d startpos:%u size:%u", s, slot.start_pos, slot.first_alloc_size);
    return s;
}

// Marks the slot as holding key with the ciphertext.
void fill_slot(KV_MAG_REC_S& slot, const CHAR_T* key, const BYTE_T* cipher, UINT_T clen)
{
    slot.valid = 1;
    // The whole key field is zeroed first, so no bytes of a longer earlier key remain behind the
    // new one.
    std::memset(slot.key, 0, sizeof(slot.key));
    std::strncpy(slot.key, key, KV_DB_MAX_KEY_LEN);
    slot.data_len = static_cast<USHORT_T>(clen);
    slot.crc32 = kvdb::crc32_any(cipher, clen);
}

// After a failed commit: the header in memory as it was, and the file put
// back through the journal (the old ciphertext of an overwritten value too).
void roll_back_write(const WriteUndo& u)
{
    DATA_HD_S& hd = s_udb.hd;
    KV_MAG_REC_S& slot = hd.mag_rec[u.s];
    // attempted and rec_cnt are taken before the restore, so undo knows the failed header and
    // covers the descriptors up to any appended slot.
    const HdId attempted = kvdb::hd_id(hd);
    const UINT_T rec_cnt = hd.mag_rec_cnt;
    static_cast<DATA_HD_FIXED_S&>(hd) = u.fixed;
    slot = u.saved;
    // If the value had moved to another slot, write_op invalidated the old one; that old slot is
    // made valid again.
    if (u.e >= 0 && u.e != u.s) {
        hd.mag_rec[u.e].valid = 1;
    }
    // For an overwrite in place, the saved ciphertext goes back at the slot's start; otherwise
    // only the header is rewritten.
    if (u.s == u.e) {
        undo(rec_cnt, u.before, attempted, slot.start_pos, u.old_data.data(),
             static_cast<UINT_T>(u.old_data.size()));
    } else {
        undo(rec_cnt, u.before, attempted, 0, nullptr, 0);
    }
}

OPERATE_RET write_op(const CHAR_T* key, const BYTE_T* value, UINT_T len)
{
    UINT_T clen = 0;
    OPERATE_RET rc = OPRT_OK;
    // Encryption and the length check come first, so a value that cannot be stored fails before
    // any state changes.
    const Cipher cipher = encrypt_value(value, len, &clen, &rc);
    if (cipher == nullptr) {
        return rc;
    }
    PR_DEBUG("write key:%s And Value Len:%u", key, len);
    DATA_HD_S& hd = s_udb.hd;
    const INT_T e = find_exact(key);
    INT_T s = reusable_slot(e, clen);
    const bool fresh_slot = s < 0;
    // The store counts as full only when a fresh slot is needed; a write that reuses a slot still
    // succeeds at mag_rec_max.
    if (fresh_slot && hd.mag_rec_cnt >= hd.mag_rec_max) {
        PR_ERR("No Available Space %u %u!!", hd.mag_rec_cnt, hd.mag_rec_max);
        show_status();
        return KV_WRITE_NO_SLOT;
    }
    WriteUndo u{hd, kvdb::hd_id(hd), {}, e, s, {}};
    if (s >= 0 && s == e) {
        u.old_data.resize(hd.mag_rec[e].data_len);
        // A failed read of the old ciphertext ends the write before anything in memory or on file
        // has changed.
        if (read_at(s_udb.db_file, static_cast<long>(hd.mag_rec[e].start_pos), u.old_data.data(),
                    hd.mag_rec[e].data_len) != static_cast<INT_T>(u.old_data.size())) {
            PR_ERR("write kv %s fail!!", key);
            return KV_WRITE_FAILED;
        }
    }
    if (fresh_slot) {
        u.saved = hd.mag_rec[hd.mag_rec_cnt];
        s = append_slot(clen);
        u.s = s;
    } else {
        u.saved = hd.mag_rec[s];
    }
    KV_MAG_REC_S& slot = hd.mag_rec[s];
    backup();
    if (e >= 0) {
        // The key's old copy is invalidated here; when s == e, fill_slot sets valid back to 1
        // below.
        hd.mag_rec[e].valid = 0;
    }
    // A new slot is written whole at its place, the ciphertext followed by zeros.
    if (fresh_slot) {
        PR_DEBUG("new space. seek to end and write zero");
    } else {
        PR_DEBUG("reuse available space %u", slot.start_pos);
    }
    // A fresh slot is written over its full capacity, which leaves a zero tail; a reused slot gets
    // only clen bytes, and data_len excludes whatever older bytes lie behind them.
    std::vector<BYTE_T> data(fresh_slot ? slot.first_alloc_size : clen, 0);
    std::memcpy(data.data(), cipher.get(), clen);
    fill_slot(slot, key, cipher.get(), clen);
    seal_hd();
    // The header and the data go in one journaled commit, and on failure they are rolled back
    // together.
    rc = commit(hd.mag_rec_cnt, u.before, u.before, slot.start_pos, data.data(),
                static_cast<UINT_T>(data.size()));
    if (rc == 0) {
        PR_DEBUG("write success");
        return 0;
    }
    PR_ERR("fwrite fails %d  retore from bak file", rc);
    roll_back_write(u);
    PR_ERR("write kv %s fail!!", key);
    return KV_WRITE_FAILED;
}

// Shared teardown for a failed init, deinit and factory. It deletes the timer, closes both files
// and zeroes the key held in memory.
void release_state()
{
    if (s_udb.timer_added) {
        sys_delete_timer(s_udb.backup_timer);
        s_udb.timer_added = false;
    }
    close_file(s_udb.db_file);
    close_file(s_udb.jnl_file);
    s_udb.encrypt_key.fill(0);
}

} // namespace

OPERATE_RET simplekv_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len)
{
    // An already open store returns success without checking that dir or key match the open one.
    if (s_udb.inited.load()) {
        PR_DEBUG("has inited");
        return 0;
    }
    if (key == nullptr || key_len != KV_DB_KEY_LEN) {
        PR_ERR("encrypt_key_len:%u or key is invalid.", key_len);
        return KV_INIT_BAD_KEY;
    }
    std::array<BYTE_T, KV_DB_KEY_LEN> caller_key{};
    // The caller's key is built into the firmware: a setting may replace it.
    if (!parse_hex_key(plat_setting(KV_DB_KEY_SETTING, to_hex(key, key_len)), caller_key)) {
        // A key: its value stays out of the line.
        PR_ERR("setting %s is not the key's hex digits", KV_DB_KEY_SETTING);
        return KV_INIT_BAD_KEY;
    }
    // The setting overrides dir; a null dir with no setting gives an empty path and
    // KV_INIT_BAD_DIR.
    const std::string d = plat_setting(KV_DB_DIR_SETTING, dir == nullptr ? "" : dir);
    if (d.empty() || d.size() > kDirMax) {
        PR_ERR("path %s invalid (setting %s)", log_esc(d.c_str()).s, KV_DB_DIR_SETTING);
        return KV_INIT_BAD_DIR;
    }
    make_names(d);
    plat_mkdirs(d.c_str());
    s_udb.consistent = true;
    OPERATE_RET rc = open_files(caller_key);
    if (rc == 0) {
        s_udb.last_backup_tm = static_cast<TIME_S>(-160);
        rc = system_timer_init();
        if (rc == OPRT_OK && sys_add_timer(backup_timer_cb, &s_udb, &s_udb.backup_timer) == OPRT_OK) {
            s_udb.timer_added = true;
        } else {
            PR_ERR("sys_add_timer error:%d", rc);
            rc = KV_INIT_NO_TIMER;
        }
    }
    if (rc == 0) {
        // The lock is created last; on any earlier failure release_state runs without it.
        const OPERATE_RET mrc = CreateMutexAndInit(&s_udb.lock);
        if (mrc != OPRT_OK) {
            PR_ERR("CreateMutexAndInit error:%d", mrc);
            rc = KV_INIT_NO_LOCK;
        }
    }
    if (rc != 0) {
        release_state();
        return rc;
    }
    // inited is set only after every step has succeeded, since with_store and the other entry
    // points test it first.
    s_udb.inited.store(true);
    PR_DEBUG("init from normal file success.");
    return 0;
}

OPERATE_RET simplekv_deinit(VOID_T)
{
    if (!s_udb.inited.load()) {
        PR_DEBUG("not inited");
        return 0;
    }
    // The timer's callback takes the lock: delete it first, outside the lock.
    if (s_udb.timer_added) {
        sys_delete_timer(s_udb.backup_timer);
        s_udb.timer_added = false;
    }
    {
        MutexGuard guard(s_udb.lock);
        // inited is cleared under the lock, so an operation waiting for the lock finds the store
        // closed through with_store's second check.
        s_udb.inited.store(false);
        release_state();
    }
    ReleaseMutex(s_udb.lock);
    s_udb.lock = nullptr;
    return 0;
}

OPERATE_RET simplekv_write(const CHAR_T* key, const BYTE_T* value, UINT_T len)
{
    if (key == nullptr || value == nullptr) {
        return KV_WRITE_ARG_MISSING;
    }
    if (!key_ok(key)) {
        return KV_WRITE_BAD_ARG;
    }
    // The key is checked before the lock is taken; the value's length is left to encrypt_value.
    return with_store(KV_WRITE_NOT_OPEN, [&] { return write_op(key, value, len); });
}

OPERATE_RET simplekv_read(const CHAR_T* key, BYTE_T** value, UINT_T* p_len)
{
    if (key == nullptr || value == nullptr || p_len == nullptr) {
        return KV_READ_ARG_MISSING;
    }
    if (!key_ok(key)) {
        return KV_READ_REFUSED;
    }
    return with_store(KV_READ_REFUSED, [&]() -> OPERATE_RET {
        const INT_T idx = find_exact(key);
        if (idx < 0) {
            PR_DEBUG("no key find");
            return KV_READ_NO_KEY;
        }
        return read_record(idx, value, p_len);
    });
}

OPERATE_RET simplekv_fuzz_read(const CHAR_T* prefix, UINT_T* index, BYTE_T** value, UINT_T* p_len)
{
    if (prefix == nullptr || index == nullptr || value == nullptr || p_len == nullptr) {
        return KV_READ_ARG_MISSING;
    }
    if (!key_ok(prefix)) {
        return KV_READ_REFUSED;
    }
    return with_store(KV_READ_REFUSED, [&]() -> OPERATE_RET {
        const INT_T idx = find_prefix(prefix, *index);
        PR_DEBUG("Fuzzy Find %s %d and skipIdx:%u", prefix, idx, *index);
        if (idx < 0) {
            return KV_READ_NO_KEY;
        }
        const OPERATE_RET rc = read_record(idx, value, p_len);
        if (rc == 0) {
            // *index advances only on success. A caller can loop with one counter (0, 1, 2, …)
            // until KV_READ_NO_KEY, but a damaged record returns its error again at the same
            // index.
            ++*index;
        }
        return rc;
    });
}

OPERATE_RET simplekv_delete(const CHAR_T* key)
{
    if (key == nullptr || !key_ok(key)) {
        return KV_DELETE_BAD_KEY;
    }
    return with_store(KV_DELETE_FAILED, [&] { return delete_op(key, FALSE); });
}

OPERATE_RET simplekv_fuzz_delete(const CHAR_T* prefix)
{
    if (prefix == nullptr || !key_ok(prefix)) {
        return KV_DELETE_BAD_KEY;
    }
    return with_store(KV_DELETE_FAILED, [&] { return delete_op(prefix, TRUE); });
}

OPERATE_RET simplekv_free_data(BYTE_T* data)
{
    if (data == nullptr) {
        return -1;
    }
    // The buffer came from Malloc in read_record, so it is released with the matching Free.
    Free(data);
    return 0;
}

OPERATE_RET simplekv_format(VOID_T)
{
    return with_store(KV_FORMAT_NOT_OPEN, []() -> OPERATE_RET {
        PR_DEBUG("format");
        DATA_HD_S& hd = s_udb.hd;
        const DATA_HD_FIXED_S fixed = hd;
        const HdId before = kvdb::hd_id(hd);
        // The old count is kept so that the commit and any undo span the descriptor range the file
        // had.
        const UINT_T rec_cnt = hd.mag_rec_cnt;
        backup();
        hd.magic = KV_DB_MAGIC;
        hd.version = KV_DB_VERSION;
        // Descriptors are dropped by count alone; the data bytes stay in the file until slots are
        // appended over them.
        hd.mag_rec_cnt = 0;
        hd.wr_count = 0;
        seal_hd();
        if (commit(rec_cnt, before, before, 0, nullptr, 0) == 0) {
            PR_DEBUG("format success");
            return 0;
        }
        PR_ERR("format fail %d", -2);
        const HdId attempted = kvdb::hd_id(hd);
        static_cast<DATA_HD_FIXED_S&>(hd) = fixed;
        undo(rec_cnt, before, attempted, 0, nullptr, 0);
        return KV_FORMAT_FAILED;
    });
}

OPERATE_RET simplekv_factory(VOID_T)
{
    if (!s_udb.inited.load()) {
        PR_ERR("not inited");
        return KV_FACTORY_FAILED;
    }
    OPERATE_RET rc = 0;
    {
        MutexGuard guard(s_udb.lock);
        // The store is closed first under the lock, and its files are closed before removal. The
        // backup goes before the database file, so if the backup cannot be removed the database
        // stays; a failure to remove the journal is ignored.
        s_udb.inited.store(false);
        close_file(s_udb.db_file);
        close_file(s_udb.jnl_file);
        if (!remove_if_present(s_udb.bak_db_file_nm)) {
            rc = KV_FACTORY_FAILED;
        } else if (!remove_if_present(s_udb.db_file_nm)) {
            rc = KV_FACTORY_FAILED;
        } else {
            remove_if_present(s_udb.jnl_nm);
        }
    }
    // Closed for good: the timer goes first (its callback may wait on the lock).
    release_state();
    ReleaseMutex(s_udb.lock);
    s_udb.lock = nullptr;
    return rc;
}

OPERATE_RET simplekv_show_status(VOID_T)
{
    // Returns -1 when the store is not open; otherwise it logs the status and returns 0.
    return with_store(-1, [] {
        show_status();
        return 0;
    });
}
