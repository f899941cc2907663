// links: cloud device_core base platform
// Encrypted pictures: any buffer under a fixed key is refused or decrypts to a
// length inside the output room; bytes 0-15 of the input choose the room.
#include "cloud/storage/pic_crypt.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 70000) {
        return 0;
    }
    static const BYTE_T key[16] = {'f', 'u', 'z', 'z', 'k', 'e', 'y', '0',
                                   '1', '2', '3', '4', '5', '6', '7', '8'};
    const size_t short_by = size > 0 ? data[0] % 17 : 0;
    const UINT_T room = static_cast<UINT_T>(size > short_by ? size - short_by : 0);
    std::vector<BYTE_T> out(room == 0 ? 1 : room);
    UINT_T got = room;
    if (cloud_decrypt_pic_with_random_iv(data, static_cast<UINT_T>(size), out.data(), &got, key) == OPRT_OK &&
        (got > room || size - 64 - got > 16)) {
        std::abort();
    }
    return 0;
}
