// links: base platform
// Opening an arbitrary database file: the header CRC (and every value CRC that
// lies inside the input) is recomputed so that inputs get past the checks into
// the bounds checks, migrations and reads. No input may crash the open or the
// operations after it.
#include "base/crypto/crc32.h"
#include "base/kv/kv_db.h"
#include "scratch_dir.h"
#include "small_quarantine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

uint32_t get32(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    std::memcpy(b.data() + off, &v, 4);
}

// The header CRC and, for descriptors inside the input, the value CRCs.
void fix_crcs(std::vector<uint8_t>& b)
{
    if (b.size() < 28) {
        return;
    }
    const uint32_t cnt = get32(b, 24) % 513;
    for (uint32_t i = 0; i < cnt && 28 + 56 * (i + 1) <= b.size(); ++i) {
        const size_t d = 28 + 56 * i;
        const uint32_t start = get32(b, d + 44);
        uint16_t len = 0;
        std::memcpy(&len, b.data() + d + 48, 2);
        if (size_t{start} + len <= b.size() && start >= 28 + 56 * (i + 1)) {
            put32(b, d + 52, hash_crc32i_total(b.data() + start, len));
        }
    }
    const size_t crc_len = 24 + 56 * size_t{get32(b, 24)};
    if (4 + crc_len <= b.size()) {
        put32(b, 0, hash_crc32i_total(b.data() + 4, static_cast<USHORT_T>(crc_len)));
    }
}

std::string root()
{
    static std::string dir = [] {
        const char* made = fuzzdir::make("kvdb-fuzz-");
        if (made == nullptr) {
            std::abort();
        }
        const std::string d = made;
        mkdir((d + "/s").c_str(), 0700);
        return d + "/s/";
    }();
    return dir;
}

// The store's files, named once.
struct Names {
    std::string db = root() + "ravu_user.db";
    std::string bak = root() + "ravu_user.db_bak";
    std::string jnl = root() + "ravu_user.db_jnl";
};

// The key file once: the store reads it and never changes it.
bool key_file_up()
{
    fuzzdir::put_file((root() + "ravu_enckey.db").c_str(), kKey, sizeof kKey);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 200000) {
        return 0;
    }
    // Kept between inputs: no allocation and clearing of ~29 KB per input.
    static const Names names;
    static std::vector<uint8_t> b;
    b.assign(data, data + size);
    fix_crcs(b);
    unlink(names.bak.c_str());
    unlink(names.jnl.c_str());
    fuzzdir::put_file(names.db.c_str(), b.data(), b.size());
    static const bool key_ready = key_file_up();
    (void)key_ready;
    if (simplekv_init("/s/", kKey, 16) == 0) {
        UINT_T idx = 0;
        BYTE_T* v = nullptr;
        UINT_T len = 0;
        while (idx < 600 && simplekv_fuzz_read("", &idx, &v, &len) == 0) {
            if (v[len] != 0) {
                std::abort();
            }
            simplekv_free_data(v);
        }
        const uint8_t value[] = {'f', 'u', 'z', 'z'};
        simplekv_write("fuzz", value, sizeof(value));
        simplekv_delete("a");
        simplekv_deinit();
    }
    return 0;
}
