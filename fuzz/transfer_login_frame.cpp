// links: rtc device cloud device_core media p2p base platform
// The 104-byte login frame a phone sends first: any bytes, any length. The
// check reads only inside the frame's fields (a field without its NUL never
// matches) and lets in only the exact name and lower-case hash.
#include "rtc/transfer/transfer_internal.h"
#include "wifi_hwl_stubs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const RAVU_IPC_P2P_AUTH_S auth = [] {
        RAVU_IPC_P2P_AUTH_S a{};
        std::strcpy(a.p2p_name, "admin");
        std::strcpy(a.p2p_passwd, "rv1a2b3c");
        std::strcpy(a.gw_local_key, "LocalKey01234567");
        return a;
    }();
    // Exactly the frame's size, copied so ASan sees its end.
    const size_t n = std::min(size, static_cast<size_t>(P2P_LOGIN_LEN));
    auto* frame = static_cast<BYTE_T*>(std::malloc(n == 0 ? 1 : n));
    if (n > 0) {
        std::memcpy(frame, data, n);
    }
    if (p2p_check_login(frame, static_cast<UINT_T>(n), &auth) == 0) {
        CHAR_T hash[33];
        p2p_login_hash(auth.p2p_passwd, auth.gw_local_key, hash);
        if (std::memcmp(frame + 40, hash, 33) != 0 || std::memcmp(frame + 8, "admin", 6) != 0) {
            std::abort();
        }
    }
    std::free(frame);
    return 0;
}
