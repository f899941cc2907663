#include "base/crypto/crc32.h"

#include "base/crypto/crc_table.h"

namespace
{

// 0xEDB88320 is the IEEE polynomial bit-reversed, so the register shifts right and each byte
// enters at the low end.
constexpr auto kCrc32Table = crc_reflected_table<uint32_t>(0xEDB88320u);
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[255] == 0x2D02EF8Du, "not the IEEE 802.3 table");

} // namespace

UINT_T crc32_table_run(UINT_T reg, const VOID_T* data, size_t size)
{
    // A null buffer leaves the register unchanged, so a chain of steps simply skips it.
    if (data == nullptr) {
        return reg;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        reg = kCrc32Table[(reg ^ p[i]) & 0xFFu] ^ (reg >> 8);
    }
    return reg;
}

UINT_T hash_crc32i_init(VOID_T)
{
    return 0xFFFFFFFFu;
}

UINT_T hash_crc32i_update(UINT_T hash, const VOID_T* data, USHORT_T size)
{
    return crc32_table_run(hash, data, size);
}

UINT_T hash_crc32i_finish(UINT_T hash)
{
    // The inversion pairs with the all-ones start in hash_crc32i_init; the bare table step uses
    // neither.
    return ~hash;
}

UINT_T hash_crc32i_total(const VOID_T* data, USHORT_T size)
{
    return hash_crc32i_finish(hash_crc32i_update(hash_crc32i_init(), data, size));
}
