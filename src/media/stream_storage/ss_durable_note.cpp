/*
 * Keeps an append-only file of fixed 16-byte records in an event directory. Create makes the file
 * empty and syncs both the file and its directory entry. Add appends one "slice, length" record
 * and syncs it. Last scans from the start and returns the final record that passes both the magic
 * word and the check word. The scan stops at the first short or failing record, so nothing after a
 * torn write is ever reported.
 */
#include "media/stream_storage/ss_durable_note.h"

#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "media/stream_storage/ss_layout.h"

#include <array>
#include <cstring>
#include <string>

namespace
{

// Little-endian words: magic, slice, length, check. A torn or zero-filled
// record fails the magic or the check.
constexpr UINT_T kMagic = 0x4c445353u; // "SSDL"
// Every record is four 32-bit words, at offsets 0, 4, 8 and 12.
constexpr size_t kRecord = 16;

UINT_T check_of(UINT_T slice, UINT_T length)
{
    // Mixes the magic, the slice and the length times a fixed constant, then inverts the result;
    // the reader recomputes it from the stored slice and length.
    return ~(kMagic ^ slice ^ (length * 2654435761u));
}

std::string note_path(const CHAR_T* event_dir)
{
    return std::string(event_dir) + "/" SS_DURABLE_NOTE_NAME;
}

void put_le32(BYTE_T* p, UINT_T v)
{
    for (int i = 0; i < 4; ++i) {
        // Byte i holds bits 8i to 8i+7, so the lowest byte comes first.
        p[i] = static_cast<BYTE_T>(v >> (8 * i));
    }
}

UINT_T get_le32(const BYTE_T* p)
{
    UINT_T v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

} // namespace

OPERATE_RET ss_note_create(const CHAR_T* event_dir)
{
    const std::string path = note_path(event_dir);
    // "wb" truncates an existing note, so a new event always starts with no records.
    FILE* f = fio_open(path.c_str(), "wb", nullptr);
    if (f == nullptr) {
        PR_ERR("note %s open failed", path.c_str());
        return -1;
    }
    const bool ok = fio_fsync(f) == 0;
    fio_close(f);
    // The directory is synced as well so the new entry survives a cut; either failed sync gives
    // -1.
    return ok && fio_fsync_dir(event_dir) == 0 ? 0 : -1;
}

OPERATE_RET ss_note_add(const CHAR_T* event_dir, UINT_T slice, UINT_T length)
{
    std::array<BYTE_T, kRecord> rec{};
    put_le32(rec.data(), kMagic);
    put_le32(rec.data() + 4, slice);
    put_le32(rec.data() + 8, length);
    put_le32(rec.data() + 12, check_of(slice, length));
    const std::string path = note_path(event_dir);
    FILE* f = fio_open(path.c_str(), "ab", nullptr);
    if (f == nullptr) {
        PR_ERR("note %s open failed", path.c_str());
        return -1;
    }
    // A short record is left behind: the reader stops at it, so the note
    // claims less than was made durable, never more.
    const bool ok = fio_write(f, rec.data(), kRecord) == kRecord && fio_fsync(f) == 0;
    fio_close(f);
    return ok ? 0 : -1;
}

INT_T ss_note_last(const CHAR_T* event_dir, UINT_T* slice, UINT_T* length)
{
    const std::string path = note_path(event_dir);
    FILE* f = fio_open(path.c_str(), "rb", nullptr);
    if (f == nullptr) {
        return -1;
    }
    INT_T found = 0;
    std::array<BYTE_T, kRecord> rec{};
    // A read shorter than a record ends the scan, as does the first record with a wrong magic or
    // check; each valid record before that overwrites the outputs, so the last one wins.
    while (fio_read(f, rec.data(), kRecord) == static_cast<INT_T>(kRecord)) {
        const UINT_T s = get_le32(rec.data() + 4);
        const UINT_T l = get_le32(rec.data() + 8);
        if (get_le32(rec.data()) != kMagic || get_le32(rec.data() + 12) != check_of(s, l)) {
            break;
        }
        *slice = s;
        *length = l;
        found = 1;
    }
    fio_close(f);
    // 0 when the file opened but no leading record was valid; the outputs are then left untouched.
    return found;
}
