/*
 * Keeps each named 64-bit value in its own file of two 512-byte sectors, with a 20-byte slot at
 * the start of each. encode and decode lay out a slot in little-endian order and check its magic
 * and CRC. read_slots decodes both slots, newest picks the later one by sequence number, and
 * write_slot overwrites the other. A missing file is written whole by make_file. Both public calls
 * check the name and that the store is open, then hold the store's lock while using the file.
 */
#include "base/kv/kv_pair.h"

#include "base/crypto/crc32.h"
#include "base/fileio/file_io.h"
#include "base/kv/kv_db_internal.h"
#include "base/log/log.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

using kvdb::s_udb;

namespace
{

constexpr UINT_T kMagic = 0x31505652u; // "RVP1" in the file's byte order
constexpr long kSlotSpan = 512;        // one sector each: a torn sector spoils one slot
constexpr size_t kSlotLen = 20;        // magic, sequence, value, CRC over the 16 before it

struct Slot {
    bool valid = false;
    UINT_T seq = 0;
    UINT64_T value = 0;
};

void put32(BYTE_T* p, UINT_T v)
{
    // Little-endian whatever the host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<BYTE_T>(v >> (8 * i));
    }
}

UINT_T get32(const BYTE_T* p)
{
    return static_cast<UINT_T>(p[0]) | static_cast<UINT_T>(p[1]) << 8 | static_cast<UINT_T>(p[2]) << 16 |
           static_cast<UINT_T>(p[3]) << 24;
}

std::array<BYTE_T, kSlotLen> encode(UINT_T seq, UINT64_T value)
{
    std::array<BYTE_T, kSlotLen> b{};
    put32(b.data(), kMagic);
    put32(b.data() + 4, seq);
    put32(b.data() + 8, static_cast<UINT_T>(value));
    put32(b.data() + 12, static_cast<UINT_T>(value >> 32));
    // The CRC covers magic, sequence and value; encode(1, 5) holds 1 in bytes 4-7, 5 in 8-11 and
    // zeros in 12-15 ahead of it.
    put32(b.data() + 16, hash_crc32i_total(b.data(), 16));
    return b;
}

Slot decode(const BYTE_T* b)
{
    Slot s;
    if (get32(b) != kMagic || get32(b + 16) != hash_crc32i_total(b, 16)) {
        return s;
    }
    s.valid = true;
    s.seq = get32(b + 4);
    s.value = static_cast<UINT64_T>(get32(b + 8)) | static_cast<UINT64_T>(get32(b + 12)) << 32;
    return s;
}

// Index of the newest valid slot, or -1. Sequence numbers compare as serial
// numbers: the two differ by one.
int newest(const std::array<Slot, 2>& s)
{
    if (!s[0].valid || !s[1].valid) {
        return s[0].valid ? 0 : (s[1].valid ? 1 : -1);
    }
    // Signed difference of the sequences: slot 0 at 0xFFFFFFFF and slot 1 at 0 give 1, so slot 1
    // wins across the wrap; equal sequences pick slot 0.
    return static_cast<INT_T>(s[1].seq - s[0].seq) > 0 ? 1 : 0;
}

bool good_name(const CHAR_T* name)
{
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n == 0 || n > KV_DB_MAX_KEY_LEN) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const CHAR_T c = name[i];
        // Only lowercase letters, digits and '_' are allowed, so the name can't bring a path
        // separator or a dot into path_of.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string path_of(const CHAR_T* name)
{
    // "." adds no prefix; otherwise dir_nm is prepended as it is, so "/data/" and "floor" give
    // "/data/floor.pair".
    const std::string dir = s_udb.dir_nm == "." ? std::string() : s_udb.dir_nm;
    return dir + name + ".pair";
}

// Both slots of the open file; a short file leaves the missing ones invalid.
std::array<Slot, 2> read_slots(FILE* f)
{
    std::array<Slot, 2> s{};
    for (int i = 0; i < 2; ++i) {
        std::array<BYTE_T, kSlotLen> b{};
        if (kvdb::read_at(f, i * kSlotSpan, b.data(), kSlotLen) == static_cast<INT_T>(kSlotLen)) {
            s[static_cast<size_t>(i)] = decode(b.data());
        }
    }
    return s;
}

// The first write: the whole file in one atomic replace.
bool make_file(const std::string& path, UINT64_T value)
{
    // Slot 1 stays all zero and fails the magic check, so only slot 0, at sequence 1, is valid.
    std::array<BYTE_T, 2 * kSlotSpan> image{};
    const auto slot = encode(1, value);
    std::memcpy(image.data(), slot.data(), slot.size());
    return kvdb::write_file_atomic(path, image.data(), static_cast<UINT_T>(image.size()));
}

bool write_slot(FILE* f, UINT64_T value)
{
    const std::array<Slot, 2> s = read_slots(f);
    const int cur = newest(s);
    // Writes over the slot not holding the newest value: with slot 0 at sequence 7 and slot 1 at
    // 6, slot 1 gets sequence 8; with no valid slot, slot 0 gets sequence 1.
    const int next = cur < 0 ? 0 : 1 - cur;
    const UINT_T seq = cur < 0 ? 1 : s[static_cast<size_t>(cur)].seq + 1;
    const auto b = encode(seq, value);
    return fio_seek(f, next * kSlotSpan, SEEK_SET) == 0 && fio_write(f, b.data(), kSlotLen) == kSlotLen &&
           fio_fdatasync(f) == 0;
}

} // namespace

OPERATE_RET kvs_pair_read(const CHAR_T* name, UINT64_T* value)
{
    if (value == nullptr || !good_name(name) || !s_udb.inited.load()) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(s_udb.lock);
    INT_T err = 0;
    FILE* f = fio_open(path_of(name).c_str(), "rb", &err);
    if (f == nullptr) {
        // ENOENT maps to not found; any other open failure is a general error.
        return err == ENOENT ? OPRT_KVS_KEY_NOT_FOUND : OPRT_COM_ERROR;
    }
    const std::array<Slot, 2> s = read_slots(f);
    fio_close(f);
    const int cur = newest(s);
    if (cur < 0) {
        return OPRT_COM_ERROR;
    }
    *value = s[static_cast<size_t>(cur)].value;
    return OPRT_OK;
}

OPERATE_RET kvs_pair_write(const CHAR_T* name, UINT64_T value)
{
    if (!good_name(name) || !s_udb.inited.load()) {
        return OPRT_COM_ERROR;
    }
    MutexGuard guard(s_udb.lock);
    const std::string path = path_of(name);
    INT_T err = 0;
    FILE* f = fio_open(path.c_str(), "rb+", &err);
    bool ok = false;
    if (f != nullptr) {
        ok = write_slot(f, value);
        fio_close(f);
    } else if (err == ENOENT) {
        // Only a missing file is created; any other open error leaves ok false.
        ok = make_file(path, value);
    }
    if (!ok) {
        PR_ERR("%s.pair not written", name);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}
